/* A tracepoint program on sched:sched_switch: the record as its "format" file lays it out
 * (the first 8 bytes are the common fields, which tracepoint programs may not read), and a
 * trace_printk of the next task's pid. */
#include "tracing.h"

struct sched_switch_record {
	u64 common;
	char prev_comm[16];
	s32 prev_pid;
	s32 prev_prio;
	long prev_state;
	char next_comm[16];
	s32 next_pid;
	s32 next_prio;
};

SEC("prog") int on_switch(struct sched_switch_record *ctx)
{
	char fmt[] = "next %d\n";
	trace_printk(fmt, sizeof(fmt), ctx->next_pid);
	return 0;
}
