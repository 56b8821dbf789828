/* The ChaCha block function and HChaCha, over a 16-word state laid out by the caller
 * (constants, key, counter in word 12, nonce). */
#ifndef OMBRI_CRYPTO_CHACHA_H
#define OMBRI_CRYPTO_CHACHA_H

#include <ombri/types.h>

#define CHACHA_BLOCK_SIZE 64
#define CHACHA_STATE_WORDS (CHACHA_BLOCK_SIZE / sizeof(u32))
#define HCHACHA_OUT_WORDS 8

__BEGIN_DECLS
/* Writes one 64-byte key-stream block and advances the 32-bit counter in word 12. */
void chacha_block(u32 *state, u8 *stream, int nrounds);
/* Writes words 0-3 and 12-15 of the permuted state: the XChaCha sub-key. */
void hchacha_block(const u32 *state, u32 *out, int nrounds);
__END_DECLS

#endif
