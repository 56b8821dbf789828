/* The AEAD templates built from a hash and a skcipher ("authenc", "authencesn", "gcm_base",
 * "ccm_base"): the spawn pair that begins each of their instance contexts, the pair of
 * transforms it gives, and the steps of building and dropping such an instance. Each
 * template keeps its own checks, names and request steps. */
#ifndef CRYPTO_AEAD_PAIR_H
#define CRYPTO_AEAD_PAIR_H

#include <ombri/crypto/aead.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/null.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>

/* A template's own steps, as its instances take them. */
struct crypto_aead_form_ops {
	int (*init)(struct crypto_aead *aead);
	void (*exit)(struct crypto_aead *aead);
	int (*setkey)(struct crypto_aead *aead, const u8 *key, unsigned int keylen);
	int (*setauthsize)(struct crypto_aead *aead, unsigned int authsize);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
};

static inline void crypto_aead_form_set_ops(struct aead_instance *inst, const struct crypto_aead_form_ops *ops)
{
	inst->alg.init = ops->init;
	inst->alg.exit = ops->exit;
	inst->alg.setkey = ops->setkey;
	inst->alg.setauthsize = ops->setauthsize;
	inst->alg.encrypt = ops->encrypt;
	inst->alg.decrypt = ops->decrypt;
}

/* The first member of such an instance's context. */
struct crypto_aead_pair_spawns {
	struct crypto_ahash_spawn hash;
	struct crypto_skcipher_spawn cipher;
};

/* A template's attribute check for an AEAD instance; *mask is what the lookups of its
 * parts must also match (synchronous parts for a caller asking a synchronous AEAD). */
static inline int crypto_aead_template_mask(struct rtattr **tb, u32 *mask)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & algt->mask)
		return -EINVAL;
	*mask = crypto_requires_sync(algt->type, algt->mask);
	return 0;
}

/* The request flags of the AEAD handed to a part around its setkey, and the part's result
 * flags handed back, whatever the setkey's outcome. */
