// "cmac-aes-ce", "xcbc-aes-ce" and "cbcmac-aes-ce": the AES MACs with the AES instructions.
// Callers reach them directly, not through a SIMD wrapper, so each chaining step carries its
// own library fallback for places where the SIMD unit is off limits. A block that ends the
// input so far stays XORed but unencrypted (fill 16): only the final knows whether it is
// the last one, which CMAC and XCBC treat differently.
#include "aes_ce.h"

#include "../../../crypto/internal.h"

#include <asm/neon.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/internal/simd.h>
#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Computes three AES-based MACs over one shared init and update; only set-key, final and context
// size differ. The transform context holds the AES schedule, with room behind it for two subkeys
// that the CMAC and XCBC setters fill and their common final reads. The state of a message is a
// running block and a fill count. Update XORs input into that block and has it encrypted by
// aesce_mac_do_update, which picks the instruction core or the library on each call. A key must be
// set before data comes, and init must precede each message, since a final works in the running
// block itself.
struct aesce_mac_tfm_ctx {
	struct crypto_aes_ctx key;
	// Two 16-byte blocks when allocated: the first for a message that ends on a full block, the
	// second for a padded one. The "cbcmac" context has no room for them, so its setter and final
	// must not touch this.
	u8 __attribute__((aligned(8))) subkeys[];
};
static_assert(sizeof(struct aesce_mac_tfm_ctx) == 488);

struct aesce_mac_desc_ctx {
	// Bytes XORed into mac_value since its last encryption, 0 to 16. Between calls it is 0 only
	// while no input has come.
	u32 fill;
	u8 mac_value[AES_BLOCK_SIZE];
};
static_assert(sizeof(struct aesce_mac_desc_ctx) == 20);

struct aesce_mac_tfm_ctx *mac_ctx_of(struct crypto_shash *tfm)
{
	return (struct aesce_mac_tfm_ctx *)crypto_shash_ctx(tfm);
}

struct aesce_mac_desc_ctx *desc_ctx_of(struct shash_desc *desc)
{
	return (struct aesce_mac_desc_ctx *)shash_desc_ctx(desc);
}

void aesce_mac_do_update(const struct crypto_aes_ctx *key, const u8 *in, int blocks, u8 *dg,
			 int enc_before, int enc_after)
{
	if (crypto_simd_usable()) {
		kernel_neon_begin();
		aesce_mac_update_blocks(in, key->key_enc, aes_rounds_of(key), blocks, dg, enc_before,
					enc_after);
		kernel_neon_end();
		return;
	}
	// With blocks at 0 this is the whole job: it closes a CBC-MAC, and it finishes a waiting block
	// when fewer than 16 new bytes follow.
	if (enc_before)
		aes_encrypt(key, dg, dg);
	while (blocks--) {
		for (int i = 0; i < AES_BLOCK_SIZE; i++)
			dg[i] ^= in[i];
		in += AES_BLOCK_SIZE;
		// blocks is already the count still to come. With 2 blocks and enc_after 0, the first pass
		// sees 1 and encrypts, the second sees 0 and only XORs.
		if (blocks || enc_after)
			aes_encrypt(key, dg, dg);
	}
}

// AES of one block through the chaining step, so that set-key has the same fallback.
void mac_encrypt_block(const struct crypto_aes_ctx *key, u8 *out, const u8 *in)
{
	// Chaining into a zero block leaves plain AES of in. out is cleared first, so it must not
	// overlap in.
	memset(out, 0, AES_BLOCK_SIZE);
	aesce_mac_do_update(key, in, 1, out, 0, 1);
}

int expand_or_flag(struct crypto_shash *tfm, struct crypto_aes_ctx *key, const u8 *in_key, unsigned int key_len)
{
	int err = ce_aes_expandkey(key, in_key, key_len);
	if (err)
		crypto_shash_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
	return err;
}

