/* Poly1305 (RFC 8439) in 26-bit limbs: the one-time key's r, the accumulator, and the
 * descriptor of the "poly1305" hash, whose key arrives as the first 32 bytes of data. */
#ifndef OMBRI_CRYPTO_POLY1305_H
#define OMBRI_CRYPTO_POLY1305_H

#include <ombri/types.h>

#define POLY1305_BLOCK_SIZE 16
#define POLY1305_KEY_SIZE 32
#define POLY1305_DIGEST_SIZE 16

struct poly1305_key {
	u32 r[5];
};

struct poly1305_state {
	u32 h[5];
};

struct poly1305_desc_ctx {
	struct poly1305_key r;
	u32 s[4];
	struct poly1305_state h;
	u8 buf[POLY1305_BLOCK_SIZE];
	unsigned int buflen;
	bool rset;
	bool sset;
};
static_assert(sizeof(struct poly1305_desc_ctx) == 80);

struct shash_desc;

__BEGIN_DECLS
void poly1305_core_setkey(struct poly1305_key *key, const u8 *raw_key);
static inline void poly1305_core_init(struct poly1305_state *state)
{
	for (int i = 0; i < 5; i++)
		state->h[i] = 0;
}
/* Whole blocks, each with the 2^128 bit set. */
void poly1305_core_blocks(struct poly1305_state *state, const struct poly1305_key *key, const void *src,
			  unsigned int nblocks);
/* h reduced modulo 2^130 - 5, its low 128 bits little-endian; s is not added. */
void poly1305_core_emit(const struct poly1305_state *state, void *dst);

int crypto_poly1305_init(struct shash_desc *desc);
unsigned int crypto_poly1305_setdesckey(struct poly1305_desc_ctx *dctx, const u8 *src, unsigned int srclen);
int crypto_poly1305_update(struct shash_desc *desc, const u8 *src, unsigned int srclen);
int crypto_poly1305_final(struct shash_desc *desc, u8 *dst);
__END_DECLS

#endif
