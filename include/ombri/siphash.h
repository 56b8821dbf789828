/* SipHash: keyed pseudo-random functions for values an attacker may see or choose.
 * siphash is SipHash-2-4 (64-bit result); hsiphash is the faster SipHash-1-3 on 64-bit words,
 * folded to 32 bits. Inputs are little-endian 64-bit words. */
#ifndef OMBRI_SIPHASH_H
#define OMBRI_SIPHASH_H

#include <ombri/types.h>

/* Provides keyed hashing of byte buffers and of small fixed sets of integers, in a 64-bit and a
   32-bit family. The out-of-line functions do the mixing, while the inlines forward to them or
   first pack 32-bit values into 64-bit words. A hash can be compared only with one made under the
   same key, so a key must stay unchanged as long as stored hashes are in use. */
typedef struct {
	u64 key[2];
} siphash_key_t;

typedef struct {
	unsigned long key[2];
} hsiphash_key_t;

static_assert(sizeof(siphash_key_t) == 16, "SipHash keys are 128 bits");
static_assert(sizeof(hsiphash_key_t) == 16, "the half variant keeps a 128-bit key here");

__BEGIN_DECLS
u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_1u64(u64 a, const siphash_key_t *key);
u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key);
u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key);
u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key);
u64 siphash_1u32(u32 a, const siphash_key_t *key);
u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key);

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key);
u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key);
u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key);
u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key);
__END_DECLS

static inline u64 siphash(const void *data, size_t len, const siphash_key_t *key)
{
	return __siphash_unaligned(data, len, key);
}

static inline u32 hsiphash(const void *data, size_t len, const hsiphash_key_t *key)
{
	return __hsiphash_unaligned(data, len, key);
}

static inline u64 siphash_2u32(u32 a, u32 b, const siphash_key_t *key)
{
	/* The first argument takes the low half, which gives the word its two values would form as
	   consecutive little-endian integers: a = 1 and b = 2 hash as 0x0000000200000001. */
	return siphash_1u64((u64)b << 32 | a, key);
}

static inline u64 siphash_4u32(u32 a, u32 b, u32 c, u32 d, const siphash_key_t *key)
{
	return siphash_2u64((u64)b << 32 | a, (u64)d << 32 | c, key);
}

#endif
