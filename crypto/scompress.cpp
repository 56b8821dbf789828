// Synchronous compressors on flat buffers, reached through acomp: a request's data is
// copied through the current CPU's pair of 128 KiB scratch buffers under its spinlock, so
// compression never sleeps. The scratch exists exactly while some scomp transform does.
#include "internal.h"

#include <ombri/cpumask.h>
#include <ombri/crypto/acompress.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/cryptouser.h>

#include "report.h"

namespace {

// Lets compressors that need flat memory serve requests made of scatterlists. Each acomp transform
// owns an inner scomp transform, whose creation and release count the users of the scratch
// buffers: the first user allocates them for every possible CPU and the last one frees them. A
// request is gathered into one scratch buffer, run through the algorithm into the other, and
// scattered to its destination, all under that scratch's lock. The algorithm's working context is
// allocated per request and travels in the request's context as one pointer.
struct scomp_cpu_scratch {
	spinlock_t lock;
	void *src;
	void *dst;
};

DEFINE_PER_CPU(struct scomp_cpu_scratch, scomp_scratch);
// Guards scomp_scratch_count together with the allocating and freeing it triggers, so two first
// users cannot both allocate.
DEFINE_MUTEX(scomp_scratch_lock);

struct crypto_scomp *__crypto_scomp_tfm(struct crypto_tfm *tfm) { return container_of(tfm, struct crypto_scomp, base); }
struct scomp_alg *crypto_scomp_alg(struct crypto_scomp *tfm)
{
	return container_of(tfm->base.__crt_alg, struct scomp_alg, base);
}

// Works on a half-filled set as well, since vfree ignores null. Resetting the pointers matters for
// the next round: if that allocation fails midway, the CPUs it did not reach must not be freed
// again.
void crypto_scomp_free_scratches(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct scomp_cpu_scratch *scratch = per_cpu_ptr(&scomp_scratch, cpu);
		vfree(scratch->src);
		vfree(scratch->dst);
		scratch->src = nullptr;
		scratch->dst = nullptr;
	}
}

int crypto_scomp_alloc_scratches(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct scomp_cpu_scratch *scratch = per_cpu_ptr(&scomp_scratch, cpu);
		spin_lock_init(&scratch->lock);
		// One memory node: every CPU's buffers come from it.
		scratch->src = vmalloc_node(SCOMP_SCRATCH_BYTES, 0);
		if (!scratch->src)
			goto error;
		scratch->dst = vmalloc_node(SCOMP_SCRATCH_BYTES, 0);
		if (!scratch->dst)
			goto error;
	}
	return 0;
error:
	crypto_scomp_free_scratches();
	return -ENOMEM;
}

int crypto_scomp_init_tfm(struct crypto_tfm *tfm)
{
	int ret = 0;
	mutex_lock(&scomp_scratch_lock);
	if (!scomp_scratch_count)
		ret = crypto_scomp_alloc_scratches();
	// Counted only on success, so a failed first user leaves the count at zero and the next one
	// tries again.
	if (!ret)
		scomp_scratch_count++;
	mutex_unlock(&scomp_scratch_lock);
	return ret;
}

void crypto_scomp_release_scratch(void)
{
	mutex_lock(&scomp_scratch_lock);
	// Runs under the same mutex as the first allocation, so a new transform cannot slip in between
	// the count reaching zero and the buffers going.
	if (!--scomp_scratch_count)
		crypto_scomp_free_scratches();
	mutex_unlock(&scomp_scratch_lock);
}

int scomp_acomp_comp_decomp(struct acomp_req *req, bool compress)
{
	struct crypto_acomp *tfm = crypto_acomp_reqtfm(req);
	struct crypto_scomp *scomp = *(struct crypto_scomp **)acomp_tfm_ctx(tfm);
	void **ctx = (void **)acomp_request_ctx(req);
	int ret;

	if (!req->src || !req->slen || req->slen > SCOMP_SCRATCH_BYTES)
		return -EINVAL;
	// A caller that brings its own destination must say how large it is; a zero dlen is accepted
	// only when the destination is to be allocated here.
	if (req->dst && !req->dlen)
		return -EINVAL;
	// Caps the output at the scratch size: a dlen of 200000 becomes 131072, and so does the zero
	// of a caller without a destination.
	if (!req->dlen || req->dlen > SCOMP_SCRATCH_BYTES)
		req->dlen = SCOMP_SCRATCH_BYTES;

	// The task may move to another CPU after this line. That does no harm, because the lock
	// belongs to the buffers and not to the CPU, and the pointer is not fetched again.
	struct scomp_cpu_scratch *scratch = raw_cpu_ptr(&scomp_scratch);
	spin_lock(&scratch->lock);
	scatterwalk_map_and_copy(scratch->src, req->src, 0, req->slen, 0);
	if (compress)
		ret = crypto_scomp_alg(scomp)->compress(scomp, (const u8 *)scratch->src, req->slen, (u8 *)scratch->dst,
							&req->dlen, *ctx);
	else
		ret = crypto_scomp_alg(scomp)->decompress(scomp, (const u8 *)scratch->src, req->slen,
							  (u8 *)scratch->dst, &req->dlen, *ctx);
	if (!ret) {
		if (!req->dst) {
			// Allocated only after the algorithm has run, so the list fits the real output length.
			// The spinlock is held, so the allocation must not sleep.
			req->dst = sgl_alloc_order(req->dlen, 0, false, GFP_ATOMIC, nullptr);
			if (!req->dst) {
				ret = -ENOMEM;
				goto out;
			}
		}
		scatterwalk_map_and_copy(scratch->dst, req->dst, 0, req->dlen, 1);
	}
out:
	spin_unlock(&scratch->lock);
	return ret;
}

