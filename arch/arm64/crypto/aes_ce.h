/* AES for arm64: the key schedule the crypto-extension cipher, modes and MACs share, and the
 * contracts of the processor-level cores. The cores of the AES instructions run only inside
 * a kernel-mode NEON section; the scalar cores run anywhere. */
#ifndef ARM64_CRYPTO_AES_CE_H
#define ARM64_CRYPTO_AES_CE_H

#include <ombri/crypto/aes.h>
#include <ombri/crypto/internal/arm64_algs.h>
#include <ombri/types.h>

struct crypto_tfm;

__BEGIN_DECLS
/* Expands a 16-, 24- or 32-byte key into both schedules (the library's layout), or -EINVAL
 * with nothing written. */
int ce_aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
/* The cipher's set-key: the above on the transform context, BAD_KEY_LEN on failure. */
int ce_aes_setkey(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);

void aes_ce_cipher_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in);
void aes_ce_cipher_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in);
void aes_arm64_cipher_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in);
void aes_arm64_cipher_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in);

/* The instruction cores (the round keys of one schedule, 10, 12 or 14 rounds). */
void aesce_encrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds);
void aesce_decrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds);
u32 aesce_sub_word(u32 in);
void aesce_invert_round_key(u32 *out, const u32 *in);
/* CBC-MAC chaining of blocks into dg: dg encrypted first when enc_before, the last block left
 * XORed but not encrypted when enc_after is 0. Leaves and re-enters its section every four
 * blocks when a reschedule is pending. */
void aesce_mac_update_blocks(const u8 *in, const u32 *rk, int rounds, int blocks, u8 *dg,
			     int enc_before, int enc_after);

/* The scalar cores: one 1 KiB table per direction, turned for the other columns. */
void aes_arm64_encrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds);
void aes_arm64_decrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds);

/* Start-up (the steps themselves are in the crypto API's start-up header): "aes-ce", and the
 * undoing of the modes' and MACs' step. The MACs register and go within that step. */
int aes_ce_cipher_mod_init(void);
void aesce_glue_exit(void);
int aesce_mac_register(void);
void aesce_mac_unregister(void);
__END_DECLS

#ifdef __cplusplus
struct crypto_alg;
namespace arm64_aes {
// The record of an "aes" single-block cipher (block 16, keys 16 to 32, the schedule as its
// context) under the given driver name.
void fill_cipher_alg(struct crypto_alg *alg, const char *driver, u32 priority,
		     int (*setkey)(struct crypto_tfm *, const u8 *, unsigned int),
		     void (*encrypt)(struct crypto_tfm *, u8 *, const u8 *),
		     void (*decrypt)(struct crypto_tfm *, u8 *, const u8 *));
} // namespace arm64_aes
#endif

static inline int aes_rounds_of(const struct crypto_aes_ctx *ctx) { return 6 + (int)ctx->key_length / 4; }

#endif
