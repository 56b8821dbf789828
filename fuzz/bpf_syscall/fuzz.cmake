ombri_fuzz_target(bpf_syscall COVER kernel/bpf/syscall.cpp kernel/bpf/arraymap.cpp
  kernel/bpf/hashtab.cpp kernel/bpf/lpm_trie.cpp kernel/bpf/queue_stack_maps.cpp
  kernel/bpf/syscall_prog.cpp kernel/bpf/syscall_info.cpp kernel/bpf/cgroup.cpp kernel/bpf/local_storage.cpp LIBS GTest::gtest)