int scomp_acomp_compress(struct acomp_req *req) { return scomp_acomp_comp_decomp(req, true); }
int scomp_acomp_decompress(struct acomp_req *req) { return scomp_acomp_comp_decomp(req, false); }

void crypto_exit_scomp_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_scomp **ctx = (struct crypto_scomp **)crypto_tfm_ctx(tfm);
	// The inner transform goes first, and only then is its share of the scratch given up.
	crypto_destroy_tfm(*ctx, &(*ctx)->base);
	crypto_scomp_release_scratch();
}

void crypto_scomp_show(struct seq_file *m, struct crypto_alg *alg) { seq_puts(m, "type         : scomp\n"); }

int crypto_scomp_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_type_put(skb, CRYPTOCFGA_REPORT_COMPRESS, "scomp");
}

void scomp_prepare_alg(struct scomp_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	base->cra_type = &crypto_scomp_front;
	// The old type bits are cleared first, since OR alone would mix them with the new type.
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_SCOMPRESS;
}

} // namespace

// Number of live scomp transforms; read and changed under scomp_scratch_lock.
int scomp_scratch_count;

const struct crypto_type crypto_scomp_front = {
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_scomp_init_tfm,
	.show = crypto_scomp_show,
	.report = crypto_scomp_report,
	.type = CRYPTO_ALG_TYPE_SCOMPRESS,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_scomp, base),
};
EXPORT_SYMBOL_GPL(crypto_scomp_front);

int crypto_init_scomp_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_acomp *crt = __crypto_acomp_tfm(tfm);
	struct crypto_scomp **ctx = (struct crypto_scomp **)crypto_tfm_ctx(tfm);
	// The inner transform needs a module reference of its own, which is given back below if
	// creating it fails.
	if (!crypto_mod_get(calg))
		return -EAGAIN;
	struct crypto_scomp *scomp = (struct crypto_scomp *)crypto_create_tfm(calg, &crypto_scomp_front);
	if (IS_ERR(scomp)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(scomp);
	}
	*ctx = scomp;
	// Set only once the inner transform exists, as the exit handler dereferences it without a
	// check.
	tfm->exit = crypto_exit_scomp_ops_async;
	crt->compress = scomp_acomp_compress;
	crt->decompress = scomp_acomp_decompress;
	crt->dst_free = sgl_free;
	// Room for one pointer per request: the algorithm's context, stored by
	// crypto_acomp_scomp_alloc_ctx.
	crt->reqsize = sizeof(void *);
	return 0;
}

struct acomp_req *crypto_acomp_scomp_alloc_ctx(struct acomp_req *req)
{
	struct crypto_acomp *acomp = crypto_acomp_reqtfm(req);
	struct crypto_scomp *scomp = *(struct crypto_scomp **)acomp_tfm_ctx(acomp);
	void *ctx = crypto_scomp_alg(scomp)->alloc_ctx(scomp);
	if (IS_ERR(ctx)) {
		// On failure the request itself is freed, so the caller must go on with the returned
		// pointer and not with the one it passed in.
		kfree(req);
		return nullptr;
	}
	*(void **)acomp_request_ctx(req) = ctx;
	return req;
}
EXPORT_SYMBOL_GPL(crypto_acomp_scomp_alloc_ctx);

void crypto_acomp_scomp_free_ctx(struct acomp_req *req)
{
	struct crypto_acomp *acomp = crypto_acomp_reqtfm(req);
	struct crypto_scomp *scomp = *(struct crypto_scomp **)acomp_tfm_ctx(acomp);
	void *ctx = *(void **)acomp_request_ctx(req);
	// A request whose context pointer is null has nothing to give back to the algorithm.
	if (ctx)
		crypto_scomp_alg(scomp)->free_ctx(scomp, ctx);
}
EXPORT_SYMBOL_GPL(crypto_acomp_scomp_free_ctx);

int crypto_register_scomp(struct scomp_alg *alg)
{
	scomp_prepare_alg(alg);
	return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_scomp);

int crypto_unregister_scomp(struct scomp_alg *alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_scomp);

int crypto_register_scomps(struct scomp_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_scomp, crypto_unregister_scomp);
}
EXPORT_SYMBOL_GPL(crypto_register_scomps);

void crypto_unregister_scomps(struct scomp_alg *algs, int count)
{
	// Goes from last to first, undoing the registrations in reverse; a count of zero does nothing.
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_scomp(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_scomps);
