// The crypto engine: one queue and one worker thread per piece of hardware. Transfers queue
// a request and wake the pump unless the hardware is busy; the pump hands the oldest request
// to the driver, which finalises it when the hardware is done, and finalising pumps again.
// Only one request is on the hardware at a time.
#include <ombri/crypto/engine.h>
#include <ombri/delay.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/sched.h>
#include <ombri/sched_param.h>
#include <ombri/sprintf.h>

namespace {

// How long stop waits for the queue to drain: 500 naps of 20 ms.
constexpr int engine_stop_naps = 500;
constexpr unsigned int engine_stop_nap_ms = 20;
constexpr int engine_rt_priority = 50;

struct crypto_engine_op *engine_op_of(struct crypto_async_request *req)
{
	return &((struct crypto_engine_ctx *)crypto_tfm_ctx(req->tfm))->op;
}

void crypto_finalize_request(struct crypto_engine *engine, struct crypto_async_request *req, int err)
{
	unsigned long flags;
	spin_lock_irqsave(&engine->queue_lock, flags);
	bool finalize_cur_req = engine->cur_req == req;
	spin_unlock_irqrestore(&engine->queue_lock, flags);

	if (finalize_cur_req) {
		struct crypto_engine_op *op = engine_op_of(req);
		if (engine->cur_req_prepared && op->unprepare_request) {
			if (op->unprepare_request(engine, req))
				dev_err(engine->dev, "failed to unprepare request\n");
		}
		spin_lock_irqsave(&engine->queue_lock, flags);
		engine->cur_req = nullptr;
		engine->cur_req_prepared = false;
		spin_unlock_irqrestore(&engine->queue_lock, flags);
	}
	req->complete(req, err);
	kthread_queue_work(engine->kworker, &engine->pump_requests);
}

// The request the pump took, without the lock: prepare the hardware after an idle spell,
// then the request, and hand it to the driver. A step that fails finalises the request with
// its error, which pumps on.
void crypto_run_request(struct crypto_engine *engine, struct crypto_async_request *async_req, bool was_busy)
{
	struct crypto_engine_op *op = engine_op_of(async_req);
	int ret;

	if (!was_busy && engine->prepare_crypt_hardware) {
		ret = engine->prepare_crypt_hardware(engine);
		if (ret) {
			dev_err(engine->dev, "failed to prepare crypt hardware\n");
			goto req_err;
		}
	}
	if (op->prepare_request) {
		ret = op->prepare_request(engine, async_req);
		if (ret) {
			dev_err(engine->dev, "failed to prepare request: %d\n", ret);
			goto req_err;
		}
		engine->cur_req_prepared = true;
	}
	if (!op->do_one_request) {
		dev_err(engine->dev, "failed to do request\n");
		ret = -EINVAL;
		goto req_err;
	}
	ret = op->do_one_request(engine, async_req);
	if (ret) {
		dev_err(engine->dev, "Failed to do one request from queue: %d\n", ret);
		goto req_err;
	}
	// The driver owns the request now and finalises it.
	return;

req_err:
	crypto_finalize_request(engine, async_req, ret);
}

void crypto_pump_requests(struct crypto_engine *engine)
{
	struct crypto_async_request *async_req, *backlog;
	unsigned long flags;
	bool was_busy;

	spin_lock_irqsave(&engine->queue_lock, flags);
	// The request on the hardware pumps again when it is finalised.
	if (engine->cur_req)
		goto out;
	// The hardware is being torn down: look again afterwards.
	if (engine->idling) {
		kthread_queue_work(engine->kworker, &engine->pump_requests);
		goto out;
	}
	if (!crypto_queue_len(&engine->queue) || !engine->running) {
		if (!engine->busy)
			goto out;
		engine->busy = false;
		engine->idling = true;
		spin_unlock_irqrestore(&engine->queue_lock, flags);
		if (engine->unprepare_crypt_hardware && engine->unprepare_crypt_hardware(engine))
			dev_err(engine->dev, "failed to unprepare crypt hardware\n");
		spin_lock_irqsave(&engine->queue_lock, flags);
		engine->idling = false;
		goto out;
	}

	backlog = crypto_get_backlog(&engine->queue);
	async_req = crypto_dequeue_request(&engine->queue);
	if (!async_req)
		goto out;
	engine->cur_req = async_req;
	// The backlogged request's owner learns that it has a place in the queue now.
	if (backlog)
		backlog->complete(backlog, -EINPROGRESS);
	was_busy = engine->busy;
	engine->busy = true;
	spin_unlock_irqrestore(&engine->queue_lock, flags);
	crypto_run_request(engine, async_req, was_busy);
	return;

out:
	spin_unlock_irqrestore(&engine->queue_lock, flags);
}

void crypto_pump_work(struct kthread_work *work)
{
	crypto_pump_requests(container_of(work, struct crypto_engine, pump_requests));
}

int crypto_transfer_request(struct crypto_engine *engine, struct crypto_async_request *req)
{
	unsigned long flags;
	spin_lock_irqsave(&engine->queue_lock, flags);
	if (!engine->running) {
		spin_unlock_irqrestore(&engine->queue_lock, flags);
		return -ESHUTDOWN;
	}
	int ret = crypto_enqueue_request(&engine->queue, req);
	if (!engine->busy)
		kthread_queue_work(engine->kworker, &engine->pump_requests);
	spin_unlock_irqrestore(&engine->queue_lock, flags);
	return ret;
}

} // namespace

