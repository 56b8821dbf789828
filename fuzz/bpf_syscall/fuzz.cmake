ombri_fuzz_target(bpf_syscall COVER kernel/bpf/syscall.cpp kernel/bpf/arraymap.cpp
  kernel/bpf/hashtab.cpp kernel/bpf/lpm_trie.cpp kernel/bpf/queue_stack_maps.cpp LIBS GTest::gtest)
