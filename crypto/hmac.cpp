// The "hmac" template over an unkeyed synchronous hash. setkey runs the inner hash over the
// two padded keys once and keeps both exported states, so every message costs only the
// hashing of the message and of one digest.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/string.h>

namespace {

// Computes a keyed digest by resuming two saved hash states. The transform context holds the state
// after the inner pad, the state after the outer pad, then this struct. The request's descriptor
// context holds a complete descriptor for the underlying hash. init loads the inner state into it,
// update feeds it, and final or finup writes the inner digest to the output buffer before hashing
// that from the outer state. setkey must have succeeded before init.
struct hmac_ctx {
	struct crypto_shash *hash;
};

inline void *align_ptr(void *p, unsigned int align)
{
	// Rounds up; align must be a power of two. With align 8, 0x1005 becomes 0x1008.
	return (void *)(((unsigned long)p + align - 1) & ~(unsigned long)(align - 1));
}

struct hmac_ctx *hmac_ctx(struct crypto_shash *tfm)
{
	// The offset depends on the parent's statesize, so it must agree with the context size
	// computed in hmac_create.
	return (struct hmac_ctx *)align_ptr((u8 *)crypto_shash_ctx_aligned(tfm) + crypto_shash_statesize(tfm) * 2,
					    crypto_tfm_ctx_alignment());
}

u8 *ipad_of(struct crypto_shash *tfm) { return (u8 *)crypto_shash_ctx_aligned(tfm); }
u8 *opad_of(struct crypto_shash *tfm) { return ipad_of(tfm) + crypto_shash_statesize(tfm); }
struct shash_desc *inner_of(struct shash_desc *pdesc) { return (struct shash_desc *)shash_desc_ctx(pdesc); }

int hmac_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
	const unsigned int bs = crypto_shash_blocksize(parent);
	const unsigned int ds = crypto_shash_digestsize(parent);
	u8 *ipad = ipad_of(parent), *opad = opad_of(parent);
	struct crypto_shash *hash = hmac_ctx(parent)->hash;
	SHASH_DESC_ON_STACK(shash, hash);
	shash->tfm = hash;
	// A key longer than a block is replaced by its digest; one of exactly a block is used as it
	// is. With SHA-256, a 100-byte key becomes 32 bytes followed by 32 zeros.
	if (keylen > bs) {
		int err = crypto_shash_digest(shash, inkey, keylen, ipad);
		if (err)
			return err;
		keylen = ds;
	} else {
		memcpy(ipad, inkey, keylen);
	}
	memset(ipad + keylen, 0, bs - keylen);
	// The copy has to come before the XORs, as both pads start from the same padded key.
	memcpy(opad, ipad, bs);
	for (unsigned int i = 0; i < bs; i++) {
		ipad[i] ^= 0x36;
		opad[i] ^= 0x5c;
	}
	int err = crypto_shash_init(shash);
	if (!err)
		err = crypto_shash_update(shash, ipad, bs);
	// The exported state overwrites the pad it came from, which the update has already consumed.
	// This needs room for the larger of state and block in each slot.
	if (!err)
		err = crypto_shash_export(shash, ipad);
	if (!err)
		err = crypto_shash_init(shash);
	if (!err)
		err = crypto_shash_update(shash, opad, bs);
	if (!err)
		err = crypto_shash_export(shash, opad);
	shash_desc_zero(shash);
	return err;
}

int hmac_export(struct shash_desc *pdesc, void *out) { return crypto_shash_export(inner_of(pdesc), out); }

int hmac_import(struct shash_desc *pdesc, const void *in)
{
	struct shash_desc *desc = inner_of(pdesc);
	// The nested descriptor may hold nothing yet, so its transform is set before the import uses
	// it.
	desc->tfm = hmac_ctx(pdesc->tfm)->hash;
	return crypto_shash_import(desc, in);
}

int hmac_init(struct shash_desc *pdesc) { return hmac_import(pdesc, ipad_of(pdesc->tfm)); }

int hmac_update(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes)
{
	return crypto_shash_update(inner_of(pdesc), data, nbytes);
}

// The outer hash over the inner digest, from the state after the outer pad.
int hmac_outer(struct shash_desc *pdesc, u8 *out)
{
	struct crypto_shash *parent = pdesc->tfm;
	struct shash_desc *desc = inner_of(pdesc);
	// The nested descriptor is reused: its inner hash is finished and the digest is already in
	// out, which then serves as both input and destination.
	int err = crypto_shash_import(desc, opad_of(parent));
	return err ? err : crypto_shash_finup(desc, out, crypto_shash_digestsize(parent), out);
}

