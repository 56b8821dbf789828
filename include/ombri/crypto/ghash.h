/* GHASH, GCM's universal hash: its key table and its running state. */
#ifndef OMBRI_CRYPTO_GHASH_H
#define OMBRI_CRYPTO_GHASH_H

#include <ombri/types.h>

#define GHASH_BLOCK_SIZE 16
#define GHASH_DIGEST_SIZE 16

struct gf128mul_4k;

struct ghash_ctx {
	struct gf128mul_4k *gf128;
};

struct ghash_desc_ctx {
	u8 buffer[GHASH_BLOCK_SIZE];
	u32 bytes;
};
static_assert(sizeof(struct ghash_desc_ctx) == 20);

#endif