struct crypto_engine *crypto_engine_alloc_init(struct device *dev, bool rt)
{
	if (!dev)
		return nullptr;
	struct crypto_engine *engine = (struct crypto_engine *)devm_kzalloc(dev, sizeof(*engine), GFP_KERNEL);
	if (!engine)
		return nullptr;
	engine->dev = dev;
	engine->rt = rt;
	engine->priv_data = dev;
	snprintf(engine->name, sizeof(engine->name), "%s-engine", dev_name(dev));
	crypto_init_queue(&engine->queue, CRYPTO_ENGINE_MAX_QLEN);
	spin_lock_init(&engine->queue_lock);

	engine->kworker = kthread_create_worker(0, "%s", engine->name);
	if (IS_ERR(engine->kworker)) {
		dev_err(dev, "failed to create crypto request pump task\n");
		return nullptr;
	}
	engine->pump_requests = KTHREAD_WORK_INIT(engine->pump_requests, crypto_pump_work);
	if (engine->rt) {
		dev_info(dev, "will run requests pump with realtime priority\n");
		struct sched_param param = {.sched_priority = engine_rt_priority};
		sched_setscheduler(engine->kworker->task, SCHED_FIFO, &param);
	}
	return engine;
}
EXPORT_SYMBOL_GPL(crypto_engine_alloc_init);

int crypto_engine_start(struct crypto_engine *engine)
{
	unsigned long flags;
	spin_lock_irqsave(&engine->queue_lock, flags);
	if (engine->running || engine->busy) {
		spin_unlock_irqrestore(&engine->queue_lock, flags);
		return -EBUSY;
	}
	engine->running = true;
	spin_unlock_irqrestore(&engine->queue_lock, flags);
	kthread_queue_work(engine->kworker, &engine->pump_requests);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_engine_start);

int crypto_engine_stop(struct crypto_engine *engine)
{
	unsigned long flags;
	int naps = engine_stop_naps;
	int ret = 0;

	spin_lock_irqsave(&engine->queue_lock, flags);
	// Requests already queued still run: wait for the queue to drain and the hardware to
	// go idle, but not for ever.
	while ((crypto_queue_len(&engine->queue) || engine->busy) && naps--) {
		spin_unlock_irqrestore(&engine->queue_lock, flags);
		msleep(engine_stop_nap_ms);
		spin_lock_irqsave(&engine->queue_lock, flags);
	}
	if (crypto_queue_len(&engine->queue) || engine->busy)
		ret = -EBUSY;
	else
		engine->running = false;
	spin_unlock_irqrestore(&engine->queue_lock, flags);
	if (ret)
		dev_warn(engine->dev, "could not stop engine\n");
	return ret;
}
EXPORT_SYMBOL_GPL(crypto_engine_stop);

int crypto_engine_exit(struct crypto_engine *engine)
{
	int ret = crypto_engine_stop(engine);
	if (ret)
		return ret;
	kthread_destroy_worker(engine->kworker);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_engine_exit);

int crypto_transfer_skcipher_request_to_engine(struct crypto_engine *engine, struct skcipher_request *req)
{
	return crypto_transfer_request(engine, &req->base);
}
EXPORT_SYMBOL_GPL(crypto_transfer_skcipher_request_to_engine);

int crypto_transfer_ablkcipher_request_to_engine(struct crypto_engine *engine, struct ablkcipher_request *req)
{
	return crypto_transfer_request(engine, &req->base);
}
EXPORT_SYMBOL_GPL(crypto_transfer_ablkcipher_request_to_engine);

int crypto_transfer_aead_request_to_engine(struct crypto_engine *engine, struct aead_request *req)
{
	return crypto_transfer_request(engine, &req->base);
}
EXPORT_SYMBOL_GPL(crypto_transfer_aead_request_to_engine);

int crypto_transfer_akcipher_request_to_engine(struct crypto_engine *engine, struct akcipher_request *req)
{
	return crypto_transfer_request(engine, &req->base);
}
EXPORT_SYMBOL_GPL(crypto_transfer_akcipher_request_to_engine);

int crypto_transfer_hash_request_to_engine(struct crypto_engine *engine, struct ahash_request *req)
{
	return crypto_transfer_request(engine, &req->base);
}
EXPORT_SYMBOL_GPL(crypto_transfer_hash_request_to_engine);

void crypto_finalize_skcipher_request(struct crypto_engine *engine, struct skcipher_request *req, int err)
{
	crypto_finalize_request(engine, &req->base, err);
}
EXPORT_SYMBOL_GPL(crypto_finalize_skcipher_request);

void crypto_finalize_ablkcipher_request(struct crypto_engine *engine, struct ablkcipher_request *req, int err)
{
	crypto_finalize_request(engine, &req->base, err);
}
EXPORT_SYMBOL_GPL(crypto_finalize_ablkcipher_request);

void crypto_finalize_aead_request(struct crypto_engine *engine, struct aead_request *req, int err)
{
	crypto_finalize_request(engine, &req->base, err);
}
EXPORT_SYMBOL_GPL(crypto_finalize_aead_request);

void crypto_finalize_akcipher_request(struct crypto_engine *engine, struct akcipher_request *req, int err)
{
	crypto_finalize_request(engine, &req->base, err);
}
EXPORT_SYMBOL_GPL(crypto_finalize_akcipher_request);

void crypto_finalize_hash_request(struct crypto_engine *engine, struct ahash_request *req, int err)
{
	crypto_finalize_request(engine, &req->base, err);
}
EXPORT_SYMBOL_GPL(crypto_finalize_hash_request);
