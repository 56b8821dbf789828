// "cryptd": turns a synchronous skcipher, hash or AEAD into an asynchronous one whose
// requests run later on the "cryptd" workqueue, one per run of the submitting CPU's work
// item. The per-CPU queues are touched only with interrupts off on their own CPU, which
// serialises the submitters of that CPU (tasks, softirqs and the hard interrupts the SIMD
// wrappers defer from) with its worker without a lock. A transform made by the exported
// allocation call counts its queued requests, so that freeing it while they wait leaves it
// to the last completion.
#include "internal.h"

#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/crypto/aead.h>
#include <ombri/crypto/cryptd.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/irqflags.h>
#include <ombri/module.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/refcount.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sprintf.h>
#include <ombri/workqueue.h>

// Defers crypto work from the submitting context to a workqueue. An enqueue function saves the
// caller's completion in the request's context, puts a worker function in its place and adds the
// request to the current CPU's queue; the worker later calls that function, which runs the
// synchronous child, restores the completion and calls it. The create functions build a wrapping
// instance around a child algorithm, and its transforms own a child transform. The exported calls
// hand out counted transforms and give access to the child. cryptd_init must have set up the
// workqueue and the queues before a request can be submitted.
#define MODULE_PARAM_PREFIX "cryptd."
#include <ombri/moduleparam.h>

// The limit applies per CPU, not to the system as a whole. It is read once, in cryptd_init, and
// the permission value 0 keeps the parameter out of sysfs.
unsigned int cryptd_max_cpu_qlen = 1000;
module_param(cryptd_max_cpu_qlen, uint, 0);

