// The checks tracing programs pass before their bytes are trusted: a trace_printk format
// (which conversions, how wide, which argument is the one string) and a context access of
// each tracing program type. Pure functions of their input, shared with the fuzz target.
#pragma once

#include <ombri/bpf.h>
#include <ombri/types.h>

/* What a checked format asks of its three arguments: 0 int, 1 long, 2 long long width,
 * and which of them (or -1) is the string. */
struct bpf_trace_printk_args {
	int mod[3];
	int str_index;
};

__BEGIN_DECLS
/* 0, or -EINVAL for a format the helper does not print. Reads fmt[0..fmt_size) only. */
int bpf_trace_printk_check(const char *fmt, u32 fmt_size, struct bpf_trace_printk_args *out);
/* Whether a program of the tracing type prog_type may make the access. */
bool bpf_tracing_ctx_access_ok(u32 prog_type, int off, int size, enum bpf_access_type type);
const struct bpf_func_proto *bpf_get_trace_printk_proto(void);
__END_DECLS
