/* The ESP forms that wrap one child AEAD ("rfc4106" and "rfc4543" over GCM, "rfc4309"
 * over CCM): the salt kept from the key, the request passed on to the child, and the
 * instance over the child. Each form keeps its own IV layout, tag sizes and checks. */
#ifndef CRYPTO_AEAD_ESP_H
#define CRYPTO_AEAD_ESP_H

#include "aead_pair.h"
#include "internal.h"

#include <ombri/crypto/aead.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

/* The salt is the key's last noncelen bytes; the rest keys the child. */
static inline int crypto_aead_esp_setkey(struct crypto_aead *aead, struct crypto_aead *child, u8 *nonce,
					 unsigned int noncelen, const u8 *key, unsigned int keylen)
{
	if (keylen < noncelen)
		return -EINVAL;
	keylen -= noncelen;
	memcpy(nonce, key + keylen, noncelen);
	return crypto_aead_setkey_aead(aead, child, key, keylen);
}

/* The child's request, completing straight to the caller. */
static inline int crypto_aead_esp_pass(struct aead_request *req, struct aead_request *sub, struct crypto_aead *child,
				       struct scatterlist *src, struct scatterlist *dst, unsigned int cryptlen, u8 *iv,
				       unsigned int assoclen, bool encrypting)
{
	aead_request_set_tfm(sub, child);
	aead_request_set_callback(sub, req->base.flags, req->base.complete, req->base.data);
	aead_request_set_crypt(sub, src, dst, cryptlen, iv);
	aead_request_set_ad(sub, assoclen);
	return encrypting ? crypto_aead_encrypt(sub) : crypto_aead_decrypt(sub);
}

/* The request on to the child without the 8-byte IV that ends the associated data: the
 * data before it copied to r->assoc and viewed in front of the text. r->iv holds the
 * child's IV already; r has src[3], dst[3], iv, assoc and subreq. */
template <typename R>
int crypto_aead_esp_forward(struct aead_request *req, struct crypto_aead *child, R *r, bool encrypting)
{
	unsigned int alen = req->assoclen - 8;
	scatterwalk_map_and_copy(r->assoc, req->src, 0, alen, 0);
	crypto_aead_view(r->src, r->assoc, alen, req->src, req->assoclen);
	struct scatterlist *dst = r->src;
	if (req->src != req->dst)
		dst = crypto_aead_view(r->dst, r->assoc, alen, req->dst, req->assoclen);
	return crypto_aead_esp_pass(req, &r->subreq, child, r->src, dst, req->cryptlen, r->iv, alen, encrypting);
}

/* The child from the instance's spawn, and room for reqctx bytes before its request. */
static inline int crypto_aead_esp_init(struct crypto_aead *aead, struct crypto_aead **child, unsigned int reqctx)
{
	struct crypto_aead *c = crypto_spawn_aead((struct crypto_aead_spawn *)aead_instance_ctx(aead_alg_instance(aead)));
	if (IS_ERR(c))
		return (int)PTR_ERR(c);
	*child = c;
	crypto_aead_set_reqsize(aead, reqctx + crypto_aead_reqsize(c));
	return 0;
}

static inline void crypto_aead_esp_free(struct aead_instance *inst)
{
	crypto_drop_aead((struct crypto_aead_spawn *)aead_instance_ctx(inst));
	kfree(inst);
}

/* An instance "<template>(<child>)" over a child AEAD with child_ivsize-byte IVs and a
 * block size of 1, taking an 8-byte IV itself; ops gives the form's own steps. */
static inline int crypto_aead_esp_create(struct crypto_template *tmpl, struct rtattr **tb, unsigned int child_ivsize,
					 unsigned int ctxsize, const struct crypto_aead_form_ops *ops)
{
	u32 mask;
	int err = crypto_aead_template_mask(tb, &mask);
	if (err)
		return err;
	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	struct aead_instance *inst =
		(struct aead_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_aead_spawn), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	struct crypto_aead_spawn *spawn = (struct crypto_aead_spawn *)aead_instance_ctx(inst);
	crypto_set_spawn(&spawn->base, aead_crypto_instance(inst));
	err = crypto_grab_aead(spawn, name, 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct aead_alg *alg = crypto_spawn_aead_alg(spawn);
		err = -EINVAL;
		if (alg->ivsize != child_ivsize || alg->base.cra_blocksize != 1)
			goto err_drop;
		err = -ENAMETOOLONG;
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.cra_name) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_drop;
		if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
			     alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_drop;
		inst->alg.base.cra_flags = alg->base.cra_flags & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_priority = alg->base.cra_priority;
		inst->alg.base.cra_blocksize = 1;
		inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
		inst->alg.base.cra_ctxsize = ctxsize;
		inst->alg.ivsize = 8;
		inst->alg.chunksize = alg->chunksize;
		inst->alg.maxauthsize = alg->maxauthsize;
		crypto_aead_form_set_ops(inst, ops);
		inst->free = crypto_aead_esp_free;
	}
	err = aead_register_instance(tmpl, inst);
	if (err)
		goto err_drop;
	return 0;
err_drop:
	crypto_drop_aead(spawn);
err_free_inst:
	kfree(inst);
	return err;
}

#endif
