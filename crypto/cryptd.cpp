// "cryptd": turns a synchronous skcipher into an asynchronous one whose requests run later
// on the "cryptd" workqueue, one per run of the submitting CPU's work item. The per-CPU
// queues are touched only with bottom halves off on their own CPU, which serialises the
// submitters of that CPU with its worker without a lock. A transform made by the exported
// allocation call counts its queued requests, so that freeing it while they wait leaves it
// to the last completion.
#include "internal.h"

#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/crypto/cryptd.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/module.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/refcount.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sprintf.h>
#include <ombri/workqueue.h>

#define MODULE_PARAM_PREFIX "cryptd."
#include <ombri/moduleparam.h>

unsigned int cryptd_max_cpu_qlen = 1000;
module_param(cryptd_max_cpu_qlen, uint, 0);

namespace {

struct cryptd_cpu_queue {
	struct crypto_queue queue;
	struct work_struct work;
};

struct cryptd_queue {
	struct cryptd_cpu_queue __percpu *cpu_queue;
};

struct cryptd_instance_ctx {
	struct crypto_skcipher_spawn spawn;
	struct cryptd_queue *queue;
};

struct cryptd_skcipher_ctx {
	refcount_t refcnt;
	struct crypto_skcipher *child;
};
static_assert(sizeof(struct cryptd_skcipher_ctx) == 16);

struct cryptd_skcipher_request_ctx {
	crypto_completion_t complete;
};

struct workqueue_struct *cryptd_wq;
struct cryptd_queue queue;
struct crypto_template cryptd_tmpl;

void cryptd_queue_worker(struct work_struct *work);

int cryptd_init_queue(struct cryptd_queue *q, unsigned int max_cpu_qlen)
{
	q->cpu_queue = alloc_percpu(struct cryptd_cpu_queue);
	if (!q->cpu_queue)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct cryptd_cpu_queue *cq = per_cpu_ptr(q->cpu_queue, cpu);
		crypto_init_queue(&cq->queue, max_cpu_qlen);
		INIT_WORK(&cq->work, cryptd_queue_worker);
	}
	pr_info("cryptd: max_cpu_qlen set to %d\n", max_cpu_qlen);
	return 0;
}

void cryptd_fini_queue(struct cryptd_queue *q)
{
	int cpu;
	for_each_possible_cpu(cpu)
		BUG_ON(per_cpu_ptr(q->cpu_queue, cpu)->queue.qlen);
	free_percpu(q->cpu_queue);
}

int cryptd_enqueue_request(struct cryptd_queue *q, struct crypto_async_request *request)
{
	local_bh_disable();
	const int cpu = smp_processor_id();
	struct cryptd_cpu_queue *cq = this_cpu_ptr(q->cpu_queue);
	int err = crypto_enqueue_request(&cq->queue, request);
	refcount_t *refcnt = &((struct cryptd_skcipher_ctx *)crypto_tfm_ctx(request->tfm))->refcnt;
	if (err != -ENOSPC) {
		queue_work_on(cpu, cryptd_wq, &cq->work);
		if (refcount_read(refcnt))
			refcount_inc(refcnt);
	}
	local_bh_enable();
	return err;
}

// One request per run; the item queues itself again while requests remain, so that other
// work of the CPU is not held off behind a long queue.
void cryptd_queue_worker(struct work_struct *work)
{
	struct cryptd_cpu_queue *cq = container_of(work, struct cryptd_cpu_queue, work);
	local_bh_disable();
	struct crypto_async_request *backlog = crypto_get_backlog(&cq->queue);
	struct crypto_async_request *req = crypto_dequeue_request(&cq->queue);
	local_bh_enable();
	if (!req)
		return;
	if (backlog)
		backlog->complete(backlog, -EINPROGRESS);
	req->complete(req, 0);
	if (cq->queue.qlen)
		queue_work(cryptd_wq, &cq->work);
}

struct cryptd_queue *cryptd_get_queue(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	return ((struct cryptd_instance_ctx *)crypto_instance_ctx(inst))->queue;
}

struct skcipher_request *skcipher_of(struct crypto_async_request *base)
{
	return container_of(base, struct skcipher_request, base);
}

