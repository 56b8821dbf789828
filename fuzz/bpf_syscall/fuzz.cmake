ombri_fuzz_target(bpf_syscall COVER kernel/bpf/syscall.cpp kernel/bpf/arraymap.cpp LIBS GTest::gtest)
