// The format checks of the trace_printk helper and the context checks of the tracing
// program types.
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/trace_events.h>
#include <asm/ptrace.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/bpf_perf_event.h>

#include "bpf_trace_printk_check.h"

namespace {

constexpr int kMaxConversions = 3;
// The saved registers a kprobe-type program reads.
constexpr int kKprobeCtxSize = 320;
static_assert(sizeof(struct pt_regs) == kKprobeCtxSize, "kprobe programs read the saved registers");
// Twelve u64 arguments.
constexpr int kRawTpCtxSize = 12 * 8;

bool after_conversion_ok(char c) { return c == 0 || isspace(c) || ispunct(c); }

} // namespace

int bpf_trace_printk_check(const char *fmt, u32 fmt_size, struct bpf_trace_printk_args *out)
{
	*out = {{0, 0, 0}, -1};
	if (!fmt_size || fmt[fmt_size - 1] != 0)
		return -EINVAL;
	// fmt[fmt_size - 1] is the NUL: every non-NUL byte has a successor to look at, so the
	// walk never reads past it.
	int fmt_cnt = 0;
	for (u32 i = 0; i < fmt_size - 1; i++) {
		unsigned char c = (unsigned char)fmt[i];
		if (!isascii(c) || (!isprint(c) && !isspace(c)))
			return -EINVAL;
		if (c != '%')
			continue;
		if (fmt_cnt >= kMaxConversions)
			return -EINVAL;
		i++;
		if (fmt[i] == 'p' || fmt[i] == 's') {
			// Pointers and the string's copy are passed whole.
			out->mod[fmt_cnt]++;
			if (!after_conversion_ok(fmt[i + 1]))
				return -EINVAL;
			if (fmt[i] == 's') {
				if (out->str_index >= 0)
					return -EINVAL;
				out->str_index = fmt_cnt;
			}
			fmt_cnt++;
			continue;
		}
		if (fmt[i] == 'l') {
			out->mod[fmt_cnt]++;
			i++;
		}
		if (fmt[i] == 'l') {
			out->mod[fmt_cnt]++;
			i++;
		}
		if (fmt[i] != 'd' && fmt[i] != 'i' && fmt[i] != 'u' && fmt[i] != 'x')
			return -EINVAL;
		fmt_cnt++;
	}
	return 0;
}

bool bpf_tracing_ctx_access_ok(u32 prog_type, int off, int size, enum bpf_access_type type)
{
	if (type != BPF_READ || off < 0 || size <= 0 || size > 8 || (size & (size - 1)) || off % size)
		return false;
	switch (prog_type) {
	case BPF_PROG_TYPE_KPROBE:
		return off + size <= kKprobeCtxSize;
	case BPF_PROG_TYPE_TRACEPOINT:
		// The first word holds the registers for the helpers, not record bytes.
		return off >= (int)sizeof(void *) && off + size <= PERF_MAX_TRACE_SIZE;
	case BPF_PROG_TYPE_RAW_TRACEPOINT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE:
		return off + size <= kRawTpCtxSize;
	case BPF_PROG_TYPE_PERF_EVENT: {
		constexpr int period = __builtin_offsetof(struct bpf_perf_event_data, sample_period);
		if (off + size > (int)sizeof(struct bpf_perf_event_data))
			return false;
		// Registers are read whole; the period and the address also in narrower pieces.
		if (off < period)
			return size == (int)sizeof(u64);
		return true;
	}
	default:
		return false;
	}
}
