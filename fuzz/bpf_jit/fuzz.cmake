ombri_fuzz_target(bpf_jit COVER arch/arm64/net/bpf_jit_comp.cpp kernel/bpf/core.cpp LIBS GTest::gtest)
