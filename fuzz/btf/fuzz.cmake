ombri_fuzz_target(btf COVER kernel/bpf/btf.cpp LIBS GTest::gtest)
