/* A perf-event program: it reads the sample's period and address, and a register. */
#include "tracing.h"

struct regs {
	u64 regs[31];
	u64 sp, pc, pstate;
};

struct perf_event_data {
	struct regs regs;
	u64 sample_period;
	u64 addr;
};

SEC("prog") int on_sample(struct perf_event_data *ctx)
{
	u32 low = (u32)ctx->sample_period;
	return (ctx->sample_period > 1000 && low) || ctx->addr == ctx->regs.pc;
}
