/* Fast pseudo-random numbers, not for secrets: a per-CPU SipHash-based generator shared by
 * the kernel, and a caller-state LFSR113 generator for reproducible sequences. */
#ifndef OMBRI_PRANDOM_H
#define OMBRI_PRANDOM_H

#include <ombri/types.h>

struct rnd_state {
	u32 s1, s2, s3, s4;
};

__BEGIN_DECLS
u32 prandom_u32(void);
void prandom_bytes(void *buf, size_t nbytes);
void prandom_seed(u32 entropy);
u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
/* The weak boot seeding of every CPU's state, from the tick count and the cycle counter. */
void prandom_init_early(void);
__END_DECLS

/* A value in [0, ep_ro). */
static inline u32 prandom_u32_max(u32 ep_ro) { return (u32)(((u64)prandom_u32() * ep_ro) >> 32); }

/* Each word kept at or above the bound below which its component degenerates. */
static inline u32 __seed(u32 x, u32 m) { return (x < m) ? x + m : x; }

static inline void prandom_seed_state(struct rnd_state *state, u64 seed)
{
	u32 i = (u32)((seed >> 32) ^ (seed << 10) ^ seed);
	state->s1 = __seed(i, 2U);
	state->s2 = __seed(i, 8U);
	state->s3 = __seed(i, 16U);
	state->s4 = __seed(i, 128U);
}

/* The SipHash permutation round and the constants of the shared generator. */
static inline u64 __prnd_rol64(u64 w, unsigned s) { return (w << s) | (w >> (64 - s)); }
#define PRND_SIPROUND(v0, v1, v2, v3) do { \
	v0 += v1; v1 = __prnd_rol64(v1, 13); v1 ^= v0; v0 = __prnd_rol64(v0, 32); \
	v2 += v3; v3 = __prnd_rol64(v3, 16); v3 ^= v2; \
	v0 += v3; v3 = __prnd_rol64(v3, 21); v3 ^= v0; \
	v2 += v1; v1 = __prnd_rol64(v1, 17); v1 ^= v2; v2 = __prnd_rol64(v2, 32); \
} while (0)
#define PRND_K0 (0x736f6d6570736575ULL ^ 0x6c7967656e657261ULL)
#define PRND_K1 (0x646f72616e646f6dULL ^ 0x7465646279746573ULL)

#endif
