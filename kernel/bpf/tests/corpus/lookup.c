// A counter per slot in an array map, found by lookup and tested for null.
#include "corpus.h"

struct map_def counters SEC("maps") = {MAP_ARRAY, 4, 16, 8, 0};

SEC("prog") int count(struct test_ctx *ctx)
{
	u32 key = ctx->mark & 7;
	u64 *value = map_lookup_elem(&counters, &key);
#ifndef BREAK_NULL_CHECK
	if (!value)
		return 0;
#endif
	__sync_fetch_and_add(value, 1);
#ifdef BREAK_LEAK
	value[1] = (u64)ctx;
#else
	value[1] = ctx->len;
#endif
	return 1;
}
