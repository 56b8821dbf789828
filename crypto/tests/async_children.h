// Asynchronous children for the templates' tests, as a hardware driver answers: "tahash(h)"
// is an asynchronous hash whose every operation (init, update, final, finup, digest) is
// queued and served later by a kernel task over the synchronous hash h, and "taskcipher(c)"
// does the same for encryption and decryption over the synchronous skcipher c. Both keep
// their inner algorithm's generic name (the templates check it), take "tahash(driver)" and
// "taskcipher(driver)" as driver names and rank below every other implementation, so only a
// request by driver name reaches them.
//
// They share one queue (async_queue.h): its `slept` counts requests queued with
// CRYPTO_TFM_REQ_MAY_SLEEP from within a completion, since once a child has completed
// asynchronously nothing further in the chain may sleep.
#pragma once

#include "async_queue.h"

#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

namespace crypto_test {

// Create one object for the time the children are needed. The templates belong to the object, but
// the queue behind them is static, so two objects alive at once would start and stop the same
// queue.
struct async_children {
	using serve_fn = int (*)(struct crypto_async_request *);
	enum op_code { OP_INIT, OP_UPDATE, OP_FINAL, OP_FINUP, OP_DIGEST, OP_ENCRYPT, OP_DECRYPT };
	// Every transform context starts with the function that serves its queued requests,
	// and every request context with the operation asked for.
	struct tfm_head {
		// Must stay the first member of both context types, because serve_any casts a context to
		// tfm_head without knowing which kind it is.
		serve_fn serve;
	};
	struct hash_tfm_ctx {
		struct tfm_head head;
		struct crypto_shash *child;
	};
	struct sk_tfm_ctx {
		struct tfm_head head;
		struct crypto_skcipher *child;
	};
	// Room for the operation code ahead of a sub-request, which keeps its alignment.
	static constexpr unsigned int op_room = CRYPTO_MINALIGN;

	// The registry keeps the addresses of these members while they are registered, so the object
	// may not move or go away before its destructor has unregistered them.
	struct crypto_template hash_tmpl = {}, sk_tmpl = {};

	// The tag gives this struct its own instantiation of the queue template, and with it static
	// state separate from queues using another tag.
	struct queue_tag {};
	using q = async_queue<queue_tag>;
	static inline std::atomic<int> &slept = q::slept;
	static void hold(bool on) { q::hold(on); }
	static int enqueue(struct crypto_async_request *req) { return q::enqueue(req); }
	static int &op_of(void *reqctx) { return *(int *)reqctx; }
	// The transform's own serving function, first in its context.
	static int serve_any(struct crypto_async_request *req)
	{
		// The queue knows only the base request, so hashes and ciphers share this entry. The
		// function stored by the transform's init leads back to the right request type.
		return ((struct tfm_head *)crypto_tfm_ctx(req->tfm))->serve(req);
	}

	// ---- the hash ----

