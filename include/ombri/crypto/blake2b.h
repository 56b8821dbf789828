/* BLAKE2b (RFC 7693) in its 160- to 512-bit forms, optionally keyed: the state and the
 * compression function that faster implementations fall back on. */
#ifndef OMBRI_CRYPTO_BLAKE2B_H
#define OMBRI_CRYPTO_BLAKE2B_H

#include <ombri/types.h>

/* Gives the sizes, the running state and the shash-style entry points of keyed or plain BLAKE2b. A
   key set on the transform is held in blake2b_tfm_ctx, apart from the state of a running hash. The
   shared update and final helpers take the compression function as an argument, so an
   implementation can supply its own. */
#define BLAKE2B_BLOCK_SIZE 128
#define BLAKE2B_KEY_SIZE 64
#define BLAKE2B_160_HASH_SIZE 20
#define BLAKE2B_256_HASH_SIZE 32
#define BLAKE2B_384_HASH_SIZE 48
#define BLAKE2B_512_HASH_SIZE 64

struct blake2b_state {
	u64 h[8];
	u64 t[2];
	u64 f[2];
	u8 buf[BLAKE2B_BLOCK_SIZE];
	unsigned int buflen;
	unsigned int outlen;
};
/* 64 + 16 + 16 + 128 + 4 + 4 bytes, with no padding between fields. */
static_assert(sizeof(struct blake2b_state) == 232);

struct blake2b_tfm_ctx {
	u8 key[BLAKE2B_KEY_SIZE];
	unsigned int keylen;
};
static_assert(sizeof(struct blake2b_tfm_ctx) == 68);

struct crypto_shash;
struct shash_desc;
/* nblocks counts 128-byte blocks, not bytes. */
typedef void (*blake2b_compress_t)(struct blake2b_state *state, const u8 *block, size_t nblocks, u32 inc);

__BEGIN_DECLS
void blake2b_compress_generic(struct blake2b_state *state, const u8 *block, size_t nblocks, u32 inc);
int crypto_blake2b_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_blake2b_init(struct shash_desc *desc);
int __blake2b_update(struct shash_desc *desc, const u8 *in, unsigned int inlen, blake2b_compress_t compress);
int __blake2b_final(struct shash_desc *desc, u8 *out, blake2b_compress_t compress);
__END_DECLS

#endif
