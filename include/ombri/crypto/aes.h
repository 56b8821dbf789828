/* AES (FIPS-197) on a caller-owned context: no allocation, no lock, any context. */
#ifndef OMBRI_CRYPTO_AES_H
#define OMBRI_CRYPTO_AES_H

#include <ombri/types.h>

#define AES_MIN_KEY_SIZE 16
#define AES_MAX_KEY_SIZE 32
#define AES_KEYSIZE_128 16
#define AES_KEYSIZE_192 24
#define AES_KEYSIZE_256 32
#define AES_BLOCK_SIZE 16
#define AES_MAX_KEYLENGTH (15 * 16)
#define AES_MAX_KEYLENGTH_U32 (AES_MAX_KEYLENGTH / sizeof(u32))

struct crypto_aes_ctx {
	u32 key_enc[AES_MAX_KEYLENGTH_U32];
	u32 key_dec[AES_MAX_KEYLENGTH_U32];
	u32 key_length;
};
static_assert(sizeof(struct crypto_aes_ctx) == 484);

__BEGIN_DECLS
extern const u8 crypto_aes_sbox[256];
extern const u8 crypto_aes_inv_sbox[256];

/* The round tables of the table-driven cipher: four rotations each of the forward and the
 * inverse column transform of the S-box's output. */
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_it_tab[4][256];

struct crypto_tfm;
int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);

int __must_check aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);
void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);
__END_DECLS

#endif
