ombri_fuzz_target(net_bpf_ctx COVER net/core/filter_ctx.cpp net/core/filter_sock_ctx.cpp net/bpf/test_run.cpp net/core/flow_dissector_bpf.cpp
  LIBS GTest::gtest)
