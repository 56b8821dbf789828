ombri_fuzz_target(stackmap_build_id COVER kernel/bpf/stackmap.cpp)