int cryptd_skcipher_setkey(struct crypto_skcipher *parent, const u8 *key, unsigned int keylen)
{
	struct cryptd_skcipher_ctx *ctx = (struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(parent);
	struct crypto_skcipher *child = ctx->child;
	crypto_skcipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(child, crypto_skcipher_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_skcipher_setkey(child, key, keylen);
	crypto_skcipher_set_flags(parent, crypto_skcipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
	return err;
}

// The caller's completion, with bottom halves off; then the request's reference goes.
void cryptd_skcipher_complete(struct skcipher_request *req, int err)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct cryptd_skcipher_ctx *ctx = (struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(tfm);
	struct cryptd_skcipher_request_ctx *rctx = (struct cryptd_skcipher_request_ctx *)skcipher_request_ctx(req);
	const unsigned int refcnt = refcount_read(&ctx->refcnt);
	local_bh_disable();
	rctx->complete(&req->base, err);
	local_bh_enable();
	if (err != -EINPROGRESS && refcnt && refcount_dec_and_test(&ctx->refcnt))
		crypto_free_skcipher(tfm);
}

void cryptd_skcipher_run(struct crypto_async_request *base, int err, bool enc)
{
	struct skcipher_request *req = skcipher_of(base);
	struct cryptd_skcipher_request_ctx *rctx = (struct cryptd_skcipher_request_ctx *)skcipher_request_ctx(req);
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct cryptd_skcipher_ctx *ctx = (struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(tfm);
	if (err != -EINPROGRESS) {
		struct crypto_skcipher *child = ctx->child;
		SYNC_SKCIPHER_REQUEST_ON_STACK(subreq, child);
		skcipher_request_set_tfm(subreq, child);
		skcipher_request_set_callback(subreq, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
		skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, req->iv);
		err = enc ? crypto_skcipher_encrypt(subreq) : crypto_skcipher_decrypt(subreq);
		memzero_explicit(subreq, sizeof(struct skcipher_request) + crypto_skcipher_reqsize(child));
		req->base.complete = rctx->complete;
	}
	cryptd_skcipher_complete(req, err);
}

void cryptd_skcipher_encrypt(struct crypto_async_request *base, int err) { cryptd_skcipher_run(base, err, true); }
void cryptd_skcipher_decrypt(struct crypto_async_request *base, int err) { cryptd_skcipher_run(base, err, false); }

int cryptd_skcipher_enqueue(struct skcipher_request *req, crypto_completion_t compl_)
{
	struct cryptd_skcipher_request_ctx *rctx = (struct cryptd_skcipher_request_ctx *)skcipher_request_ctx(req);
	struct cryptd_queue *q = cryptd_get_queue(crypto_skcipher_tfm(crypto_skcipher_reqtfm(req)));
	rctx->complete = req->base.complete;
	req->base.complete = compl_;
	return cryptd_enqueue_request(q, &req->base);
}

int cryptd_skcipher_encrypt_enqueue(struct skcipher_request *req)
{
	return cryptd_skcipher_enqueue(req, cryptd_skcipher_encrypt);
}

int cryptd_skcipher_decrypt_enqueue(struct skcipher_request *req)
{
	return cryptd_skcipher_enqueue(req, cryptd_skcipher_decrypt);
}

int cryptd_skcipher_init_tfm(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	struct cryptd_instance_ctx *ictx = (struct cryptd_instance_ctx *)skcipher_instance_ctx(inst);
	struct cryptd_skcipher_ctx *ctx = (struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *cipher = crypto_spawn_skcipher(&ictx->spawn);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	// The child runs on a request on the worker's stack.
	if (crypto_skcipher_reqsize(cipher) > MAX_SYNC_SKCIPHER_REQSIZE) {
		crypto_free_skcipher(cipher);
		return -EINVAL;
	}
	ctx->child = cipher;
	crypto_skcipher_set_reqsize(tfm, sizeof(struct cryptd_skcipher_request_ctx));
	return 0;
}

void cryptd_skcipher_exit_tfm(struct crypto_skcipher *tfm)
{
	crypto_free_skcipher(((struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(tfm))->child);
}

void cryptd_skcipher_free(struct skcipher_instance *inst)
{
	crypto_drop_skcipher(&((struct cryptd_instance_ctx *)skcipher_instance_ctx(inst))->spawn);
	kfree(inst);
}

// The names and the fields every cryptd instance takes from its child.
int cryptd_init_instance(struct crypto_instance *inst, struct crypto_alg *alg)
{
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "cryptd(%s)", alg->cra_driver_name) >=
	    CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
	inst->alg.cra_priority = alg->cra_priority + 50;
	inst->alg.cra_blocksize = alg->cra_blocksize;
	inst->alg.cra_alignmask = alg->cra_alignmask;
	return 0;
}

int cryptd_create_skcipher(struct crypto_template *tmpl, struct rtattr **tb, struct crypto_attr_type *algt,
			   struct cryptd_queue *q)
{
	const u32 type = algt->type & CRYPTO_ALG_INTERNAL;
	const u32 mask = (algt->mask & CRYPTO_ALG_INTERNAL) | CRYPTO_ALG_ASYNC;
	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	auto *inst = (struct skcipher_instance *)kzalloc(sizeof(struct skcipher_instance) +
							 sizeof(struct cryptd_instance_ctx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	struct cryptd_instance_ctx *ctx = (struct cryptd_instance_ctx *)skcipher_instance_ctx(inst);
	ctx->queue = q;
	crypto_set_spawn(&ctx->spawn.base, &inst->s.base);
	int err = crypto_grab_skcipher(&ctx->spawn, name, type, mask);
	if (err)
		goto err_free_inst;
	{
		struct skcipher_alg *alg = crypto_spawn_skcipher_alg(&ctx->spawn);
		err = cryptd_init_instance(&inst->s.base, &alg->base);
		if (err)
			goto err_drop_skcipher;
		inst->alg.base.cra_flags = CRYPTO_ALG_ASYNC | (alg->base.cra_flags & CRYPTO_ALG_INTERNAL);
		inst->alg.ivsize = alg->ivsize;
		inst->alg.chunksize = alg->chunksize;
		inst->alg.min_keysize = alg->min_keysize;
		inst->alg.max_keysize = alg->max_keysize;
		inst->alg.base.cra_ctxsize = sizeof(struct cryptd_skcipher_ctx);
		inst->alg.init = cryptd_skcipher_init_tfm;
		inst->alg.exit = cryptd_skcipher_exit_tfm;
		inst->alg.setkey = cryptd_skcipher_setkey;
		inst->alg.encrypt = cryptd_skcipher_encrypt_enqueue;
		inst->alg.decrypt = cryptd_skcipher_decrypt_enqueue;
		inst->free = cryptd_skcipher_free;
	}
	err = skcipher_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_drop_skcipher:
	crypto_drop_skcipher(&ctx->spawn);
err_free_inst:
	kfree(inst);
	return err;
}

int cryptd_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	switch (algt->type & algt->mask & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_BLKCIPHER:
		return cryptd_create_skcipher(tmpl, tb, algt, &queue);
	}
	// Hashes and AEADs are not wrapped yet.
	return -EINVAL;
}

} // namespace

struct cryptd_skcipher *cryptd_alloc_skcipher(const char *alg_name, u32 type, u32 mask)
{
	char cryptd_alg_name[CRYPTO_MAX_ALG_NAME];
	if (snprintf(cryptd_alg_name, CRYPTO_MAX_ALG_NAME, "cryptd(%s)", alg_name) >= CRYPTO_MAX_ALG_NAME)
		return (struct cryptd_skcipher *)ERR_PTR(-EINVAL);
	struct crypto_skcipher *tfm = crypto_alloc_skcipher(cryptd_alg_name, type, mask);
	if (IS_ERR(tfm))
		return (struct cryptd_skcipher *)tfm;
	if (crypto_skcipher_tfm(tfm)->__crt_alg->cra_module != cryptd_tmpl.module) {
		crypto_free_skcipher(tfm);
		return (struct cryptd_skcipher *)ERR_PTR(-EINVAL);
	}
	refcount_set(&((struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(tfm))->refcnt, 1);
	return container_of(tfm, struct cryptd_skcipher, base);
}
EXPORT_SYMBOL_GPL(cryptd_alloc_skcipher);

struct crypto_skcipher *cryptd_skcipher_child(struct cryptd_skcipher *tfm)
{
	return ((struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(&tfm->base))->child;
}
EXPORT_SYMBOL_GPL(cryptd_skcipher_child);

bool cryptd_skcipher_queued(struct cryptd_skcipher *tfm)
{
	return refcount_read(&((struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(&tfm->base))->refcnt) - 1;
}
EXPORT_SYMBOL_GPL(cryptd_skcipher_queued);

void cryptd_free_skcipher(struct cryptd_skcipher *tfm)
{
	struct cryptd_skcipher_ctx *ctx = (struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(&tfm->base);
	if (refcount_dec_and_test(&ctx->refcnt))
		crypto_free_skcipher(&tfm->base);
}
EXPORT_SYMBOL_GPL(cryptd_free_skcipher);

int cryptd_init(void)
{
	cryptd_wq = alloc_workqueue("cryptd", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
	if (!cryptd_wq)
		return -ENOMEM;
	int err = cryptd_init_queue(&queue, cryptd_max_cpu_qlen);
	if (err)
		goto err_destroy_wq;
	cryptd_tmpl = {};
	crypto_copy_name(cryptd_tmpl.name, "cryptd");
	cryptd_tmpl.create = cryptd_create;
	err = crypto_register_template(&cryptd_tmpl);
	if (err)
		goto err_fini_queue;
	return 0;
err_fini_queue:
	cryptd_fini_queue(&queue);
err_destroy_wq:
	destroy_workqueue(cryptd_wq);
	return err;
}
