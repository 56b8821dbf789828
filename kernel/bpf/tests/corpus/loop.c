// A bounded loop over a map value: sixteen slots summed.
#include "corpus.h"

struct map_def table SEC("maps") = {MAP_ARRAY, 4, 64, 1, 0};

SEC("prog") int sum(struct test_ctx *ctx)
{
	u32 key = 0;
	u32 *value = map_lookup_elem(&table, &key);
	if (!value)
		return 0;
	u32 total = 0;
#ifdef BREAK_BOUND
	u32 n = 17;
#else
	u32 n = 16;
#endif
#pragma clang loop unroll(disable)
	for (u32 i = 0; i < n; i++)
		total += value[i];
	return total;
}
