ombri_fuzz_target(bpf_maps COVER kernel/bpf/hashtab.cpp kernel/bpf/percpu_freelist.cpp kernel/bpf/bpf_lru_list.cpp
  kernel/bpf/lpm_trie.cpp kernel/bpf/queue_stack_maps.cpp LIBS GTest::gtest)
