// What a tracing program hands the kernel before it runs: context accesses (program type,
// offset, size, access kind) as the verifier asks the five tracing types about them, and
// trace_printk formats (length, terminator, conversions, widths). The first byte chooses:
// even, the rest is a list of 6-byte accesses; odd, the rest is one format, alone in an
// allocation of exactly its size. Every answer is accept or reject (-EINVAL for formats);
// an accepted access is a read, aligned, inside the readable range of its type; an
// accepted format ends in its NUL and asks for at most three arguments of known widths.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/bpf.h>
#include <ombri/errno.h>
#include <uapi/ombri/bpf.h>

#include "../../kernel/trace/bpf_trace_printk_check.h"

namespace {

struct tracing_type {
	u32 type;
	const struct bpf_verifier_ops *ops;
	// The readable bytes: [lo, hi).
	int lo, hi;
};

const tracing_type *types()
{
	static const tracing_type t[] = {
		{BPF_PROG_TYPE_KPROBE, &kprobe_verifier_ops, 0, 320},
		{BPF_PROG_TYPE_TRACEPOINT, &tracepoint_verifier_ops, 8, 2048},
		{BPF_PROG_TYPE_RAW_TRACEPOINT, &raw_tracepoint_verifier_ops, 0, 96},
		{BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE, &raw_tracepoint_writable_verifier_ops, 0, 96},
		{BPF_PROG_TYPE_PERF_EVENT, &perf_event_verifier_ops, 0, 288},
	};
	return t;
}

void one_access(const uint8_t *p)
{
	const tracing_type &t = types()[p[0] % 5];
	int off = (int)(s16)(p[1] | (p[2] << 8));
	int size = p[3];
	auto kind = (enum bpf_access_type)(p[4] & 3);
	struct bpf_insn_access_aux info = {SCALAR_VALUE, 0};
	bool ok = t.ops->is_valid_access(off, size, kind, nullptr, &info);
	FUZZ_CHECK(ok == bpf_tracing_ctx_access_ok(t.type, off, size, kind));
	if (!ok)
		return;
	FUZZ_CHECK(kind == BPF_READ);
	FUZZ_CHECK(size == 1 || size == 2 || size == 4 || size == 8);
	FUZZ_CHECK(off % size == 0);
	FUZZ_CHECK_MSG(off >= t.lo && off + size <= t.hi, "type %u off %d size %d", t.type, off, size);
	// Perf-event registers are whole words.
	if (t.type == BPF_PROG_TYPE_PERF_EVENT && off < 272)
		FUZZ_CHECK(size == 8);
	if (info.reg_type == PTR_TO_TP_BUFFER)
		FUZZ_CHECK(t.type == BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE && off == 0);
}

void one_format(const uint8_t *data, size_t size)
{
	// Exactly size bytes: a read past the format is a heap overflow.
	char *fmt = static_cast<char *>(malloc(size ? size : 1));
	memcpy(fmt, data, size);
	struct bpf_trace_printk_args a;
	int ret = bpf_trace_printk_check(fmt, (u32)size, &a);
	FUZZ_CHECK_MSG(ret == 0 || ret == -EINVAL, "result %d", ret);
	if (!ret) {
		FUZZ_CHECK(size > 0 && fmt[size - 1] == 0);
		int conversions = 0;
		for (size_t i = 0; i + 1 < size; i++)
			conversions += fmt[i] == '%';
		FUZZ_CHECK(conversions <= 3);
		for (int m : a.mod)
			FUZZ_CHECK(m >= 0 && m <= 2);
		FUZZ_CHECK(a.str_index >= -1 && a.str_index < 3);
		if (a.str_index >= 0)
			FUZZ_CHECK(a.mod[a.str_index] == 1);
	}
	free(fmt);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	if (data[0] & 1) {
		one_format(data + 1, size - 1);
		return 0;
	}
	for (size_t i = 1; i + 6 <= size; i += 6)
		one_access(data + i);
	return 0;
}
