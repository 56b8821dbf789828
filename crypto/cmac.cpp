// The "cmac" and "xcbc" templates: CBC-MAC over a single-block cipher with the last block
// tweaked by one of two derived subkeys: the first when the message ends on a whole block,
// the second after 0x80-and-zeros padding. CMAC derives them by doubling E(K, 0) in
// GF(2^128) or GF(2^64); XCBC encrypts constant blocks and rekeys the cipher with a third.
// The two share the message processing: the last block, even a whole one, stays in the
// descriptor until final, which alone knows which subkey it takes.
#include "internal.h"

#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Computes a block-cipher MAC in which the last block is mixed with a subkey. Setting a key
// programs the child cipher and stores two subkeys, one block each, behind the child pointer in
// the transform's context. A descriptor holds a byte count and two blocks of its own: init clears
// the chain value, update folds in blocks as soon as later data proves they are not the last, and
// final pads, mixes in a subkey and encrypts. Both templates are built by mac_create and differ in
// key setup, accepted block sizes and context layout.
struct mac_tfm_ctx {
	struct crypto_cipher *child;
	u8 ctx[];
};

struct mac_desc_ctx {
	unsigned int len;
	u8 ctx[];
};

// Rounds up to a multiple of mask + 1, which must be a power of two; the contexts reserve room for
// the bytes this skips.
inline u8 *align_ptr(u8 *p, unsigned long mask) { return (u8 *)(((unsigned long)p + mask) & ~mask); }

// The two subkeys: cmac aligns them for 64-bit stores.
u8 *consts_of(struct crypto_shash *parent, unsigned long mask)
{
	struct mac_tfm_ctx *ctx = (struct mac_tfm_ctx *)crypto_shash_ctx(parent);
	return align_ptr(ctx->ctx, mask);
}
u8 *cmac_consts(struct crypto_shash *parent)
{
	return consts_of(parent, crypto_shash_alignmask(parent) | (sizeof(u64) - 1));
}
u8 *xcbc_consts(struct crypto_shash *parent) { return consts_of(parent, crypto_shash_alignmask(parent)); }

struct mac_desc_ctx *dctx_of(struct shash_desc *pdesc) { return (struct mac_desc_ctx *)shash_desc_ctx(pdesc); }
// Two blocks start here: first the pending message bytes, of which len are valid, then at odds +
// bs the running chain value.
u8 *odds_of(struct shash_desc *pdesc) { return align_ptr(dctx_of(pdesc)->ctx, crypto_shash_alignmask(pdesc->tfm)); }

int mac_init(struct shash_desc *pdesc)
{
	unsigned int bs = crypto_shash_blocksize(pdesc->tfm);
	dctx_of(pdesc)->len = 0;
	// CBC-MAC chains from a zero block. The pending block needs no clearing because len says how
	// much of it counts.
	memset(odds_of(pdesc) + bs, 0, bs);
	return 0;
}

int mac_update(struct shash_desc *pdesc, const u8 *p, unsigned int len)
{
	struct crypto_shash *parent = pdesc->tfm;
	struct crypto_cipher *tfm = ((struct mac_tfm_ctx *)crypto_shash_ctx(parent))->child;
	struct mac_desc_ctx *ctx = dctx_of(pdesc);
	unsigned int bs = crypto_shash_blocksize(parent);
	u8 *odds = odds_of(pdesc), *prev = odds + bs;

	// The comparison includes equality, so a block that is exactly filled stays pending. It can be
	// encrypted once more data arrives, since until then it may be the last one and need a subkey.
	if ((ctx->len + len) <= bs) {
		memcpy(odds + ctx->len, p, len);
		ctx->len += len;
		return 0;
	}
	// Fill the partial block and chain it in.
	memcpy(odds + ctx->len, p, bs - ctx->len);
	len -= bs - ctx->len;
	p += bs - ctx->len;
	crypto_xor(prev, odds, bs);
	crypto_cipher_encrypt_one(tfm, prev, prev);
	ctx->len = 0;
	// Strictly greater, for the same reason. With 16-byte blocks and nothing pending, an update of
	// 32 bytes chains the first 16 and keeps the other 16; an update of 40 chains two blocks and
	// keeps 8.
	while (len > bs) {
		crypto_xor(prev, p, bs);
		crypto_cipher_encrypt_one(tfm, prev, prev);
		p += bs;
		len -= bs;
	}
	if (len) {
		memcpy(odds, p, len);
		ctx->len = len;
	}
	return 0;
}