namespace {

struct cryptd_cpu_queue {
	struct crypto_queue queue;
	// Embedded beside its queue so that the worker can get from the work item back to the queue
	// with container_of.
	struct work_struct work;
};

struct cryptd_queue {
	struct cryptd_cpu_queue __percpu *cpu_queue;
};

struct cryptd_instance_ctx {
	struct crypto_skcipher_spawn spawn;
	struct cryptd_queue *queue;
};

struct cryptd_hash_instance_ctx {
	struct crypto_shash_spawn spawn;
	struct cryptd_queue *queue;
};

struct cryptd_aead_instance_ctx {
	struct crypto_aead_spawn spawn;
	struct cryptd_queue *queue;
};

struct cryptd_skcipher_ctx {
	// Zero for a transform that cryptd_alloc did not make, which is then not counted. Otherwise it
	// is one for the handle plus one for each accepted request that has not completed.
	refcount_t refcnt;
	struct crypto_skcipher *child;
};
static_assert(sizeof(struct cryptd_skcipher_ctx) == 16);

struct cryptd_skcipher_request_ctx {
	// The caller's own completion, kept here while base.complete points at the worker function.
	crypto_completion_t complete;
};

struct cryptd_hash_ctx {
	refcount_t refcnt;
	struct crypto_shash *child;
};

// The child's descriptor follows the saved completion.
struct cryptd_hash_request_ctx {
	crypto_completion_t complete;
	struct shash_desc desc;
};

struct cryptd_aead_ctx {
	refcount_t refcnt;
	struct crypto_aead *child;
};

// The child runs on the caller's request, over this context.
struct cryptd_aead_request_ctx {
	crypto_completion_t complete;
};

// Every cryptd context begins with the count the submission path takes.
static_assert(offsetof(struct cryptd_skcipher_ctx, refcnt) == 0 && offsetof(struct cryptd_hash_ctx, refcnt) == 0 &&
	      offsetof(struct cryptd_aead_ctx, refcnt) == 0);
static_assert(sizeof(struct cryptd_hash_ctx) == 16 && sizeof(struct cryptd_aead_ctx) == 16);

struct workqueue_struct *cryptd_wq;
struct cryptd_queue queue;
struct crypto_template cryptd_tmpl;

void cryptd_queue_worker(struct work_struct *work);

int cryptd_init_queue(struct cryptd_queue *q, unsigned int max_cpu_qlen)
{
	q->cpu_queue = alloc_percpu(struct cryptd_cpu_queue);
	if (!q->cpu_queue)
		return -ENOMEM;
	// Possible CPUs rather than online ones, so a CPU that comes up later finds its queue ready.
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
	// A request still queued here would lose its completion, so a queue that is not empty stops
	// the kernel instead of being freed.
	int cpu;
	for_each_possible_cpu(cpu)
		BUG_ON(per_cpu_ptr(q->cpu_queue, cpu)->queue.qlen);
	free_percpu(q->cpu_queue);
}

// The count every cryptd context begins with.
refcount_t *cryptd_refcnt(struct crypto_tfm *tfm) { return (refcount_t *)crypto_tfm_ctx(tfm); }

// Adds a request to this CPU's queue and returns the queue's verdict, which the enqueue functions
// pass on to the submitter. With -ENOSPC the request was not taken: no work is queued and no
// reference is counted, since no completion will follow.
int cryptd_enqueue_request(struct cryptd_queue *q, struct crypto_async_request *request)
{
	unsigned long flags;
	// The caller may already have interrupts off, so their state is saved and restored rather than
	// simply turned on again.
	local_irq_save(flags);
	const int cpu = smp_processor_id();
	struct cryptd_cpu_queue *cq = this_cpu_ptr(q->cpu_queue);
	int err = crypto_enqueue_request(&cq->queue, request);
	refcount_t *refcnt = cryptd_refcnt(request->tfm);
	if (err != -ENOSPC) {
		// The work goes to the CPU whose queue was just filled. Interrupts stay off until the
		// reference below is taken, so the worker on this CPU cannot finish the request first and
		// drop a reference that was not yet counted.
		queue_work_on(cpu, cryptd_wq, &cq->work);
		if (refcount_read(refcnt))
			refcount_inc(refcnt);
	}
	local_irq_restore(flags);
	return err;
}

// One request per run; the item queues itself again while requests remain, so that other
// work of the CPU is not held off behind a long queue.
void cryptd_queue_worker(struct work_struct *work)
{
	struct cryptd_cpu_queue *cq = container_of(work, struct cryptd_cpu_queue, work);
	local_irq_disable();
	// The backlog entry has to be fetched before the dequeue, because the dequeue moves the
	// backlog position on.
	struct crypto_async_request *backlog = crypto_get_backlog(&cq->queue);
	struct crypto_async_request *req = crypto_dequeue_request(&cq->queue);
	local_irq_enable();
	if (!req)
		return;
	// Tells the submitter of a backlogged request that it has now been accepted into the queue.
	// This calls the same worker function as a real run, and -EINPROGRESS is what makes that
	// function skip the crypto.
	if (backlog)
		backlog->complete(backlog, -EINPROGRESS);
	// Here complete is still the worker function installed at enqueue, so this call does the
	// actual work; 0 stands for a normal run.
	req->complete(req, 0);
	// A request that arrives after this test is not stranded, since its submitter queues the work
	// item itself.
	if (cq->queue.qlen)
		queue_work(cryptd_wq, &cq->work);
}

// The queue pointer comes after the spawn, and every spawn type is one crypto_spawn.
static_assert(offsetof(struct cryptd_instance_ctx, queue) == offsetof(struct cryptd_hash_instance_ctx, queue) &&
	      offsetof(struct cryptd_instance_ctx, queue) == offsetof(struct cryptd_aead_instance_ctx, queue));

// Reads the queue through the skcipher layout whatever the family of the transform; the assertion
// above is what permits the cast.
struct cryptd_queue *cryptd_get_queue(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	return ((struct cryptd_instance_ctx *)crypto_instance_ctx(inst))->queue;
}

// The caller's completion with bottom halves off; then, unless this was a backlog notice,
// the request's reference goes, and with the last one the transform.
template <typename Free>
void cryptd_complete(struct crypto_async_request *base, crypto_completion_t complete, refcount_t *refcnt, int err,
		     Free free_tfm)
{
	// Read before the callback because an uncounted transform may be freed by its owner once the
	// completion has run. With held at zero, the count is not touched again afterwards. A counted
	// transform stays alive through the reference of this request.
	const unsigned int held = refcount_read(refcnt);
	local_bh_disable();
	complete(base, err);
	local_bh_enable();
	// A backlog notice keeps its reference, as the same request will come back for its real run.
	// If the handle was already freed, the last completion brings the count from 1 to 0 and frees
	// the transform.
	if (err != -EINPROGRESS && held && refcount_dec_and_test(refcnt))
		free_tfm();
}

struct skcipher_request *skcipher_of(struct crypto_async_request *base)
{
	return container_of(base, struct skcipher_request, base);
}

int cryptd_skcipher_setkey(struct crypto_skcipher *parent, const u8 *key, unsigned int keylen)
{
	struct cryptd_skcipher_ctx *ctx = (struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(parent);
	struct crypto_skcipher *child = ctx->child;
	// Request flags travel down to the child before the key is set, and result flags travel back
	// up afterwards, so the caller can look for the reason of a failure on the transform it knows.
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
	// The lambda captures the transform by value, because the caller's completion may release the
	// request before the transform is freed.
	cryptd_complete(&req->base, rctx->complete, &ctx->refcnt, err, [tfm] { crypto_free_skcipher(tfm); });
}

// Runs one request through the child, or, when err is -EINPROGRESS, just passes the notice on. In
// the second case base.complete is left alone, since the worker still has to find this function
// there for the real run.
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
		// The worker runs in process context, so the child may sleep even if the original
		// submitter could not. No callback is needed, because the child is synchronous and its
		// result is the return value.
		skcipher_request_set_callback(subreq, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
		skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, req->iv);
		err = enc ? crypto_skcipher_encrypt(subreq) : crypto_skcipher_decrypt(subreq);
		// The subrequest may hold cipher state derived from the key or data, so the request and
		// the child's context behind it are both wiped before the stack frame is reused.
		memzero_explicit(subreq, sizeof(struct skcipher_request) + crypto_skcipher_reqsize(child));
		req->base.complete = rctx->complete;
	}
	cryptd_skcipher_complete(req, err);
}

