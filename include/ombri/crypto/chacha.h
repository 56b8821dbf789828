/* The ChaCha block function and HChaCha, over a 16-word state laid out by the caller
 * (constants, key, counter in word 12, nonce). */
#ifndef OMBRI_CRYPTO_CHACHA_H
#define OMBRI_CRYPTO_CHACHA_H

#include <ombri/types.h>

#define CHACHA_BLOCK_SIZE 64
#define CHACHA_STATE_WORDS (CHACHA_BLOCK_SIZE / sizeof(u32))
#define HCHACHA_OUT_WORDS 8

#define CHACHA_IV_SIZE 16
#define CHACHA_KEY_SIZE 32
#define XCHACHA_IV_SIZE 32

/* "expand 32-byte k", the state's first four words. */
#define CHACHA_CONSTANT_EXPA 0x61707865U
#define CHACHA_CONSTANT_ND_3 0x3320646eU
#define CHACHA_CONSTANT_2_BY 0x79622d32U
#define CHACHA_CONSTANT_TE_K 0x6b206574U

/* The key of a ChaCha transform and its round count (20 or 12). */
struct chacha_ctx {
	u32 key[8];
	int nrounds;
};
static_assert(sizeof(struct chacha_ctx) == 36);

struct crypto_skcipher;
struct skcipher_request;

__BEGIN_DECLS
void crypto_chacha_init(u32 *state, const struct chacha_ctx *ctx, const u8 *iv);
int crypto_chacha20_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keysize);
int crypto_chacha12_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keysize);
int crypto_chacha_crypt(struct skcipher_request *req);
int crypto_xchacha_crypt(struct skcipher_request *req);

/* Writes one 64-byte key-stream block and advances the 32-bit counter in word 12. */
void chacha_block(u32 *state, u8 *stream, int nrounds);
/* Writes words 0-3 and 12-15 of the permuted state: the XChaCha sub-key. */
void hchacha_block(const u32 *state, u32 *out, int nrounds);
__END_DECLS

#endif
