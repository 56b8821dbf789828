// "aes-ce": single AES blocks with the AES instructions, and the key expansion that the
// crypto-extension modes and MACs share. The schedule is the library's own layout, so a key
// set by either setter serves every encryption path, and where the SIMD unit may not be
// used the cipher falls back to the library on the same schedule.
#include "aes_ce.h"

#include <asm/cpufeature.h>
#include <asm/neon.h>
#include <ombri/crypto.h>
#include <ombri/crypto/algapi.h>
#include <ombri/crypto/internal/simd.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/rotate.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

constexpr u8 aes_rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Fills both schedules with the instruction cores; the caller holds a SIMD section.
void ce_expand_schedules(struct crypto_aes_ctx *ctx)
{
	const unsigned int kwords = ctx->key_length / 4;
	u32 *rk = ctx->key_enc;
	for (unsigned int i = 0; i < sizeof(aes_rcon); i++, rk += kwords) {
		u32 *rko = rk + kwords;
		rko[0] = ror32(aesce_sub_word(rk[kwords - 1]), 8) ^ aes_rcon[i] ^ rk[0];
		rko[1] = rko[0] ^ rk[1];
		rko[2] = rko[1] ^ rk[2];
		rko[3] = rko[2] ^ rk[3];
		if (kwords == 6) {
			if (i >= 7)
				break;
			rko[4] = rko[3] ^ rk[4];
			rko[5] = rko[4] ^ rk[5];
		} else if (kwords == 8) {
			if (i >= 6)
				break;
			rko[4] = aesce_sub_word(rko[3]) ^ rk[4];
			rko[5] = rko[4] ^ rk[5];
			rko[6] = rko[5] ^ rk[6];
			rko[7] = rko[6] ^ rk[7];
		}
	}

	// The equivalent inverse cipher: the encryption round keys in reverse order, the
	// middle ones through InvMixColumns.
	const int rounds = aes_rounds_of(ctx);
	const u32 *ek = ctx->key_enc + 4 * rounds;
	u32 *dk = ctx->key_dec;
	memcpy(dk, ek, 16);
	for (int j = 1; j < rounds; j++)
		aesce_invert_round_key(dk + 4 * j, ek - 4 * j);
	memcpy(dk + 4 * rounds, ctx->key_enc, 16);
}

struct crypto_alg aes_ce_alg;

} // namespace

int ce_aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
	if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
		return -EINVAL;
	// Keys may be set where the SIMD unit is off limits (a request's set-key in atomic
	// context, an interrupt handler); opening a section there stops the kernel. The library
	// writes the same schedule.
	if (!crypto_simd_usable())
		return aes_expandkey(ctx, in_key, key_len);
	ctx->key_length = key_len;
	for (unsigned int i = 0; i < key_len / 4; i++)
		ctx->key_enc[i] = get_unaligned_le32(in_key + 4 * i);
	kernel_neon_begin();
	ce_expand_schedules(ctx);
	kernel_neon_end();
	return 0;
}
EXPORT_SYMBOL(ce_aes_expandkey);

int ce_aes_setkey(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	struct crypto_aes_ctx *ctx = (struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	if (ce_aes_expandkey(ctx, in_key, key_len)) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(ce_aes_setkey);

void aes_ce_cipher_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	if (!crypto_simd_usable()) {
		aes_encrypt(ctx, out, in);
		return;
	}
	kernel_neon_begin();
	aesce_encrypt_block(ctx->key_enc, out, in, aes_rounds_of(ctx));
	kernel_neon_end();
}

void aes_ce_cipher_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	if (!crypto_simd_usable()) {
		aes_decrypt(ctx, out, in);
		return;
	}
	kernel_neon_begin();
	aesce_decrypt_block(ctx->key_dec, out, in, aes_rounds_of(ctx));
	kernel_neon_end();
}

int aes_ce_cipher_mod_init(void)
{
	if (!cpu_have_feature(KERNEL_HWCAP_AES))
		return -ENODEV;
	arm64_aes::fill_cipher_alg(&aes_ce_alg, "aes-ce", 250, ce_aes_setkey, aes_ce_cipher_encrypt,
				   aes_ce_cipher_decrypt);
	return crypto_register_alg(&aes_ce_alg);
}

int cpu_feature_match_AES_init(void) { return aes_ce_cipher_mod_init(); }