static inline int crypto_aead_setkey_ahash(struct crypto_aead *aead, struct crypto_ahash *part, const u8 *key,
					   unsigned int keylen)
{
	crypto_ahash_clear_flags(part, CRYPTO_TFM_REQ_MASK);
	crypto_ahash_set_flags(part, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_ahash_setkey(part, key, keylen);
	crypto_aead_set_flags(aead, crypto_ahash_get_flags(part) & CRYPTO_TFM_RES_MASK);
	return err;
}

static inline int crypto_aead_setkey_skcipher(struct crypto_aead *aead, struct crypto_skcipher *part, const u8 *key,
					      unsigned int keylen)
{
	crypto_skcipher_clear_flags(part, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(part, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_skcipher_setkey(part, key, keylen);
	crypto_aead_set_flags(aead, crypto_skcipher_get_flags(part) & CRYPTO_TFM_RES_MASK);
	return err;
}

static inline int crypto_aead_setkey_aead(struct crypto_aead *aead, struct crypto_aead *part, const u8 *key,
					  unsigned int keylen)
{
	crypto_aead_clear_flags(part, CRYPTO_TFM_REQ_MASK);
	crypto_aead_set_flags(part, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_aead_setkey(part, key, keylen);
	crypto_aead_set_flags(aead, crypto_aead_get_flags(part) & CRYPTO_TFM_RES_MASK);
	return err;
}

/* A new instance with ctxsize bytes of context, which begin with the spawn pair: the hash
 * held, the skcipher named cipher_name grabbed with mask. On failure nothing is held. */
static inline struct aead_instance *crypto_aead_pair_alloc(unsigned int ctxsize, struct hash_alg_common *hash,
							    const char *cipher_name, u32 mask)
{
	struct aead_instance *inst = (struct aead_instance *)kzalloc(sizeof(*inst) + ctxsize, GFP_KERNEL);
	if (!inst)
		return (struct aead_instance *)ERR_PTR(-ENOMEM);
	struct crypto_aead_pair_spawns *sp = (struct crypto_aead_pair_spawns *)aead_instance_ctx(inst);
	int err = crypto_init_ahash_spawn(&sp->hash, hash, aead_crypto_instance(inst));
	if (err)
		goto err_free_inst;
	crypto_set_spawn(&sp->cipher.base, aead_crypto_instance(inst));
	err = crypto_grab_skcipher(&sp->cipher, cipher_name, 0, mask);
	if (err)
		goto err_drop_hash;
	return inst;
err_drop_hash:
	crypto_drop_ahash(&sp->hash);
err_free_inst:
	kfree(inst);
	return (struct aead_instance *)ERR_PTR(err);
}

static inline struct crypto_aead_pair_spawns *crypto_aead_pair_spawns_of(struct aead_instance *inst)
{
	return (struct crypto_aead_pair_spawns *)aead_instance_ctx(inst);
}

/* Both spawns dropped and the instance freed: the instances' free, and the unwinding of a
 * create that fails after crypto_aead_pair_alloc. */
static inline void crypto_aead_pair_free(struct aead_instance *inst)
{
	struct crypto_aead_pair_spawns *sp = crypto_aead_pair_spawns_of(inst);
	crypto_drop_skcipher(&sp->cipher);
	crypto_drop_ahash(&sp->hash);
	kfree(inst);
}

/* What every such instance takes alike from its parts (the alignment both need, the
 * skcipher's chunk size, the free), then its registration; on failure the instance is
 * freed. */
static inline int crypto_aead_pair_register(struct crypto_template *tmpl, struct aead_instance *inst,
					    const struct crypto_alg *hash)
{
	struct skcipher_alg *cipher = crypto_spawn_skcipher_alg(&crypto_aead_pair_spawns_of(inst)->cipher);
	inst->alg.base.cra_alignmask = hash->cra_alignmask | cipher->base.cra_alignmask;
	inst->alg.chunksize = cipher->chunksize;
	inst->free = crypto_aead_pair_free;
	int err = aead_register_instance(tmpl, inst);
	if (err)
		crypto_aead_pair_free(inst);
	return err;
}

/* An encrypt-then-MAC instance "<template>(<hash>,<skcipher>)" from the template's two
 * attributes, with ictxsize bytes of instance context (the spawn pair first) and ctxsize
 * of transform context. prepare, where given, fills the rest of the instance's context
 * before it registers. */
static inline int crypto_authenc_form_create(struct crypto_template *tmpl, struct rtattr **tb, unsigned int ictxsize,
					     unsigned int ctxsize, const struct crypto_aead_form_ops *ops,
					     void (*prepare)(struct aead_instance *inst, const struct hash_alg_common *auth))
{
	u32 mask;
	int err = crypto_aead_template_mask(tb, &mask);
	if (err)
		return err;
	struct hash_alg_common *auth = ahash_attr_alg(tb[1], CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_AHASH_MASK | mask);
	if (IS_ERR(auth))
		return (int)PTR_ERR(auth);
	struct crypto_alg *auth_base = &auth->base;
	struct aead_instance *inst = nullptr;
	const char *enc_name = crypto_attr_alg_name(tb[2]);
	err = (int)PTR_ERR_OR_ZERO(enc_name);
	if (err)
		goto out_put_auth;
	inst = crypto_aead_pair_alloc(ictxsize, auth, enc_name, mask);
	err = (int)PTR_ERR_OR_ZERO(inst);
	if (err)
		goto out_put_auth;
	{
		struct skcipher_alg *enc = crypto_spawn_skcipher_alg(&crypto_aead_pair_spawns_of(inst)->cipher);
		err = -ENAMETOOLONG;
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", tmpl->name, auth_base->cra_name,
			     enc->base.cra_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", tmpl->name,
			     auth_base->cra_driver_name, enc->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		inst->alg.base.cra_flags = (auth_base->cra_flags | enc->base.cra_flags) & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_priority = enc->base.cra_priority * 10 + auth_base->cra_priority;
		inst->alg.base.cra_blocksize = enc->base.cra_blocksize;
		inst->alg.base.cra_ctxsize = ctxsize;
		inst->alg.ivsize = enc->ivsize;
		inst->alg.maxauthsize = auth->digestsize;
		crypto_aead_form_set_ops(inst, ops);
		if (prepare)
			prepare(inst, auth);
	}
	err = crypto_aead_pair_register(tmpl, inst, auth_base);
out_put_auth:
	crypto_mod_put(auth_base);
	return err;
err_free_inst:
	crypto_aead_pair_free(inst);
	goto out_put_auth;
}

/* A transform's parts from its instance's spawn pair, and the default null skcipher where
 * null is asked for (the templates that copy associated data with it). On failure nothing
 * is held. */
static inline int crypto_aead_pair_init(struct crypto_aead *aead, struct crypto_ahash **hash,
					struct crypto_skcipher **cipher, struct crypto_sync_skcipher **null)
{
	struct crypto_aead_pair_spawns *sp = crypto_aead_pair_spawns_of(aead_alg_instance(aead));
	struct crypto_ahash *h = crypto_spawn_ahash(&sp->hash);
	if (IS_ERR(h))
		return (int)PTR_ERR(h);
	struct crypto_skcipher *c = crypto_spawn_skcipher(&sp->cipher);
	if (IS_ERR(c)) {
		crypto_free_ahash(h);
		return (int)PTR_ERR(c);
	}
	if (null) {
		struct crypto_sync_skcipher *n = crypto_get_default_null_skcipher();
		if (IS_ERR(n)) {
			crypto_free_skcipher(c);
			crypto_free_ahash(h);
			return (int)PTR_ERR(n);
		}
		*null = n;
	}
	*hash = h;
	*cipher = c;
	return 0;
}

static inline void crypto_aead_pair_exit(struct crypto_ahash *hash, struct crypto_skcipher *cipher, bool null)
{
	crypto_free_ahash(hash);
	crypto_free_skcipher(cipher);
	if (null)
		crypto_put_default_null_skcipher();
}

/* Room for one sub-request at a time, of the hash or of the skcipher. */
static inline unsigned int crypto_aead_pair_subreq_size(struct crypto_ahash *hash, struct crypto_skcipher *cipher)
{
	unsigned int ah = (unsigned int)sizeof(struct ahash_request) + crypto_ahash_reqsize(hash);
	unsigned int sk = (unsigned int)sizeof(struct skcipher_request) + crypto_skcipher_reqsize(cipher);
	return ah > sk ? ah : sk;
}

#endif