int mac_final(struct shash_desc *pdesc, u8 *out, u8 *consts)
{
	struct crypto_shash *parent = pdesc->tfm;
	struct crypto_cipher *tfm = ((struct mac_tfm_ctx *)crypto_shash_ctx(parent))->child;
	struct mac_desc_ctx *ctx = dctx_of(pdesc);
	unsigned int bs = crypto_shash_blocksize(parent);
	u8 *odds = odds_of(pdesc), *prev = odds + bs;
	unsigned int offset = 0;
	// A short last block is padded and takes the second subkey. With len 5 of 16, 0x80 goes to
	// byte 5 and zeros to bytes 6 to 15; with len 15 there is no room for zeros and rlen is 0. An
	// empty message also comes here, with len 0.
	if (ctx->len != bs) {
		u8 *p = odds + ctx->len;
		*p = 0x80;
		p++;
		unsigned int rlen = bs - ctx->len - 1;
		if (rlen)
			memset(p, 0, rlen);
		offset += bs;
	}
	// The chain value is changed in place, so the descriptor needs a new init before it serves
	// another message.
	crypto_xor(prev, odds, bs);
	crypto_xor(prev, consts + offset, bs);
	crypto_cipher_encrypt_one(tfm, out, prev);
	return 0;
}

int cmac_final(struct shash_desc *pdesc, u8 *out) { return mac_final(pdesc, out, cmac_consts(pdesc->tfm)); }
int xcbc_final(struct shash_desc *pdesc, u8 *out) { return mac_final(pdesc, out, xcbc_consts(pdesc->tfm)); }

int cmac_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
	struct crypto_cipher *child = ((struct mac_tfm_ctx *)crypto_shash_ctx(parent))->child;
	unsigned int bs = crypto_shash_blocksize(parent);
	u8 *consts = cmac_consts(parent);
	int err = crypto_cipher_setkey(child, inkey, keylen);
	if (err)
		return err;
	// L = E(K, 0), then K1 = L·x and K2 = K1·x, big-endian.
	memset(consts, 0, bs);
	crypto_cipher_encrypt_one(child, consts, consts);
	if (bs == 16) {
		u64 hi = get_unaligned_be64(consts), lo = get_unaligned_be64(consts + 8);
		for (int k = 0; k < 2; k++) {
			// The bit shifted out of the top is folded back into the low byte as 0x87, the
			// reduction constant for 128 bits. The multiplication by carry avoids a branch on
			// key-dependent data.
			u64 carry = hi >> 63;
			hi = (hi << 1) | (lo >> 63);
			lo = (lo << 1) ^ (carry * 0x87);
			put_unaligned_be64(hi, consts + 16 * k);
			put_unaligned_be64(lo, consts + 16 * k + 8);
		}
	} else {
		u64 l = get_unaligned_be64(consts);
		for (int k = 0; k < 2; k++) {
			// The 64-bit form reduces with 0x1b: 0x8000000000000001 shifts to 2 and becomes 0x19.
			l = (l << 1) ^ ((l >> 63) * 0x1b);
			put_unaligned_be64(l, consts + 8 * k);
		}
	}
	return 0;
}

