/* A raw-tracepoint program on sched_switch: its arguments as u64 words (preempt, prev,
 * next); it counts the switches that name a next task into slot 0 of an array map. */
#include "tracing.h"

struct map_def SEC("maps") counts = {MAP_ARRAY, 4, 8, 1, 0};

SEC("prog") int count_switch(u64 *ctx)
{
	u32 key = 0;
	u64 *value = map_lookup_elem(&counts, &key);
	if (value && ctx[2])
		__sync_fetch_and_add(value, 1);
	return 0;
}
