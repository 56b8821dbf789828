// "ghash": GCM's universal hash as a keyed synchronous hash over the 4 KiB table of the key.
// A partial block is XORed in place and multiplied once it is whole, or at final with the
// missing bytes as zeros.
#include "internal.h"

#include <ombri/crypto/gf128mul.h>
#include <ombri/crypto/ghash.h>
#include <ombri/crypto/hash.h>
#include <ombri/errno.h>
#include <ombri/string.h>

namespace {

// Hashes a message by XORing it into a 16-byte accumulator and multiplying that by the key after
// each block. The key's table belongs to the transform and is shared by its descriptors, while the
// accumulator and the count of bytes still missing from the current block belong to one
// descriptor. A key must be set before data is hashed, and init must precede each message, since
// final leaves the digest in the accumulator.
int ghash_op_init(struct shash_desc *desc)
{
	struct ghash_desc_ctx *dctx = (struct ghash_desc_ctx *)shash_desc_ctx(desc);
	memset(dctx, 0, sizeof(*dctx));
	return 0;
}

int ghash_op_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_shash_ctx(tfm);
	be128 k;
	// A wrong length returns before the old table is touched, so the previous key stays in force.
	if (keylen != GHASH_BLOCK_SIZE) {
		crypto_shash_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	if (ctx->gf128)
		gf128mul_free_4k(ctx->gf128);
	memcpy(&k, key, GHASH_BLOCK_SIZE);
	// This overwrites the pointer to the freed table even when allocation fails, leaving null for
	// teardown and the next setkey to test.
	ctx->gf128 = gf128mul_init_4k_lle(&k);
	memzero_explicit(&k, GHASH_BLOCK_SIZE);
	return ctx->gf128 ? 0 : -ENOMEM;
}

int ghash_op_update(struct shash_desc *desc, const u8 *src, unsigned int srclen)
{
	struct ghash_desc_ctx *dctx = (struct ghash_desc_ctx *)shash_desc_ctx(desc);
	struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_shash_ctx(desc->tfm);
	u8 *dst = dctx->buffer;
	// bytes counts what is missing, not what is held. After 5 bytes it is 11; an update of 20 then
	// spends 11 to finish the block, and the other 9 leave it at 7.
	if (dctx->bytes) {
		unsigned int n = srclen < dctx->bytes ? srclen : dctx->bytes;
		u8 *pos = dst + (GHASH_BLOCK_SIZE - dctx->bytes);
		dctx->bytes -= n;
		srclen -= n;
		while (n--)
			*pos++ ^= *src++;
		if (!dctx->bytes)
			gf128mul_4k_lle((be128 *)dst, ctx->gf128);
	}
	while (srclen >= GHASH_BLOCK_SIZE) {
		crypto_xor(dst, src, GHASH_BLOCK_SIZE);
		gf128mul_4k_lle((be128 *)dst, ctx->gf128);
		src += GHASH_BLOCK_SIZE;
		srclen -= GHASH_BLOCK_SIZE;
	}
	// If the block above is still unfinished, srclen is already 0 and its count is not
	// overwritten.
	if (srclen) {
		dctx->bytes = GHASH_BLOCK_SIZE - srclen;
		while (srclen--)
			*dst++ ^= *src++;
	}
	return 0;
}

int ghash_op_final(struct shash_desc *desc, u8 *dst)
{
	struct ghash_desc_ctx *dctx = (struct ghash_desc_ctx *)shash_desc_ctx(desc);
	struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_shash_ctx(desc->tfm);
	// XOR with zeros changes nothing, so padding needs only the multiply.
	if (dctx->bytes)
		gf128mul_4k_lle((be128 *)dctx->buffer, ctx->gf128);
	dctx->bytes = 0;
	memcpy(dst, dctx->buffer, GHASH_BLOCK_SIZE);
	return 0;
}

void ghash_tfm_teardown(struct crypto_tfm *tfm)
{
	struct ghash_ctx *ctx = (struct ghash_ctx *)crypto_tfm_ctx(tfm);
	if (ctx->gf128)
		gf128mul_free_4k(ctx->gf128);
}

struct shash_alg ghash_alg;

} // namespace

int ghash_mod_init(void)
{
	ghash_alg = {};
	ghash_alg.digestsize = GHASH_DIGEST_SIZE;
	ghash_alg.init = ghash_op_init;
	ghash_alg.update = ghash_op_update;
	ghash_alg.final = ghash_op_final;
	ghash_alg.setkey = ghash_op_setkey;
	ghash_alg.descsize = sizeof(struct ghash_desc_ctx);
	crypto_copy_name(ghash_alg.base.cra_name, "ghash");
	crypto_copy_name(ghash_alg.base.cra_driver_name, "ghash-generic");
	ghash_alg.base.cra_priority = 100;
	ghash_alg.base.cra_blocksize = GHASH_BLOCK_SIZE;
	ghash_alg.base.cra_ctxsize = sizeof(struct ghash_ctx);
	ghash_alg.base.cra_exit = ghash_tfm_teardown;
	return crypto_register_shash(&ghash_alg);
}
