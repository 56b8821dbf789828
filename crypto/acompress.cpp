// Compression over scatterlists: the acomp front end, which also serves every synchronous
// compressor (scomp) through per-CPU scratch buffers (scompress.cpp).
#include "internal.h"

#include <ombri/crypto/acompress.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/cryptouser.h>

#include "report.h"

namespace {

// Installed by crypto_acomp_init_tfm only when the algorithm has an exit hook, which is why the
// hook is called here without a null check.
void crypto_acomp_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
	container_of(tfm->__crt_alg, struct acomp_alg, base)->exit(acomp);
}

int crypto_acomp_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
	struct acomp_alg *alg = container_of(tfm->__crt_alg, struct acomp_alg, base);
	// The address of cra_type tells the two kinds apart. Any other type means a synchronous
	// compressor, which is not embedded in an acomp_alg, so alg must not be read on that path; the
	// scomp setup fills in the transform instead.
	if (tfm->__crt_alg->cra_type != &crypto_acomp_front)
		return crypto_init_scomp_ops_async(tfm);
	acomp->compress = alg->compress;
	acomp->decompress = alg->decompress;
	acomp->dst_free = alg->dst_free;
	acomp->reqsize = alg->reqsize;
	if (alg->exit)
		acomp->base.exit = crypto_acomp_exit_tfm;
	// Runs last, so the hook finds the operations and reqsize in place, and nothing it changes is
	// overwritten afterwards.
	if (alg->init)
		return alg->init(acomp);
	return 0;
}

unsigned int crypto_acomp_extsize(struct crypto_alg *alg)
{
	unsigned int extsize = crypto_alg_extsize(alg);
	// Over a synchronous compressor the context holds its transform.
	if (alg->cra_type != &crypto_acomp_front)
		extsize += sizeof(struct crypto_scomp *);
	return extsize;
}

void crypto_acomp_show(struct seq_file *m, struct crypto_alg *alg) { seq_puts(m, "type         : acomp\n"); }

int crypto_acomp_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_type_put(skb, CRYPTOCFGA_REPORT_ACOMP, "acomp");
}

} // namespace

// maskset is the acompress mask, not the full type mask, so a lookup can also match the
// synchronous compressors that crypto_acomp_init_tfm handles.
const struct crypto_type crypto_acomp_front = {
	.extsize = crypto_acomp_extsize,
	.init_tfm = crypto_acomp_init_tfm,
	.show = crypto_acomp_show,
	.report = crypto_acomp_report,
	.type = CRYPTO_ALG_TYPE_ACOMPRESS,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_ACOMPRESS_MASK,
	.tfmsize = offsetof(struct crypto_acomp, base),
};
EXPORT_SYMBOL_GPL(crypto_acomp_front);

struct crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_acomp *)crypto_alloc_tfm(alg_name, &crypto_acomp_front, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_acomp);

struct acomp_req *acomp_request_alloc(struct crypto_acomp *acomp)
{
	struct crypto_tfm *tfm = crypto_acomp_tfm(acomp);
	// One zeroed block holds the request and, right behind it, the context the algorithm asked for
	// through reqsize.
	struct acomp_req *req =
		(struct acomp_req *)kzalloc(sizeof(*req) + crypto_acomp_reqtfm_size(acomp), GFP_KERNEL);
	if (!req)
		return nullptr;
	// Must be set before the scomp helper runs, as the helper is given nothing but the request.
	req->base.tfm = tfm;
	if (tfm->__crt_alg->cra_type != &crypto_acomp_front)
		return crypto_acomp_scomp_alloc_ctx(req);
	return req;
}
EXPORT_SYMBOL_GPL(acomp_request_alloc);

void acomp_request_free(struct acomp_req *req)
{
	struct crypto_acomp *acomp = crypto_acomp_reqtfm(req);
	struct crypto_tfm *tfm = crypto_acomp_tfm(acomp);
	// Mirrors acomp_request_alloc, and has to come before the request's own memory is freed.
	if (tfm->__crt_alg->cra_type != &crypto_acomp_front)
		crypto_acomp_scomp_free_ctx(req);
	// Only output marked as allocated on the caller's behalf is freed here; a destination without
	// the flag stays the caller's.
	if (req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT) {
		acomp->dst_free(req->dst);
		req->dst = nullptr;
	}
	kzfree(req);
}
EXPORT_SYMBOL_GPL(acomp_request_free);

int crypto_register_acomp(struct acomp_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	base->cra_type = &crypto_acomp_front;
	// Old type bits are cleared first, since OR-ing onto them could form a different type. The
	// other flags survive.
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_ACOMPRESS;
	return crypto_register_alg(base);
}
EXPORT_SYMBOL_GPL(crypto_register_acomp);

int crypto_unregister_acomp(struct acomp_alg *alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_acomp);

int crypto_register_acomps(struct acomp_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_acomp, crypto_unregister_acomp);
}
EXPORT_SYMBOL_GPL(crypto_register_acomps);

void crypto_unregister_acomps(struct acomp_alg *algs, int count)
{
	// Goes from last to first, the reverse of the array's order; a count of 0 does nothing.
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_acomp(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_acomps);
