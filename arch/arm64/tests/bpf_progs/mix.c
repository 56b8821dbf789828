/* Compiled by clang for the BPF target at build time; the JIT test runs it compiled and
 * interpreted. Helper 1 is the test's mixing helper, helper 2 its minimum. */
typedef unsigned long u64;
typedef unsigned int u32;

static u64 (*const mix)(u64, u64, u64, u64, u64) = (void *)1;
static u64 (*const minimum)(u64, u64, u64, u64, u64) = (void *)2;

u64 prog(u64 *ctx)
{
	u64 acc = 0;
	for (int i = 0; i < 8; i++)
		acc = acc * 31 + (ctx[i] >> (i & 7));
	u64 m = mix(acc, ctx[0], ctx[1], ctx[2], ctx[3]);
	return minimum(m, acc ^ ctx[4], 0, 0, 0) + (u32)m / ((u32)ctx[5] | 1);
}
