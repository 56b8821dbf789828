/* A perf-event program that stores the period of the sample it sees into slot 0 of an
 * array map. */
#include "tracing.h"

struct perf_event_data {
	u64 regs[34];
	u64 sample_period;
	u64 addr;
};

struct map_def SEC("maps") periods = {MAP_ARRAY, 4, 8, 1, 0};

SEC("prog") int store_period(struct perf_event_data *ctx)
{
	u32 key = 0;
	u64 *value = map_lookup_elem(&periods, &key);
	if (value)
		*value = ctx->sample_period;
	return 0;
}
