// The AEAD front end: key and tag-size rules, the entry points, registration, and the base
// of the IV-generating templates, which wrap an inner AEAD and own a random salt.
#include "internal.h"

#include <ombri/crypto/aead.h>
#include <ombri/crypto/null.h>
#include <ombri/crypto/rng.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "report.h"

namespace {

// Sizes no algorithm may exceed: an eighth of a page.
constexpr unsigned int aead_max_size = PAGE_SIZE / 8;

// Passes the algorithm an aligned copy of the key. The alignmask spare bytes are the most that
// aligning can skip: with a mask of 15 and a buffer ending in 8, the copy starts 8 bytes in and
// keylen bytes still fit. The allocation is atomic, so it cannot sleep but may fail with -ENOMEM.
int setkey_unaligned(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_aead_alignmask(tfm);
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = PTR_ALIGN(buffer, alignmask + 1);
	memcpy(alignbuffer, key, keylen);
	int ret = crypto_aead_alg(tfm)->setkey(tfm, alignbuffer, keylen);
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

// Installed only for algorithms that have an exit hook, so the call needs no null check.
void crypto_aead_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);
	crypto_aead_alg(aead)->exit(aead);
}

int crypto_aead_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);
	struct aead_alg *alg = crypto_aead_alg(aead);
	// A new transform refuses to encrypt or decrypt until crypto_aead_setkey succeeds and clears
	// this flag. It is set before the algorithm's init hook, which therefore has the last word.
	crypto_aead_set_flags(aead, CRYPTO_TFM_NEED_KEY);
	// The longest tag is the default until crypto_aead_setauthsize picks another.
	aead->authsize = alg->maxauthsize;
	if (alg->exit)
		aead->base.exit = crypto_aead_exit_tfm;
	if (alg->init)
		return alg->init(aead);
	return 0;
}

void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct aead_alg *aead = container_of(alg, struct aead_alg, base);
	seq_printf(m, "type         : aead\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : <none>\n");
}

int crypto_aead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct aead_alg *aead = container_of(alg, struct aead_alg, base);
	return crypto_report_aead_put(skb, alg->cra_blocksize, aead->maxauthsize, aead->ivsize);
}

void crypto_aead_free_instance(struct crypto_instance *inst)
{
	struct aead_instance *aead = container_of(inst, struct aead_instance, s.base);
	// An instance without a free hook of its own is released by its template's hook instead.
	if (!aead->free) {
		inst->tmpl->free(inst);
		return;
	}
	aead->free(aead);
}

int aead_prepare_alg(struct aead_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	// With 4096-byte pages the limit is 512 bytes; exactly 512 still passes.
	if (max(max(alg->maxauthsize, alg->ivsize), alg->chunksize) > aead_max_size)
		return -EINVAL;
	// A chunksize of 0 means it was left unset, and the block size stands in.
	if (!alg->chunksize)
		alg->chunksize = base->cra_blocksize;
	base->cra_type = &crypto_aead_front;
	// The old type is cleared before the AEAD type is OR-ed in, so the two cannot mix; other flags
	// are kept.
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_AEAD;
	return 0;
}

// Goes through the public entry point, so the child applies its own alignment handling and tracks
// its own missing-key flag.
int aead_geniv_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(tfm);
	return crypto_aead_setkey(ctx->child, key, keylen);
}

// The child checks the size too and must learn it, since it is the one that handles the tag. A
// refusal here keeps crypto_aead_setauthsize from recording the size on the outer transform.
int aead_geniv_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(tfm);
	return crypto_aead_setauthsize(ctx->child, authsize);
}

} // namespace

// maskset covers the whole type field, so lookups through this front end match AEADs only.
const struct crypto_type crypto_aead_front = {
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_aead_init_tfm,
	.show = crypto_aead_show,
	.report = crypto_aead_report,
	.free = crypto_aead_free_instance,
	.type = CRYPTO_ALG_TYPE_AEAD,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_aead, base),
};
EXPORT_SYMBOL_GPL(crypto_aead_front);