void cryptd_skcipher_encrypt(struct crypto_async_request *base, int err) { cryptd_skcipher_run(base, err, true); }
void cryptd_skcipher_decrypt(struct crypto_async_request *base, int err) { cryptd_skcipher_run(base, err, false); }

// Swaps the completions. The saved one must be written before base.complete is overwritten, and
// both before the request enters the queue, where the worker may pick it up.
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
		// The child is not stored in the context yet, so it has to be released here.
		crypto_free_skcipher(cipher);
		return -EINVAL;
	}
	ctx->child = cipher;
	// Room for the saved completion is enough, since the child's request lives on the worker's
	// stack and not in the caller's request.
	crypto_skcipher_set_reqsize(tfm, sizeof(struct cryptd_skcipher_request_ctx));
	return 0;
}

void cryptd_skcipher_exit_tfm(struct crypto_skcipher *tfm)
{
	crypto_free_skcipher(((struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(tfm))->child);
}

void cryptd_skcipher_free(struct skcipher_instance *inst)
{
	// The spawn sits inside the allocation of the instance, so it is dropped before the memory is
	// freed.
	crypto_drop_skcipher(&((struct cryptd_instance_ctx *)skcipher_instance_ctx(inst))->spawn);
	kfree(inst);
}

// The names and the fields every cryptd instance takes from its child.
int cryptd_init_instance(struct crypto_instance *inst, struct crypto_alg *alg)
{
	// snprintf returns the length it wanted, so a result equal to the buffer size already means
	// truncation. The wrapper adds eight characters, and the child's driver name must therefore be
	// at least nine shorter than the buffer.
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "cryptd(%s)", alg->cra_driver_name) >=
	    CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
	// The instance carries the child's cra_name, so the raised priority lets it win a lookup by
	// that name: over a child of priority 100 it gets 150.
	inst->alg.cra_priority = alg->cra_priority + 50;
	inst->alg.cra_blocksize = alg->cra_blocksize;
	inst->alg.cra_alignmask = alg->cra_alignmask;
	return 0;
}

