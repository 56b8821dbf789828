ombri_fuzz_target(classic_bpf COVER net/core/filter.cpp LIBS dl)
