// Functions calling functions: a checksum over the context's scalars, folded in a callee.
#include "corpus.h"

static NOINLINE u32 fold(u64 v)
{
	u32 x = (u32)(v >> 32) + (u32)v;
	return (x >> 16) + (x & 0xffff);
}

static NOINLINE u32 mix(u64 v, int i)
{
	return fold(v) ^ (u32)i;
}

SEC("prog") int checksum(struct test_ctx *ctx)
{
	u32 a = mix(ctx->cb[0], 0);
	u32 b = mix(ctx->cb[1], 1);
	return fold(((u64)a << 32) | b);
}
