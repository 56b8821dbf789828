// The asynchronous test template "tasync": "tasync(inner)" wraps a synchronous hash as an
// asynchronous one whose requests are queued and completed later from a kernel task (a
// work item), so tests see -EINPROGRESS and completions as a hardware driver gives them
// (the queue is async_queue.h's; a test holds its worker with `hold`).
#pragma once

#include "async_queue.h"

namespace crypto_test {

// Registers a hash template for as long as the object lives. create builds an instance around a
// spawn of the inner shash, tfm_init opens that child for a transform, and the op_ functions use
// the request context as the child's descriptor. Only a digest is queued: enqueue passes it to the
// worker, which calls serve and then the request's completion, while init, update, final, export
// and import run at once in the caller. The queue's state is static and the constructor resets it,
// so two objects must not be alive together.
struct async_template {
	struct crypto_template tmpl = {};

	struct inst_ctx {
		struct crypto_shash_spawn spawn;
	};
	struct tfm_ctx {
		struct crypto_shash *child;
	};

	struct queue_tag {};
	using q = async_queue<queue_tag>;
	static void hold(bool on) { q::hold(on); }
	static int enqueue(struct ahash_request *req) { return q::enqueue(&req->base); }
	// A queued digest, served over the child.
	static int serve(struct crypto_async_request *req)
	{
		struct ahash_request *areq = container_of(req, struct ahash_request, base);
		struct crypto_ahash *tfm = crypto_ahash_reqtfm(areq);
		auto *ctx = (struct tfm_ctx *)crypto_ahash_ctx(tfm);
		auto *desc = (struct shash_desc *)ahash_request_ctx(areq);
		desc->tfm = ctx->child;
		return shash_ahash_digest(areq, desc);
	}
	static int op_digest(struct ahash_request *req) { return enqueue(req); }
	static int op_init(struct ahash_request *req)
	{
		auto *desc = (struct shash_desc *)ahash_request_ctx(req);
		desc->tfm = ((struct tfm_ctx *)crypto_ahash_ctx(crypto_ahash_reqtfm(req)))->child;
		return crypto_shash_init(desc);
	}
	static int op_update(struct ahash_request *req)
	{
		// Relies on op_init having stored the child in the descriptor; op_final and op_export read
		// the same context, so one request must carry the whole sequence.
		return shash_ahash_update(req, (struct shash_desc *)ahash_request_ctx(req));
	}
	static int op_final(struct ahash_request *req)
	{
		return crypto_shash_final((struct shash_desc *)ahash_request_ctx(req), req->result);
	}
	static int op_export(struct ahash_request *req, void *out)
	{
		return crypto_shash_export((struct shash_desc *)ahash_request_ctx(req), out);
	}
	static int op_import(struct ahash_request *req, const void *in)
	{
		return crypto_shash_import((struct shash_desc *)ahash_request_ctx(req), in);
	}
	static int tfm_init(struct crypto_tfm *tfm)
	{
		auto *inst = (struct crypto_instance *)tfm->__crt_alg;
		auto *ictx = (struct inst_ctx *)crypto_instance_ctx(inst);
		struct crypto_shash *child = (struct crypto_shash *)crypto_spawn_tfm2(&ictx->spawn.base);
		if (IS_ERR(child))
			return (int)PTR_ERR(child);
		((struct tfm_ctx *)crypto_tfm_ctx(tfm))->child = child;
		// serve and the op_ functions treat the request context as a shash_desc with the child's
		// state behind it, so both sizes are added. Anything smaller would let the child write
		// past the request.
		crypto_ahash_set_reqsize(__crypto_ahash_cast(tfm),
					 (unsigned int)sizeof(struct shash_desc) + crypto_shash_descsize(child));
		return 0;
	}
	static void tfm_exit(struct crypto_tfm *tfm) { crypto_free_shash(((struct tfm_ctx *)crypto_tfm_ctx(tfm))->child); }

	static int create(struct crypto_template *tmpl, struct rtattr **tb)
	{
		int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AHASH);
		if (err)
			return err;
		struct shash_alg *salg = shash_attr_alg(tb[1], 0, 0);
		if (IS_ERR(salg))
			return (int)PTR_ERR(salg);
		// One zeroed allocation holds the instance and, behind it, the spawn that
		// ahash_instance_ctx returns.
		auto *inst = (struct ahash_instance *)kzalloc(sizeof(struct ahash_instance) + sizeof(struct inst_ctx),
							      GFP_KERNEL);
		err = -ENOMEM;
		if (!inst)
			goto out_put;
		err = crypto_init_shash_spawn(&((struct inst_ctx *)ahash_instance_ctx(inst))->spawn, salg,
					      &inst->s.base);
		if (err)
			goto out_free;
		err = crypto_inst_setname(&inst->s.base, tmpl->name, &salg->base);
		if (err)
			goto out_drop;
		inst->alg.halg.base.cra_flags = CRYPTO_ALG_ASYNC;
		inst->alg.halg.base.cra_priority = salg->base.cra_priority + 50;
		inst->alg.halg.base.cra_blocksize = salg->base.cra_blocksize;
		// An alignment the callers must meet, so that unaligned results are redirected.
		inst->alg.halg.base.cra_alignmask = 3;
		inst->alg.halg.base.cra_ctxsize = sizeof(struct tfm_ctx);
		inst->alg.halg.base.cra_init = tfm_init;
		inst->alg.halg.base.cra_exit = tfm_exit;
		inst->alg.halg.digestsize = salg->digestsize;
		inst->alg.halg.statesize = salg->statesize;
		inst->alg.init = op_init;
		inst->alg.update = op_update;
		inst->alg.final = op_final;
		inst->alg.digest = op_digest;
		inst->alg.export_ = op_export;
		inst->alg.import = op_import;
		err = ahash_register_instance(tmpl, inst);
		if (!err)
			goto out_put;
	out_drop:
		crypto_drop_spawn(&((struct inst_ctx *)ahash_instance_ctx(inst))->spawn.base);
	out_free:
		kfree(inst);
	out_put:
		// Success lands here as well as failure, so the reference from shash_attr_alg is dropped
		// once on each path after the lookup. The labels above undo the steps in reverse order.
		crypto_mod_put(&salg->base);
		return err;
	}

	explicit async_template(unsigned int max_qlen = 16)
	{
		q::start(max_qlen, serve);
		// Seven bytes are the six letters and the terminating zero.
		memcpy(tmpl.name, "tasync", 7);
		tmpl.create = create;
		tmpl.free = ahash_free_instance;
		run_task([this] { EXPECT_EQ(crypto_register_template(&tmpl), 0); });
	}
	~async_template()
	{
		// Stopping lifts a hold and flushes the worker, so requests still queued are served before
		// the template goes away.
		q::stop();
		run_task([this] { crypto_unregister_template(&tmpl); });
	}
};

} // namespace crypto_test