	static struct shash_desc *desc_of(struct ahash_request *req)
	{
		// The request context is the operation code in the first op_room bytes, then the
		// descriptor, then the inner hash's state. h_tfm_init sizes the context to match, so both
		// places must change together.
		return (struct shash_desc *)((u8 *)ahash_request_ctx(req) + op_room);
	}
	static struct crypto_shash *hash_child(struct ahash_request *req)
	{
		return ((struct hash_tfm_ctx *)crypto_ahash_ctx(crypto_ahash_reqtfm(req)))->child;
	}
	static int serve_hash(struct crypto_async_request *base)
	{
		struct ahash_request *req = container_of(base, struct ahash_request, base);
		struct shash_desc *desc = desc_of(req);
		// init and final need no input data and use the descriptor directly, while the others read
		// the request's data through the shash_ahash helpers. The default branch is OP_DIGEST, the
		// one remaining code that queue_hash is given.
		switch (op_of(ahash_request_ctx(req))) {
		case OP_INIT:
			return crypto_shash_init(desc);
		case OP_UPDATE:
			return shash_ahash_update(req, desc);
		case OP_FINAL:
			return crypto_shash_final(desc, req->result);
		case OP_FINUP:
			return shash_ahash_finup(req, desc);
		default:
			return shash_ahash_digest(req, desc);
		}
	}
	static int queue_hash(struct ahash_request *req, int op)
	{
		// The code and the descriptor are filled in before enqueue, because the serving task may
		// pick the request up at once. Only init and digest set the descriptor's transform, since
		// they start a hash. update, final and finup continue with what an earlier init or import
		// left there.
		op_of(ahash_request_ctx(req)) = op;
		if (op == OP_INIT || op == OP_DIGEST)
			desc_of(req)->tfm = hash_child(req);
		return enqueue(&req->base);
	}
	static int h_init(struct ahash_request *req) { return queue_hash(req, OP_INIT); }
	static int h_update(struct ahash_request *req) { return queue_hash(req, OP_UPDATE); }
	static int h_final(struct ahash_request *req) { return queue_hash(req, OP_FINAL); }
	static int h_finup(struct ahash_request *req) { return queue_hash(req, OP_FINUP); }
	static int h_digest(struct ahash_request *req) { return queue_hash(req, OP_DIGEST); }
	static int h_export(struct ahash_request *req, void *out) { return crypto_shash_export(desc_of(req), out); }
	static int h_import(struct ahash_request *req, const void *in)
	{
		// Import can be the first call on a request, with no init before it, so the transform has
		// to be set here. Export and import run directly and return their result without passing
		// through the queue.
		desc_of(req)->tfm = hash_child(req);
		return crypto_shash_import(desc_of(req), in);
	}
	static int h_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
	{
		struct crypto_shash *child = ((struct hash_tfm_ctx *)crypto_ahash_ctx(tfm))->child;
		return crypto_shash_setkey(child, key, keylen);
	}
	static int h_tfm_init(struct crypto_tfm *tfm)
	{
		auto *inst = (struct crypto_instance *)tfm->__crt_alg;
		auto *spawn = (struct crypto_shash_spawn *)crypto_instance_ctx(inst);
		struct crypto_shash *child = (struct crypto_shash *)crypto_spawn_tfm2(&spawn->base);
		if (IS_ERR(child))
			return (int)PTR_ERR(child);
		auto *ctx = (struct hash_tfm_ctx *)crypto_tfm_ctx(tfm);
		ctx->head.serve = serve_hash;
		ctx->child = child;
		// The size depends on the inner hash's own state, so it can be set only once the child
		// exists.
		crypto_ahash_set_reqsize(__crypto_ahash_cast(tfm),
					 op_room + (unsigned int)sizeof(struct shash_desc) + crypto_shash_descsize(child));
		return 0;
	}
	static void h_tfm_exit(struct crypto_tfm *tfm) { crypto_free_shash(((struct hash_tfm_ctx *)crypto_tfm_ctx(tfm))->child); }

	static int name_after(struct crypto_alg *inner, struct crypto_alg *outer, const char *tmpl_name)
	{
		memcpy(outer->cra_name, inner->cra_name, CRYPTO_MAX_ALG_NAME);
		// "sha256-generic" under tahash becomes "tahash(sha256-generic)". snprintf returns the
		// length it needed, so a result of 128 or more means the name was cut. The wrapper adds 8
		// characters for tahash and 12 for taskcipher, which leaves 119 and 115 for the inner
		// driver name.
		if (snprintf(outer->cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl_name, inner->cra_driver_name) >=
		    CRYPTO_MAX_ALG_NAME)
			return -ENAMETOOLONG;
		outer->cra_flags |= CRYPTO_ALG_ASYNC;
		// The lowest priority the registry accepts, as negative ones are refused. The instance
		// shares the inner algorithm's generic name and must not win lookups by it.
		outer->cra_priority = 0;
		return 0;
	}