int xcbc_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
	struct crypto_cipher *child = ((struct mac_tfm_ctx *)crypto_shash_ctx(parent))->child;
	unsigned int bs = crypto_shash_blocksize(parent);
	u8 *consts = xcbc_consts(parent);
	u8 key1[16];
	static const u8 ks[3][16] = {
		{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
		{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
		{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
	};
	int err = crypto_cipher_setkey(child, inkey, keylen);
	if (err)
		return err;
	// The three encryptions must come before the second setkey, because they run under the user's
	// key. Afterwards the child is keyed with key1, and the message blocks are encrypted under
	// that.
	crypto_cipher_encrypt_one(child, consts, ks[1]);
	crypto_cipher_encrypt_one(child, consts + bs, ks[2]);
	crypto_cipher_encrypt_one(child, key1, ks[0]);
	err = crypto_cipher_setkey(child, key1, bs);
	memzero_explicit(key1, sizeof(key1));
	return err;
}

int mac_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	struct crypto_spawn *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
	struct crypto_tfm *cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	((struct mac_tfm_ctx *)crypto_tfm_ctx(tfm))->child = __crypto_cipher_cast(cipher);
	return 0;
}

void mac_exit_tfm(struct crypto_tfm *tfm) { crypto_free_cipher(((struct mac_tfm_ctx *)crypto_tfm_ctx(tfm))->child); }

inline unsigned int round_up_to(unsigned int x, unsigned int a) { return (x + a - 1) & ~(a - 1); }

int mac_create(struct crypto_template *tmpl, struct rtattr **tb, bool xcbc)
{
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
	if (err)
		return err;
	struct crypto_alg *alg = crypto_get_attr_alg(tb, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);
	struct shash_instance *inst = nullptr;
	unsigned int bs = alg->cra_blocksize, alignmask;
	err = -EINVAL;
	// XCBC needs 16-byte blocks, matching its constant blocks and key1; CMAC has a reduction
	// constant for 16 and for 8.
	if (xcbc ? bs != 16 : bs != 16 && bs != 8)
		goto out_put_alg;
	inst = shash_alloc_instance(tmpl->name, alg);
	err = (int)PTR_ERR_OR_ZERO(inst);
	if (err)
		goto out_put_alg;
	err = crypto_init_spawn((struct crypto_spawn *)shash_instance_ctx(inst), alg, shash_crypto_instance(inst),
				CRYPTO_ALG_TYPE_MASK);
	if (err)
		goto out_free_inst;
	alignmask = alg->cra_alignmask | (xcbc ? 3 : 0);
	inst->alg.base.cra_alignmask = alignmask;
	inst->alg.base.cra_priority = alg->cra_priority;
	inst->alg.base.cra_blocksize = bs;
	inst->alg.digestsize = bs;
	// Rounding covers the header, the middle term covers masks stricter than CRYPTO_MINALIGN, and
	// two blocks follow. Were CRYPTO_MINALIGN 8, a mask of 15 would add 8 bytes. odds_of relies on
	// this slack.
	inst->alg.descsize = round_up_to(sizeof(struct mac_desc_ctx), CRYPTO_MINALIGN) +
			     (alignmask & ~(CRYPTO_MINALIGN - 1)) + bs * 2;
	if (xcbc)
		inst->alg.base.cra_ctxsize = round_up_to(sizeof(struct mac_tfm_ctx), alignmask + 1) + bs * 2;
	else
		inst->alg.base.cra_ctxsize = round_up_to(sizeof(struct mac_tfm_ctx), CRYPTO_MINALIGN) +
					     ((alignmask | (sizeof(u64) - 1)) & ~(CRYPTO_MINALIGN - 1)) + bs * 2;
	inst->alg.base.cra_init = mac_init_tfm;
	inst->alg.base.cra_exit = mac_exit_tfm;
	inst->alg.init = mac_init;
	inst->alg.update = mac_update;
	inst->alg.final = xcbc ? xcbc_final : cmac_final;
	inst->alg.setkey = xcbc ? xcbc_setkey : cmac_setkey;
	err = shash_register_instance(tmpl, inst);
	if (err) {
out_free_inst:
		shash_free_instance(shash_crypto_instance(inst));
	}
// Success passes through here too: the reference from crypto_get_attr_alg is needed just while the
// instance is built.
out_put_alg:
	crypto_mod_put(alg);
	return err;
}

int cmac_create(struct crypto_template *tmpl, struct rtattr **tb) { return mac_create(tmpl, tb, false); }
int xcbc_create(struct crypto_template *tmpl, struct rtattr **tb) { return mac_create(tmpl, tb, true); }

struct crypto_template cmac_tmpl, xcbc_tmpl;

int register_mac(struct crypto_template *tmpl, const char *name, int (*create)(struct crypto_template *, struct rtattr **))
{
	*tmpl = {};
	crypto_copy_name(tmpl->name, name);
	tmpl->create = create;
	tmpl->free = shash_free_instance;
	return crypto_register_template(tmpl);
}

} // namespace

int crypto_cmac_module_init(void) { return register_mac(&cmac_tmpl, "cmac", cmac_create); }
int crypto_xcbc_module_init(void) { return register_mac(&xcbc_tmpl, "xcbc", xcbc_create); }