// An instance over a synchronous child grabbed by name (skciphers and AEADs): the names and
// flags every cryptd instance takes, then fill sets the family's sizes and operations.
template <typename Inst, typename Ictx, typename Alg, typename Grab, typename Fill>
int cryptd_create_spawned(struct crypto_template *tmpl, struct rtattr **tb, struct crypto_attr_type *algt,
			  struct cryptd_queue *q, Grab grab, Fill fill, int (*register_inst)(struct crypto_template *, Inst *))
{
	const u32 type = algt->type & CRYPTO_ALG_INTERNAL;
	// The async bit is set in the mask but not in the type, which limits the search to synchronous
	// children. The internal bit is taken from the request, so an internal algorithm is wrapped
	// when the caller asked for one.
	const u32 mask = (algt->mask & CRYPTO_ALG_INTERNAL) | CRYPTO_ALG_ASYNC;
	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	// One zeroed allocation holds the instance and, directly behind it, this template's context,
	// so a single kfree releases both.
	auto *inst = (Inst *)kzalloc(sizeof(Inst) + sizeof(Ictx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	auto *ctx = (Ictx *)crypto_instance_ctx(&inst->s.base);
	ctx->queue = q;
	// The spawn must know its instance before grab links it to the child algorithm.
	crypto_set_spawn(&ctx->spawn.base, &inst->s.base);
	int err = grab(&ctx->spawn, name, type, mask);
	if (err)
		goto err_free_inst;
	{
		Alg *alg = container_of(ctx->spawn.base.alg, Alg, base);
		err = cryptd_init_instance(&inst->s.base, &alg->base);
		if (err)
			goto err_drop_spawn;
		// The result is marked asynchronous even though the child is not. An internal child gives
		// an internal wrapper, so it does not become available to ordinary lookups by being
		// wrapped.
		inst->alg.base.cra_flags = CRYPTO_ALG_ASYNC | (alg->base.cra_flags & CRYPTO_ALG_INTERNAL);
		fill(inst, alg);
	}
	err = register_inst(tmpl, inst);
	// Once registered, the instance must not be freed here; the paths below are for failures and
	// undo the steps in reverse order.
	if (!err)
		return 0;
err_drop_spawn:
	crypto_drop_spawn(&ctx->spawn.base);
err_free_inst:
	kfree(inst);
	return err;
}

int cryptd_create_skcipher(struct crypto_template *tmpl, struct rtattr **tb, struct crypto_attr_type *algt,
			   struct cryptd_queue *q)
{
	return cryptd_create_spawned<struct skcipher_instance, struct cryptd_instance_ctx, struct skcipher_alg>(
		tmpl, tb, algt, q, crypto_grab_skcipher,
		[](struct skcipher_instance *inst, const struct skcipher_alg *alg) {
			// Sizes are copied from the child, since the wrapper hands the key, the IV and the
			// data through unchanged.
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
		},
		skcipher_register_instance);
}

// ---- Hashes: an asynchronous hash over a synchronous one ----

struct ahash_request *ahash_of(struct crypto_async_request *base)
{
	return container_of(base, struct ahash_request, base);
}

struct cryptd_hash_request_ctx *hash_rctx_of(struct ahash_request *req)
{
	return (struct cryptd_hash_request_ctx *)ahash_request_ctx(req);
}

struct cryptd_hash_ctx *hash_ctx_of(struct crypto_ahash *tfm) { return (struct cryptd_hash_ctx *)crypto_ahash_ctx(tfm); }

int cryptd_hash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	auto *ictx = (struct cryptd_hash_instance_ctx *)crypto_instance_ctx(inst);
	struct crypto_shash *child = (struct crypto_shash *)crypto_spawn_tfm2(&ictx->spawn.base);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	((struct cryptd_hash_ctx *)crypto_tfm_ctx(tfm))->child = child;
	// The child's descriptor lives in the request and ends in state of the child's own size, so
	// the space depends on the child: with a descsize of 100, it is the fixed part plus 100 bytes.
	crypto_ahash_set_reqsize(__crypto_ahash_cast(tfm),
				 (unsigned int)sizeof(struct cryptd_hash_request_ctx) + crypto_shash_descsize(child));
	return 0;
}

void cryptd_hash_exit_tfm(struct crypto_tfm *tfm)
{
	crypto_free_shash(((struct cryptd_hash_ctx *)crypto_tfm_ctx(tfm))->child);
}

int cryptd_hash_setkey(struct crypto_ahash *parent, const u8 *key, unsigned int keylen)
{
	struct crypto_shash *child = hash_ctx_of(parent)->child;
	crypto_shash_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_shash_set_flags(child, crypto_ahash_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_shash_setkey(child, key, keylen);
	crypto_ahash_set_flags(parent, crypto_shash_get_flags(child) & CRYPTO_TFM_RES_MASK);
	return err;
}

// Same swap of completions as for skciphers. The saved pointer lies in front of the descriptor, so
// running the hash does not overwrite it.
int cryptd_hash_enqueue(struct ahash_request *req, crypto_completion_t compl_)
{
	struct cryptd_hash_request_ctx *rctx = hash_rctx_of(req);
	struct cryptd_queue *q = cryptd_get_queue(crypto_ahash_tfm(crypto_ahash_reqtfm(req)));
	rctx->complete = req->base.complete;
	req->base.complete = compl_;
	return cryptd_enqueue_request(q, &req->base);
}

// One hash operation in the worker: op runs on the request's descriptor unless this is a
// backlog notice; the caller's completion is put back before it is called.
template <typename Op>
void cryptd_hash_run(struct crypto_async_request *base, int err, Op op)
{
	struct ahash_request *req = ahash_of(base);
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	struct cryptd_hash_ctx *ctx = hash_ctx_of(tfm);
	struct cryptd_hash_request_ctx *rctx = hash_rctx_of(req);
	if (err != -EINPROGRESS) {
		err = op(req, &rctx->desc, ctx->child);
		req->base.complete = rctx->complete;
	}
	cryptd_complete(&req->base, rctx->complete, &ctx->refcnt, err, [tfm] { crypto_free_ahash(tfm); });
}

void cryptd_hash_init(struct crypto_async_request *base, int err)
{
	cryptd_hash_run(base, err, [](struct ahash_request *, struct shash_desc *desc, struct crypto_shash *child) {
		// Ties the descriptor to the child. Update, final and finup do not set it again, so they
		// rely on an earlier init or import on the same request.
		desc->tfm = child;
		return crypto_shash_init(desc);
	});
}

void cryptd_hash_update(struct crypto_async_request *base, int err)
{
	cryptd_hash_run(base, err, [](struct ahash_request *req, struct shash_desc *desc, struct crypto_shash *) {
		return shash_ahash_update(req, desc);
	});
}

void cryptd_hash_final(struct crypto_async_request *base, int err)
{
	cryptd_hash_run(base, err, [](struct ahash_request *req, struct shash_desc *desc, struct crypto_shash *) {
		return crypto_shash_final(desc, req->result);
	});
}

void cryptd_hash_finup(struct crypto_async_request *base, int err)
{
	cryptd_hash_run(base, err, [](struct ahash_request *req, struct shash_desc *desc, struct crypto_shash *) {
		return shash_ahash_finup(req, desc);
	});
}

void cryptd_hash_digest(struct crypto_async_request *base, int err)
{
	cryptd_hash_run(base, err, [](struct ahash_request *req, struct shash_desc *desc, struct crypto_shash *child) {
		// Digest starts a message by itself, without a preceding init, and so has to set the child
		// here.
		desc->tfm = child;
		return shash_ahash_digest(req, desc);
	});
}

int cryptd_hash_init_enqueue(struct ahash_request *req) { return cryptd_hash_enqueue(req, cryptd_hash_init); }
int cryptd_hash_update_enqueue(struct ahash_request *req) { return cryptd_hash_enqueue(req, cryptd_hash_update); }
int cryptd_hash_final_enqueue(struct ahash_request *req) { return cryptd_hash_enqueue(req, cryptd_hash_final); }
int cryptd_hash_finup_enqueue(struct ahash_request *req) { return cryptd_hash_enqueue(req, cryptd_hash_finup); }
int cryptd_hash_digest_enqueue(struct ahash_request *req) { return cryptd_hash_enqueue(req, cryptd_hash_digest); }

// Export and import are not queued: they work on the descriptor at once.
int cryptd_hash_export(struct ahash_request *req, void *out) { return crypto_shash_export(&hash_rctx_of(req)->desc, out); }

int cryptd_hash_import(struct ahash_request *req, const void *in)
{
	struct shash_desc *desc = &hash_rctx_of(req)->desc;
	// An imported state may land in a request that has not been through init, so the child is set
	// before the state is read.
	desc->tfm = hash_ctx_of(crypto_ahash_reqtfm(req))->child;
	return crypto_shash_import(desc, in);
}

int cryptd_create_hash(struct crypto_template *tmpl, struct rtattr **tb, struct crypto_attr_type *algt,
		       struct cryptd_queue *q)
{
	const u32 type = algt->type & CRYPTO_ALG_INTERNAL;
	const u32 mask = algt->mask & CRYPTO_ALG_INTERNAL;
	// The mask does not ask for a synchronous algorithm as the spawned families do, because the
	// lookup is for an shash, which is synchronous by type. It returns a reference that is given
	// back at the end of this function.
	struct shash_alg *salg = shash_attr_alg(tb[1], type, mask);
	if (IS_ERR(salg))
		return (int)PTR_ERR(salg);
	auto *inst = (struct ahash_instance *)kzalloc(sizeof(struct ahash_instance) +
						      sizeof(struct cryptd_hash_instance_ctx), GFP_KERNEL);
	int err = -ENOMEM;
	if (!inst)
		goto out_put_alg;
	{
		auto *ctx = (struct cryptd_hash_instance_ctx *)ahash_instance_ctx(inst);
		ctx->queue = q;
		err = crypto_init_shash_spawn(&ctx->spawn, salg, &inst->s.base);
		if (err)
			goto out_free_inst;
		struct ahash_alg *const alg = &inst->alg;
		err = cryptd_init_instance(&inst->s.base, &salg->base);
		if (err)
			goto out_drop_spawn;
		// The optional-key flag is carried over with the internal one, so a wrapped hash with a
		// default key can still be used without a setkey.
		alg->halg.base.cra_flags = CRYPTO_ALG_ASYNC |
					   (salg->base.cra_flags & (CRYPTO_ALG_INTERNAL | CRYPTO_ALG_OPTIONAL_KEY));
		alg->halg.digestsize = salg->digestsize;
		alg->halg.statesize = salg->statesize;
		alg->halg.base.cra_ctxsize = sizeof(struct cryptd_hash_ctx);
		alg->halg.base.cra_init = cryptd_hash_init_tfm;
		alg->halg.base.cra_exit = cryptd_hash_exit_tfm;
		alg->init = cryptd_hash_init_enqueue;
		alg->update = cryptd_hash_update_enqueue;
		alg->final = cryptd_hash_final_enqueue;
		alg->finup = cryptd_hash_finup_enqueue;
		alg->export_ = cryptd_hash_export;
		alg->import = cryptd_hash_import;
		// A child that takes no key leaves the wrapper's setkey unset, so that the wrapper does
		// not present itself as a keyed hash.
		if (crypto_shash_alg_has_setkey(salg))
			alg->setkey = cryptd_hash_setkey;
		alg->digest = cryptd_hash_digest_enqueue;
		err = ahash_register_instance(tmpl, inst);
		// Success skips the two cleanup steps but still gives back the lookup reference.
		if (!err)
			goto out_put_alg;
	out_drop_spawn:
		crypto_drop_spawn(&ctx->spawn.base);
	}
out_free_inst:
	kfree(inst);
out_put_alg:
	crypto_mod_put(&salg->base);
	return err;
}

// ---- AEADs: the child runs on the caller's own request ----

struct aead_request *aead_of(struct crypto_async_request *base)
{
	return container_of(base, struct aead_request, base);
}

struct cryptd_aead_ctx *aead_ctx_of(struct crypto_aead *tfm) { return (struct cryptd_aead_ctx *)crypto_aead_ctx(tfm); }

int cryptd_aead_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen)
{
	return crypto_aead_setkey(aead_ctx_of(parent)->child, key, keylen);
}

int cryptd_aead_setauthsize(struct crypto_aead *parent, unsigned int authsize)
{
	return crypto_aead_setauthsize(aead_ctx_of(parent)->child, authsize);
}

// Lends the caller's request to the child for the length of the operation instead of building a
// second one. A backlog notice comes before the child has run, so the saved completion is still
// intact for the later real run.
void cryptd_aead_run(struct crypto_async_request *base, int err, bool enc)
{
	struct aead_request *req = aead_of(base);
	// The child's request context overlays ours: the completion is read first.
	const crypto_completion_t complete = ((struct cryptd_aead_request_ctx *)aead_request_ctx(req))->complete;
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	struct cryptd_aead_ctx *ctx = aead_ctx_of(tfm);
	if (err != -EINPROGRESS) {
		struct crypto_aead *child = ctx->child;
		// The child finds its key and context through the request's transform, so the request has
		// to point at the child while the operation runs.
		aead_request_set_tfm(req, child);
		err = enc ? crypto_aead_alg(child)->encrypt(req) : crypto_aead_alg(child)->decrypt(req);
		// Put back before the completion is called, so that the caller sees the request on the
		// transform it submitted to.
		aead_request_set_tfm(req, tfm);
		req->base.complete = complete;
	}
	cryptd_complete(&req->base, complete, &ctx->refcnt, err, [tfm] { crypto_free_aead(tfm); });
}

void cryptd_aead_encrypt(struct crypto_async_request *base, int err) { cryptd_aead_run(base, err, true); }
void cryptd_aead_decrypt(struct crypto_async_request *base, int err) { cryptd_aead_run(base, err, false); }

int cryptd_aead_enqueue(struct aead_request *req, crypto_completion_t compl_)
{
	auto *rctx = (struct cryptd_aead_request_ctx *)aead_request_ctx(req);
	struct cryptd_queue *q = cryptd_get_queue(crypto_aead_tfm(crypto_aead_reqtfm(req)));
	rctx->complete = req->base.complete;
	req->base.complete = compl_;
	return cryptd_enqueue_request(q, &req->base);
}

int cryptd_aead_encrypt_enqueue(struct aead_request *req) { return cryptd_aead_enqueue(req, cryptd_aead_encrypt); }
int cryptd_aead_decrypt_enqueue(struct aead_request *req) { return cryptd_aead_enqueue(req, cryptd_aead_decrypt); }

int cryptd_aead_init_tfm(struct crypto_aead *tfm)
{
	auto *ictx = (struct cryptd_aead_instance_ctx *)aead_instance_ctx(aead_alg_instance(tfm));
	struct crypto_aead *cipher = crypto_spawn_aead(&ictx->spawn);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	aead_ctx_of(tfm)->child = cipher;
	unsigned int reqsize = sizeof(struct cryptd_aead_request_ctx);
	// The two contexts share the same space, so the larger size is enough rather than the sum: 8
	// bytes of ours and 200 of the child's need 200.
	if (crypto_aead_reqsize(cipher) > reqsize)
		reqsize = crypto_aead_reqsize(cipher);
	crypto_aead_set_reqsize(tfm, reqsize);
	return 0;
}

void cryptd_aead_exit_tfm(struct crypto_aead *tfm) { crypto_free_aead(aead_ctx_of(tfm)->child); }

void cryptd_aead_free(struct aead_instance *inst)
{
	crypto_drop_aead(&((struct cryptd_aead_instance_ctx *)aead_instance_ctx(inst))->spawn);
	kfree(inst);
}

int cryptd_create_aead(struct crypto_template *tmpl, struct rtattr **tb, struct crypto_attr_type *algt,
		       struct cryptd_queue *q)
{
	return cryptd_create_spawned<struct aead_instance, struct cryptd_aead_instance_ctx, struct aead_alg>(
		tmpl, tb, algt, q, crypto_grab_aead,
		[](struct aead_instance *inst, const struct aead_alg *alg) {
			inst->alg.base.cra_ctxsize = sizeof(struct cryptd_aead_ctx);
			inst->alg.ivsize = alg->ivsize;
			inst->alg.maxauthsize = alg->maxauthsize;
			inst->alg.chunksize = alg->chunksize;
			inst->alg.init = cryptd_aead_init_tfm;
			inst->alg.exit = cryptd_aead_exit_tfm;
			inst->alg.setkey = cryptd_aead_setkey;
			inst->alg.setauthsize = cryptd_aead_setauthsize;
			inst->alg.encrypt = cryptd_aead_encrypt_enqueue;
			inst->alg.decrypt = cryptd_aead_decrypt_enqueue;
			inst->free = cryptd_aead_free;
		},
		aead_register_instance);
}

int cryptd_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	// A type bit counts if the caller's mask covers it too. An unspecified or different type
	// matches no case and ends in -EINVAL.
	switch (algt->type & algt->mask & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_BLKCIPHER:
		return cryptd_create_skcipher(tmpl, tb, algt, &queue);
	case CRYPTO_ALG_TYPE_HASH:
		return cryptd_create_hash(tmpl, tb, algt, &queue);
	case CRYPTO_ALG_TYPE_AEAD:
		return cryptd_create_aead(tmpl, tb, algt, &queue);
	}
	return -EINVAL;
}

