ombri_fuzz_target(bpf_tracing_ctx COVER kernel/trace/bpf_trace_printk_check.cpp kernel/trace/bpf_trace_progs.cpp)