int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_aead_alignmask(tfm);
	int err;
	// Nonzero low bits mean a misaligned key: with a mask of 3, an address ending in 2 takes the
	// copying path and one ending in 4 goes straight through.
	if ((unsigned long)key & alignmask)
		err = setkey_unaligned(tfm, key, keylen);
	else
		err = crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
	// A failed change of key also bars a transform that worked before, because the algorithm may
	// have replaced part of the old key.
	if (unlikely(err)) {
		crypto_aead_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
		return err;
	}
	crypto_aead_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_aead_setkey);

int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	unsigned int max = crypto_aead_maxauthsize(tfm);
	// With a maximum of 16, sizes 1 to 16 pass while 0 and 17 are refused. Zero is accepted only
	// by an algorithm whose maximum is itself 0.
	if (authsize > max || (!authsize && max))
		return -EINVAL;
	// The hook is optional and may refuse sizes within the range. The new size is stored only
	// after it agrees, so a refusal leaves the previous authsize in force.
	if (crypto_aead_alg(tfm)->setauthsize) {
		int err = crypto_aead_alg(tfm)->setauthsize(tfm, authsize);
		if (err)
			return err;
	}
	tfm->authsize = authsize;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_aead_setauthsize);

int crypto_aead_encrypt(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	// Stops the request before the algorithm sees it when no key is set or the last setkey failed.
	if (crypto_aead_get_flags(aead) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return crypto_aead_alg(aead)->encrypt(req);
}
EXPORT_SYMBOL_GPL(crypto_aead_encrypt);

int crypto_aead_decrypt(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	if (crypto_aead_get_flags(aead) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	// Shorter than its own tag: no message at all.
	if (req->cryptlen < crypto_aead_authsize(aead))
		return -EINVAL;
	return crypto_aead_alg(aead)->decrypt(req);
}
EXPORT_SYMBOL_GPL(crypto_aead_decrypt);

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_aead *)crypto_alloc_tfm(alg_name, &crypto_aead_front, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_aead);

int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
	// Has to be set before the grab, so that the name is looked up by the AEAD front end's rules.
	spawn->base.frontend = &crypto_aead_front;
	return crypto_grab_spawn(&spawn->base, name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_grab_aead);

int crypto_register_aead(struct aead_alg *alg)
{
	// Sets the type and default chunksize and checks the limits first; an algorithm over them is
	// never registered.
	int err = aead_prepare_alg(alg);
	return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_aead);

void crypto_unregister_aead(struct aead_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_aead);

int crypto_register_aeads(struct aead_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_aead, crypto_unregister_aead);
}
EXPORT_SYMBOL_GPL(crypto_register_aeads);

void crypto_unregister_aeads(struct aead_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_aead(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_aeads);

// On failure the instance still belongs to the caller, who must drop its spawn and free it, as
// crypto_aead_esp_create does.
int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst)
{
	int err = aead_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL_GPL(aead_register_instance);

// Builds an unregistered instance around the inner AEAD named in tb[1]. The result is an instance
// or an error pointer, never null. The encrypt, decrypt, init, exit and free hooks are left unset,
// so the calling template must supply what it needs before registering.
struct aead_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb, u32 type, u32 mask)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (struct aead_instance *)algt;
	// Refuses when a type bit the requester's mask selects differs from the AEAD type.
	if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & algt->mask)
		return (struct aead_instance *)ERR_PTR(-EINVAL);
	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (struct aead_instance *)name;

	struct aead_instance *inst =
		(struct aead_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_aead_spawn), GFP_KERNEL);
	if (!inst)
		return (struct aead_instance *)ERR_PTR(-ENOMEM);
	// The spawn occupies the space allocated behind the instance; aead_geniv_free and
	// aead_init_geniv find it there again.
	struct crypto_aead_spawn *spawn = (struct crypto_aead_spawn *)aead_instance_ctx(inst);

	// A caller that wants a synchronous algorithm gets one over a synchronous inner one.
	mask |= crypto_requires_sync(algt->type, algt->mask);
	crypto_set_spawn(&spawn->base, &inst->s.base);
	int err = crypto_grab_aead(spawn, name, type, mask);
	if (err)
		goto err_free_inst;

	{
		struct aead_alg *alg = crypto_spawn_aead_alg(spawn);
		unsigned int ivsize = alg->ivsize, maxauthsize = alg->maxauthsize;
		// Room for a 64-bit sequence number.
		err = -EINVAL;
		if (ivsize < sizeof(u64))
			goto err_drop_alg;
		// Set ahead of both snprintf calls, either of which may find its name too long for the
		// buffer.
		err = -ENAMETOOLONG;
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.cra_name) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_drop_alg;
		if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
			     alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_drop_alg;
		// The wrapper is asynchronous exactly when the inner algorithm is; other inner flags are
		// not inherited.
		inst->alg.base.cra_flags = alg->base.cra_flags & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_priority = alg->base.cra_priority;
		inst->alg.base.cra_blocksize = alg->base.cra_blocksize;
		inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
		inst->alg.base.cra_ctxsize = sizeof(struct aead_geniv_ctx);
		inst->alg.setkey = aead_geniv_setkey;
		inst->alg.setauthsize = aead_geniv_setauthsize;
		// The wrapper takes an IV as long as the child's, and aead_init_geniv draws a salt of that
		// same length.
		inst->alg.ivsize = ivsize;
		inst->alg.maxauthsize = maxauthsize;
	}
	return inst;

