// Global data through map-value loads: a constant table, a counter and a zeroed buffer.
#include "corpus.h"

static const u32 weights[4] = {3, 5, 7, 11};
static volatile u64 hits = 1;
static u32 last[2];

SEC("prog") int weigh(struct test_ctx *ctx)
{
	u32 i = ctx->mark & 3;
	hits++;
	last[0] = ctx->len;
	return weights[i] * (u32)hits;
}