// The name cryptd gives an algorithm, or false when it does not fit.
bool cryptd_name(char out[CRYPTO_MAX_ALG_NAME], const char *alg_name)
{
	return snprintf(out, CRYPTO_MAX_ALG_NAME, "cryptd(%s)", alg_name) < CRYPTO_MAX_ALG_NAME;
}

// "cryptd(alg_name)" allocated by the front end's own call, refused unless this template
// made it, and counted from 1: the handle Handle wraps the front-end transform Tfm.
template <typename Handle, typename Tfm>
Handle *cryptd_alloc(const char *alg_name, u32 type, u32 mask, Tfm *(*alloc)(const char *, u32, u32),
		     void (*free_tfm)(Tfm *))
{
	char cryptd_alg_name[CRYPTO_MAX_ALG_NAME];
	if (!cryptd_name(cryptd_alg_name, alg_name))
		return (Handle *)ERR_PTR(-EINVAL);
	Tfm *tfm = alloc(cryptd_alg_name, type, mask);
	if (IS_ERR(tfm))
		return (Handle *)tfm;
	// A transform of another module's "cryptd(...)" is not ours to count.
	if (tfm->base.__crt_alg->cra_module != cryptd_tmpl.module) {
		free_tfm(tfm);
		return (Handle *)ERR_PTR(-EINVAL);
	}
	// The handle itself holds the first reference. Setting it from zero also turns counting on,
	// since cryptd_enqueue_request leaves a zero count alone.
	refcount_set(cryptd_refcnt(&tfm->base), 1);
	// The front-end transform is the handle's base member, so the handle is just another view of
	// the same object and needs no allocation.
	return container_of(tfm, Handle, base);
}

