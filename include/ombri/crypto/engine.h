/* The request pump of crypto hardware that works on one request at a time: a queue in front
 * of the hardware and a worker thread that prepares the hardware and each request, starts it,
 * and takes the next one when the driver reports the request done. Every kind of
 * asynchronous request begins with a crypto_async_request, so one engine serves them all. */
#ifndef OMBRI_CRYPTO_ENGINE_H
#define OMBRI_CRYPTO_ENGINE_H

#include <ombri/crypto.h>
#include <ombri/crypto/aead.h>
#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/algapi.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/kthread.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>

#define ENGINE_NAME_LEN 30
/* Requests the queue holds before it refuses (or backlogs) more. */
#define CRYPTO_ENGINE_MAX_QLEN 10

struct device;

struct crypto_engine {
	char name[ENGINE_NAME_LEN];
	bool idling;
	bool busy;
	bool running;
	bool cur_req_prepared;
	struct list_head list;
	/* Guards every field here; taken with interrupts masked, since drivers finalise from
	 * their completion interrupts. */
	spinlock_t queue_lock;
	struct crypto_queue queue;
	struct device *dev;
	bool rt;
	int (*prepare_crypt_hardware)(struct crypto_engine *engine);
	int (*unprepare_crypt_hardware)(struct crypto_engine *engine);
	struct kthread_worker *kworker;
	struct kthread_work pump_requests;
	void *priv_data;
	struct crypto_async_request *cur_req;
};

struct crypto_engine_op {
	int (*prepare_request)(struct crypto_engine *engine, void *areq);
	int (*unprepare_request)(struct crypto_engine *engine, void *areq);
	int (*do_one_request)(struct crypto_engine *engine, void *areq);
};

/* The start of the transform context of every algorithm an engine serves. */
struct crypto_engine_ctx {
	struct crypto_engine_op op;
};

__BEGIN_DECLS
struct crypto_engine *crypto_engine_alloc_init(struct device *dev, bool rt);
int crypto_engine_start(struct crypto_engine *engine);
int crypto_engine_stop(struct crypto_engine *engine);
int crypto_engine_exit(struct crypto_engine *engine);

int crypto_transfer_skcipher_request_to_engine(struct crypto_engine *engine, struct skcipher_request *req);
int crypto_transfer_ablkcipher_request_to_engine(struct crypto_engine *engine, struct ablkcipher_request *req);
int crypto_transfer_aead_request_to_engine(struct crypto_engine *engine, struct aead_request *req);
int crypto_transfer_akcipher_request_to_engine(struct crypto_engine *engine, struct akcipher_request *req);
int crypto_transfer_hash_request_to_engine(struct crypto_engine *engine, struct ahash_request *req);

void crypto_finalize_skcipher_request(struct crypto_engine *engine, struct skcipher_request *req, int err);
void crypto_finalize_ablkcipher_request(struct crypto_engine *engine, struct ablkcipher_request *req, int err);
void crypto_finalize_aead_request(struct crypto_engine *engine, struct aead_request *req, int err);
void crypto_finalize_akcipher_request(struct crypto_engine *engine, struct akcipher_request *req, int err);
void crypto_finalize_hash_request(struct crypto_engine *engine, struct ahash_request *req, int err);
__END_DECLS

#endif
