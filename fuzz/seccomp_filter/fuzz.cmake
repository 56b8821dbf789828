ombri_fuzz_target(seccomp_filter COVER kernel/seccomp.cpp net/core/filter.cpp LIBS GTest::gtest)
