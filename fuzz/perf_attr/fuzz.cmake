ombri_fuzz_target(perf_attr COVER kernel/events/core.cpp kernel/events/ring_buffer.cpp LIBS GTest::gtest)