	static int create_hash(struct crypto_template *tmpl, struct rtattr **tb)
	{
		int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AHASH);
		if (err)
			return err;
		// Returns the algorithm with a reference, which is dropped at out_put on every later path,
		// success included. From then on the spawn ties the instance to the hash.
		struct shash_alg *salg = shash_attr_alg(tb[1], 0, 0);
		if (IS_ERR(salg))
			return (int)PTR_ERR(salg);
		// One block holds the instance and, in its context area, the spawn, so a single kfree
		// releases both.
		auto *inst = (struct ahash_instance *)kzalloc(sizeof(struct ahash_instance) + sizeof(struct crypto_shash_spawn),
							      GFP_KERNEL);
		err = -ENOMEM;
		if (!inst)
			goto out_put;
		err = crypto_init_shash_spawn((struct crypto_shash_spawn *)ahash_instance_ctx(inst), salg, &inst->s.base);
		if (err)
			goto out_free;
		err = name_after(&salg->base, &inst->alg.halg.base, tmpl->name);
		if (err)
			goto out_drop;
		inst->alg.halg.base.cra_blocksize = salg->base.cra_blocksize;
		inst->alg.halg.base.cra_ctxsize = sizeof(struct hash_tfm_ctx);
		inst->alg.halg.base.cra_init = h_tfm_init;
		inst->alg.halg.base.cra_exit = h_tfm_exit;
		inst->alg.halg.digestsize = salg->digestsize;
		inst->alg.halg.statesize = salg->statesize;
		inst->alg.init = h_init;
		inst->alg.update = h_update;
		inst->alg.final = h_final;
		inst->alg.finup = h_finup;
		inst->alg.digest = h_digest;
		inst->alg.export_ = h_export;
		inst->alg.import = h_import;
		// A setkey is offered only if the inner hash has one, so that an unkeyed hash does not
		// look keyed from outside.
		if (crypto_shash_alg_has_setkey(salg))
			inst->alg.setkey = h_setkey;
		err = ahash_register_instance(tmpl, inst);
		if (!err)
			goto out_put;
	out_drop:
		// The labels undo the steps in reverse order and fall through: the spawn is dropped while
		// the memory that holds it still exists. The cast relies on the spawn's base being its
		// first member.
		crypto_drop_spawn((struct crypto_spawn *)ahash_instance_ctx(inst));
	out_free:
		kfree(inst);
	out_put:
		crypto_mod_put(&salg->base);
		return err;
	}

	// ---- the skcipher ----