err_drop_alg:
	// Once the inner algorithm is grabbed, an error must drop it before the instance holding the
	// spawn is freed.
	crypto_drop_aead(spawn);
err_free_inst:
	kfree(inst);
	return (struct aead_instance *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(aead_geniv_alloc);

// Undoes aead_geniv_alloc. The spawn lives inside the instance's memory, so it is dropped first.
void aead_geniv_free(struct aead_instance *inst)
{
	crypto_drop_aead((struct crypto_aead_spawn *)aead_instance_ctx(inst));
	kfree(inst);
}
EXPORT_SYMBOL_GPL(aead_geniv_free);

// Readies one transform: its lock, random salt, null cipher and child. A template with its own
// init must call this before using any of them.
int aead_init_geniv(struct crypto_aead *aead)
{
	struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(aead);
	struct aead_instance *inst = aead_alg_instance(aead);
	spin_lock_init(&ctx->lock);

	int err = crypto_get_default_rng();
	if (err)
		return err;
	// Fills ivsize bytes, so the context needs that much room at salt. The default generator is
	// held just for this draw and released whether or not it succeeds.
	err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_aead_ivsize(aead));
	crypto_put_default_rng();
	if (err)
		return err;

	ctx->sknull = crypto_get_default_null_skcipher();
	if (IS_ERR(ctx->sknull))
		return (int)PTR_ERR(ctx->sknull);

	struct crypto_aead *child = crypto_spawn_aead((struct crypto_aead_spawn *)aead_instance_ctx(inst));
	if (IS_ERR(child)) {
		// The null cipher is the one reference still held here, as the generator has already been
		// released.
		crypto_put_default_null_skcipher();
		return (int)PTR_ERR(child);
	}
	ctx->child = child;
	// The templates pass a child request in their own request context.
	crypto_aead_set_reqsize(aead, crypto_aead_reqsize(child) + sizeof(struct aead_request));
	return 0;
}
EXPORT_SYMBOL_GPL(aead_init_geniv);

// Copies associated data and text from src to dst by "encrypting" with the null cipher, which
// leaves data unchanged. A template can then work in place on dst.
int aead_geniv_copy_to_dst(struct aead_request *req)
{
	struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
	// The request can live on the stack because a synchronous cipher is done with it on return;
	// for the same reason no completion callback is set.
	SYNC_SKCIPHER_REQUEST_ON_STACK(nreq, ctx->sknull);
	skcipher_request_set_sync_tfm(nreq, ctx->sknull);
	skcipher_request_set_callback(nreq, aead_request_flags(req), nullptr, nullptr);
	skcipher_request_set_crypt(nreq, req->src, req->dst, req->assoclen + req->cryptlen, nullptr);
	return crypto_skcipher_encrypt(nreq);
}
EXPORT_SYMBOL_GPL(aead_geniv_copy_to_dst);

// Releases what aead_init_geniv acquired and kept: the child and the reference on the null cipher.
void aead_exit_geniv(struct crypto_aead *tfm)
{
	struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(tfm);
	crypto_free_aead(ctx->child);
	crypto_put_default_null_skcipher();
}
EXPORT_SYMBOL_GPL(aead_exit_geniv);
