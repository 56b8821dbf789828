// A test object looked up by a tuple on the stack and given back on every path.
#include "corpus.h"

SEC("prog") int probe(struct test_ctx *ctx)
{
	u64 tuple[2] = {ctx->cb[0], ctx->cb[1]};
	void *obj = obj_lookup(ctx, tuple, sizeof(tuple), 0, 0);
	if (!obj)
		return 0;
#ifndef BREAK_RELEASE
	obj_release(obj);
#endif
	return 1;
}