int aesce_cbcmac_setkey(struct crypto_shash *tfm, const u8 *in_key, unsigned int key_len)
{
	return expand_or_flag(tfm, &mac_ctx_of(tfm)->key, in_key, key_len);
}

// Doubling in GF(2^128), the block read as one big-endian number.
void gf128_double(u8 *out, const u8 *in)
{
	const u64 hi = get_unaligned_be64(in), lo = get_unaligned_be64(in + 8);
	// The bit shifted out at the top folds back as 0x87: a block of 0x80 and fifteen zero bytes
	// doubles to fifteen zero bytes and 0x87.
	const u64 carry = (hi >> 63) ? 0x87 : 0;
	put_unaligned_be64(hi << 1 | lo >> 63, out);
	put_unaligned_be64(lo << 1 ^ carry, out + 8);
}

int aesce_cmac_setkey(struct crypto_shash *tfm, const u8 *in_key, unsigned int key_len)
{
	struct aesce_mac_tfm_ctx *ctx = mac_ctx_of(tfm);
	int err = expand_or_flag(tfm, &ctx->key, in_key, key_len);
	if (err)
		return err;
	static const u8 zero[AES_BLOCK_SIZE] = {};
	u8 l[AES_BLOCK_SIZE];
	// The subkeys are the encrypted zero block doubled once and twice.
	mac_encrypt_block(&ctx->key, l, zero);
	gf128_double(ctx->subkeys, l);
	gf128_double(ctx->subkeys + AES_BLOCK_SIZE, ctx->subkeys);
	memzero_explicit(l, sizeof(l));
	return 0;
}

int aesce_xcbc_setkey(struct crypto_shash *tfm, const u8 *in_key, unsigned int key_len)
{
	struct aesce_mac_tfm_ctx *ctx = mac_ctx_of(tfm);
	int err = expand_or_flag(tfm, &ctx->key, in_key, key_len);
	if (err)
		return err;
	u8 ks[3][AES_BLOCK_SIZE], k1[AES_BLOCK_SIZE];
	memset(ks, 0x01, sizeof(ks[0]));
	memset(ks[1], 0x02, sizeof(ks[1]));
	memset(ks[2], 0x03, sizeof(ks[2]));
	mac_encrypt_block(&ctx->key, k1, ks[0]);
	mac_encrypt_block(&ctx->key, ctx->subkeys, ks[1]);
	mac_encrypt_block(&ctx->key, ctx->subkeys + AES_BLOCK_SIZE, ks[2]);
	// The MAC itself runs under k1, so this replaces the caller's key and must come after all
	// three encryptions. k1 is 16 bytes, which makes the schedule AES-128 whatever key length came
	// in.
	err = ce_aes_expandkey(&ctx->key, k1, sizeof(k1));
	memzero_explicit(k1, sizeof(k1));
	return err;
}

int aesce_mac_init(struct shash_desc *desc)
{
	struct aesce_mac_desc_ctx *ctx = desc_ctx_of(desc);
	memset(ctx->mac_value, 0, AES_BLOCK_SIZE);
	ctx->fill = 0;
	return 0;
}

int aesce_mac_update(struct shash_desc *desc, const u8 *p, unsigned int len)
{
	const struct aesce_mac_tfm_ctx *tctx = mac_ctx_of(desc->tfm);
	struct aesce_mac_desc_ctx *ctx = desc_ctx_of(desc);
	while (len > 0) {
		// Taken only when input goes beyond the current block. From fill 0, 40 bytes give 2
		// blocks, both encrypted, and 8 bytes left for the loop below. From fill 16, 5 bytes give
		// 0 blocks: the waiting block is encrypted and fill restarts at 0.
		if ((ctx->fill % AES_BLOCK_SIZE) == 0 && ctx->fill + len > AES_BLOCK_SIZE) {
			const int blocks = (int)(len / AES_BLOCK_SIZE);
			len %= AES_BLOCK_SIZE;
			aesce_mac_do_update(&tctx->key, p, blocks, ctx->mac_value, ctx->fill != 0, len != 0);
			p += blocks * AES_BLOCK_SIZE;
			if (!len) {
				ctx->fill = AES_BLOCK_SIZE;
				break;
			}
			ctx->fill = 0;
		}
		unsigned int l = AES_BLOCK_SIZE - ctx->fill;
		if (l > len)
			l = len;
		for (unsigned int i = 0; i < l; i++)
			ctx->mac_value[ctx->fill + i] ^= p[i];
		ctx->fill += l;
		p += l;
		len -= l;
	}
	return 0;
}