int hmac_final(struct shash_desc *pdesc, u8 *out)
{
	int err = crypto_shash_final(inner_of(pdesc), out);
	return err ? err : hmac_outer(pdesc, out);
}

int hmac_finup(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes, u8 *out)
{
	int err = crypto_shash_finup(inner_of(pdesc), data, nbytes, out);
	return err ? err : hmac_outer(pdesc, out);
}

int hmac_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *parent = __crypto_shash_cast(tfm);
	struct shash_instance *inst = shash_alg_instance(parent);
	struct crypto_shash_spawn *spawn = (struct crypto_shash_spawn *)shash_instance_ctx(inst);
	struct crypto_shash *hash = crypto_spawn_shash(spawn);
	if (IS_ERR(hash))
		return (int)PTR_ERR(hash);
	// The descriptor context must fit the nested descriptor's header as well as the hash's own
	// state.
	unsigned int descsize = (unsigned int)sizeof(struct shash_desc) + crypto_shash_descsize(hash);
	if (WARN_ON(descsize > HASH_MAX_DESCSIZE)) {
		// The hash is not stored in the context yet, so it must be released here.
		crypto_free_shash(hash);
		return -EINVAL;
	}
	parent->descsize = descsize;
	hmac_ctx(parent)->hash = hash;
	return 0;
}

void hmac_exit_tfm(struct crypto_tfm *tfm)
{
	crypto_free_shash(hmac_ctx(__crypto_shash_cast(tfm))->hash);
}

int hmac_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
	if (err)
		return err;
	struct shash_alg *salg = shash_attr_alg(tb[1], 0, 0);
	if (IS_ERR(salg))
		return (int)PTR_ERR(salg);
	struct crypto_alg *alg = &salg->base;
	struct shash_instance *inst = nullptr;
	unsigned int ds = salg->digestsize, ss = salg->statesize;
	// The pads are a block long and are kept as exported states.
	err = -EINVAL;
	// A digest longer than a block could not stand in for a long key, and a state smaller than a
	// block could not hold a pad during setkey.
	if (crypto_shash_alg_has_setkey(salg) || ds > alg->cra_blocksize || ss < alg->cra_blocksize)
		goto out_put_alg;
	inst = shash_alloc_instance("hmac", alg);
	err = (int)PTR_ERR_OR_ZERO(inst);
	if (err)
		goto out_put_alg;
	err = crypto_init_shash_spawn((struct crypto_shash_spawn *)shash_instance_ctx(inst), salg,
				      shash_crypto_instance(inst));
	if (err)
		goto out_free_inst;
	inst->alg.base.cra_priority = alg->cra_priority;
	inst->alg.base.cra_blocksize = alg->cra_blocksize;
	inst->alg.base.cra_alignmask = alg->cra_alignmask;
	// Rounding keeps the second state aligned too: with mask 7, 108 becomes 112.
	ss = (ss + alg->cra_alignmask) & ~alg->cra_alignmask;
	inst->alg.digestsize = ds;
	inst->alg.statesize = ss;
	// The two states are padded to CRYPTO_MINALIGN because hmac_ctx() aligns the struct that
	// follows them.
	inst->alg.base.cra_ctxsize =
		(unsigned int)sizeof(struct hmac_ctx) + ((ss * 2 + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1));
	inst->alg.base.cra_init = hmac_init_tfm;
	inst->alg.base.cra_exit = hmac_exit_tfm;
	inst->alg.init = hmac_init;
	inst->alg.update = hmac_update;
	inst->alg.final = hmac_final;
	inst->alg.finup = hmac_finup;
	inst->alg.export_ = hmac_export;
	inst->alg.import = hmac_import;
	inst->alg.setkey = hmac_setkey;
	err = shash_register_instance(tmpl, inst);
	if (err) {
// Failures after allocation enter here; a successful registration skips the free, as the instance
// is then in use.
out_free_inst:
		shash_free_instance(shash_crypto_instance(inst));
	}
out_put_alg:
	// The reference from shash_attr_alg is dropped on success as well as on failure.
	crypto_mod_put(alg);
	return err;
}

struct crypto_template hmac_tmpl;

} // namespace

int hmac_module_init(void)
{
	hmac_tmpl = {};
	crypto_copy_name(hmac_tmpl.name, "hmac");
	hmac_tmpl.create = hmac_create;
	hmac_tmpl.free = shash_free_instance;
	return crypto_register_template(&hmac_tmpl);
}