// Requests of the handle are queued or running.
template <typename Handle> bool cryptd_queued(Handle *tfm) { return refcount_read(cryptd_refcnt(&tfm->base.base)) - 1; }

// Drops the caller's reference; the last one frees the transform.
template <typename Handle, typename Tfm> void cryptd_put(Handle *tfm, void (*free_tfm)(Tfm *))
{
	// With requests outstanding this returns without freeing: a handle with two queued requests
	// has a count of 3, drops to 2 here, and the second completion frees the transform. The caller
	// must not use the handle afterwards in either case.
	if (refcount_dec_and_test(cryptd_refcnt(&tfm->base.base)))
		free_tfm(&tfm->base);
}

} // namespace

struct cryptd_ahash *cryptd_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
	return cryptd_alloc<struct cryptd_ahash>(alg_name, type, mask, crypto_alloc_ahash, crypto_free_ahash);
}
EXPORT_SYMBOL_GPL(cryptd_alloc_ahash);

// The child still belongs to the wrapper and lives as long as it does. A key set on the wrapper is
// set on this same child, so direct use needs no second setkey.
struct crypto_shash *cryptd_ahash_child(struct cryptd_ahash *tfm) { return hash_ctx_of(&tfm->base)->child; }
EXPORT_SYMBOL_GPL(cryptd_ahash_child);