int aesce_cbcmac_final(struct shash_desc *desc, u8 *out)
{
	const struct aesce_mac_tfm_ctx *tctx = mac_ctx_of(desc->tfm);
	struct aesce_mac_desc_ctx *ctx = desc_ctx_of(desc);
	if (ctx->fill)
		aesce_mac_do_update(&tctx->key, nullptr, 0, ctx->mac_value, 1, 0);
	memcpy(out, ctx->mac_value, AES_BLOCK_SIZE);
	return 0;
}

int aesce_cmac_final(struct shash_desc *desc, u8 *out)
{
	const struct aesce_mac_tfm_ctx *tctx = mac_ctx_of(desc->tfm);
	struct aesce_mac_desc_ctx *ctx = desc_ctx_of(desc);
	const u8 *consts = tctx->subkeys;
	// A short or empty message gets the 0x80 padding bit and the second subkey. fill is below 16
	// here, so the index stays inside mac_value.
	if (ctx->fill != AES_BLOCK_SIZE) {
		ctx->mac_value[ctx->fill] ^= 0x80;
		consts += AES_BLOCK_SIZE;
	}
	aesce_mac_do_update(&tctx->key, consts, 1, ctx->mac_value, 0, 1);
	memcpy(out, ctx->mac_value, AES_BLOCK_SIZE);
	return 0;
}

struct shash_alg aesce_mac_algs[3];

void fill(struct shash_alg *alg, const char *name, const char *driver, unsigned int blocksize,
	  unsigned int ctxsize, int (*final)(struct shash_desc *, u8 *),
	  int (*setkey)(struct crypto_shash *, const u8 *, unsigned int))
{
	*alg = {};
	alg->init = aesce_mac_init;
	alg->update = aesce_mac_update;
	alg->final = final;
	alg->setkey = setkey;
	alg->descsize = sizeof(struct aesce_mac_desc_ctx);
	alg->digestsize = AES_BLOCK_SIZE;
	crypto_copy_name(alg->base.cra_name, name);
	crypto_copy_name(alg->base.cra_driver_name, driver);
	alg->base.cra_priority = 300;
	alg->base.cra_blocksize = blocksize;
	alg->base.cra_ctxsize = ctxsize;
}

} // namespace

int aesce_mac_register(void)
{
	// 488 + 32 = 520 bytes, the subkeys starting right at the end of the struct.
	const unsigned int with_subkeys = sizeof(struct aesce_mac_tfm_ctx) + 2 * AES_BLOCK_SIZE;
	fill(&aesce_mac_algs[0], "cmac(aes)", "cmac-aes-ce", AES_BLOCK_SIZE, with_subkeys, aesce_cmac_final,
	     aesce_cmac_setkey);
	fill(&aesce_mac_algs[1], "xcbc(aes)", "xcbc-aes-ce", AES_BLOCK_SIZE, with_subkeys, aesce_cmac_final,
	     aesce_xcbc_setkey);
	fill(&aesce_mac_algs[2], "cbcmac(aes)", "cbcmac-aes-ce", 1, sizeof(struct aesce_mac_tfm_ctx),
	     aesce_cbcmac_final, aesce_cbcmac_setkey);
	return crypto_register_shashes(aesce_mac_algs, 3);
}

void aesce_mac_unregister(void) { crypto_unregister_shashes(aesce_mac_algs, 3); }
