ombri_fuzz_target(bpf_verifier COVER kernel/bpf/verifier.cpp kernel/bpf/verifier_alu.cpp kernel/bpf/verifier_call.cpp
  kernel/bpf/verifier_cfg.cpp kernel/bpf/verifier_mem.cpp kernel/bpf/verifier_state.cpp kernel/bpf/verifier_walk.cpp kernel/bpf/verifier_fixup.cpp
  LIBS GTest::gtest)