// The same descriptor that the worker uses, so a hash can be continued directly on it; the request
// must not be queued at that time.
struct shash_desc *cryptd_shash_desc(struct ahash_request *req) { return &hash_rctx_of(req)->desc; }
EXPORT_SYMBOL_GPL(cryptd_shash_desc);

bool cryptd_ahash_queued(struct cryptd_ahash *tfm) { return cryptd_queued(tfm); }
EXPORT_SYMBOL_GPL(cryptd_ahash_queued);

void cryptd_free_ahash(struct cryptd_ahash *tfm) { cryptd_put(tfm, crypto_free_ahash); }
EXPORT_SYMBOL_GPL(cryptd_free_ahash);

struct cryptd_aead *cryptd_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	return cryptd_alloc<struct cryptd_aead>(alg_name, type, mask, crypto_alloc_aead, crypto_free_aead);
}
EXPORT_SYMBOL_GPL(cryptd_alloc_aead);

struct crypto_aead *cryptd_aead_child(struct cryptd_aead *tfm) { return aead_ctx_of(&tfm->base)->child; }
EXPORT_SYMBOL_GPL(cryptd_aead_child);

bool cryptd_aead_queued(struct cryptd_aead *tfm) { return cryptd_queued(tfm); }
EXPORT_SYMBOL_GPL(cryptd_aead_queued);