	static struct skcipher_request *subreq_of(struct skcipher_request *req)
	{
		return (struct skcipher_request *)((u8 *)skcipher_request_ctx(req) + op_room);
	}
	static int serve_sk(struct crypto_async_request *base)
	{
		struct skcipher_request *req = container_of(base, struct skcipher_request, base);
		struct skcipher_request *sub = subreq_of(req);
		// The sub-request is filled in afresh each time it is served. It has no callback and no
		// flags, so it does not allow sleeping, and the child's return value is the final result.
		// The caller's IV pointer is passed on, so whatever the child writes there reaches the
		// caller.
		skcipher_request_set_tfm(sub, ((struct sk_tfm_ctx *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req)))->child);
		skcipher_request_set_callback(sub, 0, nullptr, nullptr);
		skcipher_request_set_crypt(sub, req->src, req->dst, req->cryptlen, req->iv);
		return op_of(skcipher_request_ctx(req)) == OP_ENCRYPT ? crypto_skcipher_encrypt(sub) : crypto_skcipher_decrypt(sub);
	}
	static int queue_sk(struct skcipher_request *req, int op)
	{
		op_of(skcipher_request_ctx(req)) = op;
		return enqueue(&req->base);
	}
	static int sk_encrypt(struct skcipher_request *req) { return queue_sk(req, OP_ENCRYPT); }
	static int sk_decrypt(struct skcipher_request *req) { return queue_sk(req, OP_DECRYPT); }
	static int sk_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
	{
		return crypto_skcipher_setkey(((struct sk_tfm_ctx *)crypto_skcipher_ctx(tfm))->child, key, keylen);
	}
	static int sk_tfm_init(struct crypto_skcipher *tfm)
	{
		auto *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(skcipher_alg_instance(tfm));
		struct crypto_skcipher *child = crypto_spawn_skcipher(spawn);
		if (IS_ERR(child))
			return (int)PTR_ERR(child);
		auto *ctx = (struct sk_tfm_ctx *)crypto_skcipher_ctx(tfm);
		ctx->head.serve = serve_sk;
		ctx->child = child;
		// Covers the operation code, the sub-request and the child's own request context behind
		// it, which is the layout subreq_of expects.
		crypto_skcipher_set_reqsize(tfm, op_room + (unsigned int)sizeof(struct skcipher_request) +
							 crypto_skcipher_reqsize(child));
		return 0;
	}
	static void sk_tfm_exit(struct crypto_skcipher *tfm)
	{
		crypto_free_skcipher(((struct sk_tfm_ctx *)crypto_skcipher_ctx(tfm))->child);
	}
	static void sk_free(struct skcipher_instance *inst)
	{
		// The spawn lies inside the instance's memory, so it has to be dropped before the kfree.
		crypto_drop_skcipher((struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst));
		kfree(inst);
	}

	static int create_sk(struct crypto_template *tmpl, struct rtattr **tb)
	{
		int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER);
		if (err)
			return err;
		const char *name = crypto_attr_alg_name(tb[1]);
		if (IS_ERR(name))
			return (int)PTR_ERR(name);
		auto *inst = (struct skcipher_instance *)kzalloc(sizeof(struct skcipher_instance) + sizeof(struct crypto_skcipher_spawn),
								 GFP_KERNEL);
		if (!inst)
			return -ENOMEM;
		auto *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);
		crypto_set_spawn(&spawn->base, &inst->s.base);
		// Only a synchronous child: the queue's task calls it without a completion.
		err = crypto_grab_skcipher(spawn, name, 0, CRYPTO_ALG_ASYNC);
		if (err)
			goto out_free;
		{
			// The inner block keeps `alg` out of the scope of the labels below. C++ does not allow
			// the earlier goto out_free to jump past its initialisation into the same scope.
			struct skcipher_alg *alg = crypto_spawn_skcipher_alg(spawn);
			err = name_after(&alg->base, &inst->alg.base, tmpl->name);
			if (err)
				goto out_drop;
			inst->alg.base.cra_blocksize = alg->base.cra_blocksize;
			inst->alg.base.cra_ctxsize = sizeof(struct sk_tfm_ctx);
			inst->alg.ivsize = alg->ivsize;
			inst->alg.chunksize = alg->chunksize;
			inst->alg.min_keysize = alg->min_keysize;
			inst->alg.max_keysize = alg->max_keysize;
			inst->alg.init = sk_tfm_init;
			inst->alg.exit = sk_tfm_exit;
			inst->alg.setkey = sk_setkey;
			inst->alg.encrypt = sk_encrypt;
			inst->alg.decrypt = sk_decrypt;
			inst->free = sk_free;
		}
		err = skcipher_register_instance(tmpl, inst);
		// After a successful registration the instance is no longer freed here, but by sk_free
		// when it is torn down.
		if (!err)
			return 0;
	out_drop:
		crypto_drop_skcipher(spawn);
	out_free:
		kfree(inst);
		return err;
	}

	explicit async_children(unsigned int max_qlen = 16)
	{
		// The queue starts before the templates are registered, so no child can exist without
		// something to serve it. The copied lengths 7 and 11 include the terminators.
		q::start(max_qlen, serve_any);
		memcpy(hash_tmpl.name, "tahash", 7);
		hash_tmpl.create = create_hash;
		// Hash instances are released through this template hook, whereas the cipher template
		// leaves it unset and each instance brings sk_free.
		hash_tmpl.free = ahash_free_instance;
		memcpy(sk_tmpl.name, "taskcipher", 11);
		sk_tmpl.create = create_sk;
		run_task([this] {
			EXPECT_EQ(crypto_register_template(&hash_tmpl), 0);
			EXPECT_EQ(crypto_register_template(&sk_tmpl), 0);
		});
	}
	~async_children()
	{
		// The queue stops before the templates go, so requests have to be completed by the time
		// the object is destroyed.
		q::stop();
		run_task([this] {
			crypto_unregister_template(&sk_tmpl);
			crypto_unregister_template(&hash_tmpl);
		});
	}
};

} // namespace crypto_test
