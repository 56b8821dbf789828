/* SHA-256 and SHA-224 (FIPS 180-4). */
#ifndef OMBRI_CRYPTO_SHA256_H
#define OMBRI_CRYPTO_SHA256_H

#include <ombri/types.h>

/* Hashing here works on a bare sha256_state, with no crypto API descriptor: init, then updates,
   then final. SHA-224 shares the state and the compression function and differs in its starting
   words and in giving out 28 bytes instead of 32, so the init and final of one variant must not be
   mixed with those of the other. */
#define SHA224_DIGEST_SIZE 28
#define SHA224_BLOCK_SIZE 64
#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE 64

#define SHA224_H0 0xc1059ed8UL
#define SHA224_H1 0x367cd507UL
#define SHA224_H2 0x3070dd17UL
#define SHA224_H3 0xf70e5939UL
#define SHA224_H4 0xffc00b31UL
#define SHA224_H5 0x68581511UL
#define SHA224_H6 0x64f98fa7UL
#define SHA224_H7 0xbefa4fa4UL

/* Each word is the high half of the matching SHA-512 starting word: 6a09e667 from
   6a09e667f3bcc908. */
#define SHA256_H0 0x6a09e667UL
#define SHA256_H1 0xbb67ae85UL
#define SHA256_H2 0x3c6ef372UL
#define SHA256_H3 0xa54ff53aUL
#define SHA256_H4 0x510e527fUL
#define SHA256_H5 0x9b05688cUL
#define SHA256_H6 0x1f83d9abUL
#define SHA256_H7 0x5be0cd19UL

struct sha256_state {
	u32 state[SHA256_DIGEST_SIZE / 4];
	/* Total bytes hashed so far; count % 64 is the number of bytes waiting in buf. */
	u64 count;
	u8 buf[SHA256_BLOCK_SIZE];
};
static_assert(sizeof(struct sha256_state) == 104);

__BEGIN_DECLS
/* Runs the compression function over whole 64-byte blocks: the portable routine, and the
 * architecture's (its SHA instructions where the CPU has them, else the portable one). */
extern const u32 sha256_k[64];
void sha256_blocks_portable(u32 state[8], const u8 *data, size_t blocks);
/* The length is in blocks, not bytes: blocks = 3 reads 192 bytes of data. */
void sha256_blocks(u32 state[8], const u8 *data, size_t blocks);
int sha256_update(struct sha256_state *sctx, const u8 *input, unsigned int length);
int sha224_update(struct sha256_state *sctx, const u8 *input, unsigned int length);
int sha256_final(struct sha256_state *sctx, u8 *hash);
int sha224_final(struct sha256_state *sctx, u8 *hash);
__END_DECLS

static inline int sha256_init(struct sha256_state *sctx)
{
	sctx->state[0] = SHA256_H0;
	sctx->state[1] = SHA256_H1;
	sctx->state[2] = SHA256_H2;
	sctx->state[3] = SHA256_H3;
	sctx->state[4] = SHA256_H4;
	sctx->state[5] = SHA256_H5;
	sctx->state[6] = SHA256_H6;
	sctx->state[7] = SHA256_H7;
	/* A zero count also marks buf as empty, so its old bytes need no clearing. */
	sctx->count = 0;
	return 0;
}

/* All eight words are set although the digest gives out seven, since the compression mixes all
   eight. */
static inline int sha224_init(struct sha256_state *sctx)
{
	sctx->state[0] = SHA224_H0;
	sctx->state[1] = SHA224_H1;
	sctx->state[2] = SHA224_H2;
	sctx->state[3] = SHA224_H3;
	sctx->state[4] = SHA224_H4;
	sctx->state[5] = SHA224_H5;
	sctx->state[6] = SHA224_H6;
	sctx->state[7] = SHA224_H7;
	sctx->count = 0;
	return 0;
}

#endif