void cryptd_free_aead(struct cryptd_aead *tfm) { cryptd_put(tfm, crypto_free_aead); }
EXPORT_SYMBOL_GPL(cryptd_free_aead);

struct cryptd_skcipher *cryptd_alloc_skcipher(const char *alg_name, u32 type, u32 mask)
{
	return cryptd_alloc<struct cryptd_skcipher>(alg_name, type, mask, crypto_alloc_skcipher, crypto_free_skcipher);
}
EXPORT_SYMBOL_GPL(cryptd_alloc_skcipher);

struct crypto_skcipher *cryptd_skcipher_child(struct cryptd_skcipher *tfm)
{
	return ((struct cryptd_skcipher_ctx *)crypto_skcipher_ctx(&tfm->base))->child;
}
EXPORT_SYMBOL_GPL(cryptd_skcipher_child);

bool cryptd_skcipher_queued(struct cryptd_skcipher *tfm) { return cryptd_queued(tfm); }
EXPORT_SYMBOL_GPL(cryptd_skcipher_queued);

void cryptd_free_skcipher(struct cryptd_skcipher *tfm) { cryptd_put(tfm, crypto_free_skcipher); }
EXPORT_SYMBOL_GPL(cryptd_free_skcipher);

int cryptd_init(void)
{
	// WQ_MEM_RECLAIM guarantees progress under memory pressure, when encrypted storage may be
	// needed to free memory. WQ_CPU_INTENSIVE keeps long crypto runs from holding back other work
	// items on the CPU.
	cryptd_wq = alloc_workqueue("cryptd", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
	if (!cryptd_wq)
		return -ENOMEM;
	// The queues have to exist before the template is registered, because an instance can be
	// created and used as soon as it is visible.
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
// The labels undo the steps in reverse order; the template never became visible on this path, so
// the queues are empty as cryptd_fini_queue demands.
err_fini_queue:
	cryptd_fini_queue(&queue);
err_destroy_wq:
	destroy_workqueue(cryptd_wq);
	return err;
}
