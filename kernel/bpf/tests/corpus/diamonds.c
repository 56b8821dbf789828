// A chain of branches each joining again, with a value only the return reads: every join
// sees two states that differ in that value alone. The helper calls keep clang from
// turning the branches into selects.
#include "corpus.h"

#define STEP(n)                                   \
	if (get_prandom_u32() & 1)                \
		r += n;                           \
	else                                      \
		r ^= n * 3;

SEC("prog") int diamonds(struct test_ctx *ctx)
{
	u32 r = ctx->len;
	STEP(1) STEP(2) STEP(3) STEP(4) STEP(5) STEP(6) STEP(7) STEP(8)
	return r;
}
