// The asynchronous face of an internal SIMD skcipher ("__cbc-aes-ce" under "cbc(aes)") or
// AEAD: a request runs on the internal algorithm at once where the SIMD unit may be used, and goes
// to "cryptd" otherwise. An atomic caller also queues while cryptd holds requests of the
// same transform, so that it does not overtake them.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/crypto/cryptd.h>
#include <ombri/crypto/internal/simd.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/preempt.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>

struct simd_skcipher_alg {
	const char *ialg_name;
	struct skcipher_alg alg;
};

struct simd_aead_alg {
	const char *ialg_name;
	struct aead_alg alg;
};

namespace {

struct simd_skcipher_ctx {
	struct cryptd_skcipher *cryptd_tfm;
};
static_assert(sizeof(struct simd_skcipher_ctx) == 8);

// Preemption, bottom halves or interrupt work held off: the caller may not sleep.
bool caller_atomic() { return preempt_count() != 0; }

struct simd_skcipher_ctx *ctx_of(struct crypto_skcipher *tfm)
{
	return (struct simd_skcipher_ctx *)crypto_skcipher_ctx(tfm);
}

int simd_skcipher_op_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int key_len)
{
	struct crypto_skcipher *child = &ctx_of(tfm)->cryptd_tfm->base;
	crypto_skcipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(child, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_skcipher_setkey(child, key, key_len);
	crypto_skcipher_set_flags(tfm, crypto_skcipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
	return err;
}

// The caller's request, copied whole into its context and pointed at the path to take.
struct skcipher_request *simd_subrequest(struct skcipher_request *req)
{
	struct simd_skcipher_ctx *ctx = ctx_of(crypto_skcipher_reqtfm(req));
	struct skcipher_request *subreq = (struct skcipher_request *)skcipher_request_ctx(req);
	*subreq = *req;
	struct crypto_skcipher *child;
	if (!crypto_simd_usable() || (caller_atomic() && cryptd_skcipher_queued(ctx->cryptd_tfm)))
		child = &ctx->cryptd_tfm->base;
	else
		child = cryptd_skcipher_child(ctx->cryptd_tfm);
	skcipher_request_set_tfm(subreq, child);
	return subreq;
}

int simd_skcipher_op_encrypt(struct skcipher_request *req) { return crypto_skcipher_encrypt(simd_subrequest(req)); }
int simd_skcipher_op_decrypt(struct skcipher_request *req) { return crypto_skcipher_decrypt(simd_subrequest(req)); }

int simd_skcipher_op_init(struct crypto_skcipher *tfm)
{
	struct skcipher_alg *alg = crypto_skcipher_alg(tfm);
	struct simd_skcipher_alg *salg = container_of(alg, struct simd_skcipher_alg, alg);
	struct cryptd_skcipher *cryptd_tfm = cryptd_alloc_skcipher(salg->ialg_name, CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
	if (IS_ERR(cryptd_tfm))
		return (int)PTR_ERR(cryptd_tfm);
	ctx_of(tfm)->cryptd_tfm = cryptd_tfm;
	unsigned int reqsize = crypto_skcipher_reqsize(cryptd_skcipher_child(cryptd_tfm));
	if (crypto_skcipher_reqsize(&cryptd_tfm->base) > reqsize)
		reqsize = crypto_skcipher_reqsize(&cryptd_tfm->base);
	crypto_skcipher_set_reqsize(tfm, reqsize + (unsigned int)sizeof(struct skcipher_request));
	return 0;
}

void simd_skcipher_op_exit(struct crypto_skcipher *tfm) { cryptd_free_skcipher(ctx_of(tfm)->cryptd_tfm); }

int copy_name(char *dst, const char *src)
{
	return snprintf(dst, CRYPTO_MAX_ALG_NAME, "%s", src) >= CRYPTO_MAX_ALG_NAME ? -ENAMETOOLONG : 0;
}

// "simd-" and the inner driver name, or -ENAMETOOLONG.
int simd_driver_name(char *drvname, const char *basename)
{
	return snprintf(drvname, CRYPTO_MAX_ALG_NAME, "simd-%s", basename) >= CRYPTO_MAX_ALG_NAME ? -ENAMETOOLONG : 0;
}

// ---- AEADs ----

struct simd_aead_ctx {
	struct cryptd_aead *cryptd_tfm;
};
static_assert(sizeof(struct simd_aead_ctx) == 8);

struct simd_aead_ctx *aead_ctx_of(struct crypto_aead *tfm) { return (struct simd_aead_ctx *)crypto_aead_ctx(tfm); }

int simd_aead_op_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int key_len)
{
	struct crypto_aead *child = &aead_ctx_of(tfm)->cryptd_tfm->base;
	crypto_aead_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_aead_set_flags(child, crypto_aead_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_aead_setkey(child, key, key_len);
	crypto_aead_set_flags(tfm, crypto_aead_get_flags(child) & CRYPTO_TFM_RES_MASK);
	return err;
}

int simd_aead_op_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	return crypto_aead_setauthsize(&aead_ctx_of(tfm)->cryptd_tfm->base, authsize);
}

struct aead_request *simd_aead_subrequest(struct aead_request *req)
{
	struct simd_aead_ctx *ctx = aead_ctx_of(crypto_aead_reqtfm(req));
	struct aead_request *subreq = (struct aead_request *)aead_request_ctx(req);
	*subreq = *req;
	struct crypto_aead *child;
	if (!crypto_simd_usable() || (caller_atomic() && cryptd_aead_queued(ctx->cryptd_tfm)))
		child = &ctx->cryptd_tfm->base;
	else
		child = cryptd_aead_child(ctx->cryptd_tfm);
	aead_request_set_tfm(subreq, child);
	return subreq;
}

int simd_aead_op_encrypt(struct aead_request *req) { return crypto_aead_encrypt(simd_aead_subrequest(req)); }
int simd_aead_op_decrypt(struct aead_request *req) { return crypto_aead_decrypt(simd_aead_subrequest(req)); }

int simd_aead_op_init(struct crypto_aead *tfm)
{
	struct simd_aead_alg *salg = container_of(crypto_aead_alg(tfm), struct simd_aead_alg, alg);
	struct cryptd_aead *cryptd_tfm = cryptd_alloc_aead(salg->ialg_name, CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
	if (IS_ERR(cryptd_tfm))
		return (int)PTR_ERR(cryptd_tfm);
	aead_ctx_of(tfm)->cryptd_tfm = cryptd_tfm;
	unsigned int reqsize = crypto_aead_reqsize(cryptd_aead_child(cryptd_tfm));
	if (crypto_aead_reqsize(&cryptd_tfm->base) > reqsize)
		reqsize = crypto_aead_reqsize(&cryptd_tfm->base);
	crypto_aead_set_reqsize(tfm, reqsize + (unsigned int)sizeof(struct aead_request));
	return 0;
}

void simd_aead_op_exit(struct crypto_aead *tfm) { cryptd_free_aead(aead_ctx_of(tfm)->cryptd_tfm); }

} // namespace

struct simd_skcipher_alg *simd_skcipher_create_compat(const char *algname, const char *drvname, const char *basename)
{
	// The inner transform only tells the inner algorithm's properties.
	struct crypto_skcipher *tfm = crypto_alloc_skcipher(basename, CRYPTO_ALG_INTERNAL,
							    CRYPTO_ALG_INTERNAL | CRYPTO_ALG_ASYNC);
	if (IS_ERR(tfm))
		return (struct simd_skcipher_alg *)tfm;
	struct skcipher_alg *ialg = crypto_skcipher_alg(tfm);
	auto *salg = (struct simd_skcipher_alg *)kzalloc(sizeof(struct simd_skcipher_alg), GFP_KERNEL);
	int err = -ENOMEM;
	if (!salg)
		goto out_put_tfm;
	salg->ialg_name = basename;
	{
		struct skcipher_alg *alg = &salg->alg;
		err = copy_name(alg->base.cra_name, algname);
		if (!err)
			err = copy_name(alg->base.cra_driver_name, drvname);
		if (err)
			goto out_free_salg;
		alg->base.cra_flags = CRYPTO_ALG_ASYNC;
		alg->base.cra_priority = ialg->base.cra_priority;
		alg->base.cra_blocksize = ialg->base.cra_blocksize;
		alg->base.cra_alignmask = ialg->base.cra_alignmask;
		alg->base.cra_module = ialg->base.cra_module;
		alg->base.cra_ctxsize = sizeof(struct simd_skcipher_ctx);
		alg->ivsize = ialg->ivsize;
		alg->chunksize = ialg->chunksize;
		alg->min_keysize = ialg->min_keysize;
		alg->max_keysize = ialg->max_keysize;
		alg->init = simd_skcipher_op_init;
		alg->exit = simd_skcipher_op_exit;
		alg->setkey = simd_skcipher_op_setkey;
		alg->encrypt = simd_skcipher_op_encrypt;
		alg->decrypt = simd_skcipher_op_decrypt;
		err = crypto_register_skcipher(alg);
	}
	if (err)
		goto out_free_salg;
	crypto_free_skcipher(tfm);
	return salg;
out_free_salg:
	kfree(salg);
out_put_tfm:
	crypto_free_skcipher(tfm);
	return (struct simd_skcipher_alg *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(simd_skcipher_create_compat);

struct simd_skcipher_alg *simd_skcipher_create(const char *algname, const char *basename)
{
	char drvname[CRYPTO_MAX_ALG_NAME];
	int err = simd_driver_name(drvname, basename);
	if (err)
		return (struct simd_skcipher_alg *)ERR_PTR(err);
	return simd_skcipher_create_compat(algname, drvname, basename);
}
EXPORT_SYMBOL_GPL(simd_skcipher_create);

void simd_skcipher_free(struct simd_skcipher_alg *salg)
{
	crypto_unregister_skcipher(&salg->alg);
	kfree(salg);
}
EXPORT_SYMBOL_GPL(simd_skcipher_free);

int simd_register_skciphers_compat(struct skcipher_alg *algs, int count, struct simd_skcipher_alg **simd_algs)
{
	int err = crypto_register_skciphers(algs, count);
	if (err)
		return err;
	for (int i = 0; i < count; i++) {
		// The table's own promise: every entry is internal and named for it.
		BUG_ON(strncmp(algs[i].base.cra_name, "__", 2) || strncmp(algs[i].base.cra_driver_name, "__", 2));
		struct simd_skcipher_alg *simd = simd_skcipher_create_compat(
			algs[i].base.cra_name + 2, algs[i].base.cra_driver_name + 2, algs[i].base.cra_driver_name);
		if (IS_ERR(simd)) {
			err = (int)PTR_ERR(simd);
			simd_unregister_skciphers(algs, count, simd_algs);
			return err;
		}
		simd_algs[i] = simd;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(simd_register_skciphers_compat);

void simd_unregister_skciphers(struct skcipher_alg *algs, int count, struct simd_skcipher_alg **simd_algs)
{
	crypto_unregister_skciphers(algs, count);
	for (int i = 0; i < count; i++) {
		if (simd_algs[i]) {
			simd_skcipher_free(simd_algs[i]);
			simd_algs[i] = nullptr;
		}
	}
}
EXPORT_SYMBOL_GPL(simd_unregister_skciphers);

struct simd_aead_alg *simd_aead_create_compat(const char *algname, const char *drvname, const char *basename)
{
	// The inner transform only tells the inner algorithm's properties.
	struct crypto_aead *tfm = crypto_alloc_aead(basename, CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL | CRYPTO_ALG_ASYNC);
	if (IS_ERR(tfm))
		return (struct simd_aead_alg *)tfm;
	struct aead_alg *ialg = crypto_aead_alg(tfm);
	auto *salg = (struct simd_aead_alg *)kzalloc(sizeof(struct simd_aead_alg), GFP_KERNEL);
	int err = -ENOMEM;
	if (!salg)
		goto out_put_tfm;
	salg->ialg_name = basename;
	{
		struct aead_alg *alg = &salg->alg;
		err = copy_name(alg->base.cra_name, algname);
		if (!err)
			err = copy_name(alg->base.cra_driver_name, drvname);
		if (err)
			goto out_free_salg;
		alg->base.cra_flags = CRYPTO_ALG_ASYNC;
		alg->base.cra_priority = ialg->base.cra_priority;
		alg->base.cra_blocksize = ialg->base.cra_blocksize;
		alg->base.cra_alignmask = ialg->base.cra_alignmask;
		alg->base.cra_module = ialg->base.cra_module;
		alg->base.cra_ctxsize = sizeof(struct simd_aead_ctx);
		alg->ivsize = ialg->ivsize;
		alg->maxauthsize = ialg->maxauthsize;
		alg->chunksize = ialg->chunksize;
		alg->init = simd_aead_op_init;
		alg->exit = simd_aead_op_exit;
		alg->setkey = simd_aead_op_setkey;
		alg->setauthsize = simd_aead_op_setauthsize;
		alg->encrypt = simd_aead_op_encrypt;
		alg->decrypt = simd_aead_op_decrypt;
		err = crypto_register_aead(alg);
	}
	if (err)
		goto out_free_salg;
	crypto_free_aead(tfm);
	return salg;
out_free_salg:
	kfree(salg);
out_put_tfm:
	crypto_free_aead(tfm);
	return (struct simd_aead_alg *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(simd_aead_create_compat);

struct simd_aead_alg *simd_aead_create(const char *algname, const char *basename)
{
	char drvname[CRYPTO_MAX_ALG_NAME];
	int err = simd_driver_name(drvname, basename);
	if (err)
		return (struct simd_aead_alg *)ERR_PTR(err);
	return simd_aead_create_compat(algname, drvname, basename);
}
EXPORT_SYMBOL_GPL(simd_aead_create);

void simd_aead_free(struct simd_aead_alg *salg)
{
	crypto_unregister_aead(&salg->alg);
	kfree(salg);
}
EXPORT_SYMBOL_GPL(simd_aead_free);

int simd_register_aeads_compat(struct aead_alg *algs, int count, struct simd_aead_alg **simd_algs)
{
	int err = crypto_register_aeads(algs, count);
	if (err)
		return err;
	for (int i = 0; i < count; i++) {
		BUG_ON(strncmp(algs[i].base.cra_name, "__", 2) || strncmp(algs[i].base.cra_driver_name, "__", 2));
		struct simd_aead_alg *simd = simd_aead_create_compat(algs[i].base.cra_name + 2,
								     algs[i].base.cra_driver_name + 2,
								     algs[i].base.cra_driver_name);
		if (IS_ERR(simd)) {
			err = (int)PTR_ERR(simd);
			simd_unregister_aeads(algs, count, simd_algs);
			return err;
		}
		simd_algs[i] = simd;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(simd_register_aeads_compat);

void simd_unregister_aeads(struct aead_alg *algs, int count, struct simd_aead_alg **simd_algs)
{
	crypto_unregister_aeads(algs, count);
	for (int i = 0; i < count; i++) {
		if (simd_algs[i]) {
			simd_aead_free(simd_algs[i]);
			simd_algs[i] = nullptr;
		}
	}
}
EXPORT_SYMBOL_GPL(simd_unregister_aeads);
