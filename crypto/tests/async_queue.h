// The queue of the asynchronous test templates: requests wait in a crypto queue of
// `max_qlen` entries and are served later by a kernel task (a work item), as a hardware
// driver answers them. Past the limit a request that may backlog gets -EBUSY and is told
// -EINPROGRESS when it leaves the backlog; one that may not gets -ENOSPC. A request queued
// from within one of the queue's completions with CRYPTO_TFM_REQ_MAY_SLEEP still set is
// counted in `slept`. A test holds the worker with `hold`. Each template has its own queue
// (Tag) and says how to serve a request (`serve`).
#pragma once

#include "crypto_fixture.h"

#include <ombri/crypto/algapi.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

namespace crypto_test {

template <typename Tag> struct async_queue {
	using serve_fn = int (*)(struct crypto_async_request *);

	static inline DEFINE_SPINLOCK(lock);
	static inline struct crypto_queue queue;
	static inline struct work_struct work;
	static inline serve_fn serve;
	static inline std::atomic<bool> held{false};
	static inline std::atomic<int> served{0};
	static inline std::atomic<int> slept{0};
	static inline std::atomic<struct task_struct *> completing{nullptr};

	static void notify(struct crypto_async_request *req, int err)
	{
		completing = current;
		req->complete(req, err);
		completing = nullptr;
	}

	static void run(struct work_struct *)
	{
		for (;;) {
			spin_lock_bh(&lock);
			if (held) {
				spin_unlock_bh(&lock);
				return;
			}
			struct crypto_async_request *backlog = crypto_get_backlog(&queue);
			struct crypto_async_request *req = crypto_dequeue_request(&queue);
			spin_unlock_bh(&lock);
			if (!req)
				return;
			if (backlog)
				notify(backlog, -EINPROGRESS);
			int err = serve(req);
			served++;
			notify(req, err);
		}
	}

	static void hold(bool on)
	{
		held = on;
		if (!on)
			schedule_work(&work);
	}

	static int enqueue(struct crypto_async_request *req)
	{
		if (completing.load() == current && (req->flags & CRYPTO_TFM_REQ_MAY_SLEEP))
			slept++;
		spin_lock_bh(&lock);
		int err = crypto_enqueue_request(&queue, req);
		spin_unlock_bh(&lock);
		if (!held)
			schedule_work(&work);
		return err;
	}

	static void start(unsigned int max_qlen, serve_fn how)
	{
		INIT_WORK(&work, run);
		crypto_init_queue(&queue, max_qlen);
		serve = how;
		held = false;
		served = 0;
		slept = 0;
	}
	static void stop()
	{
		hold(false);
		flush_work(&work);
	}
};

} // namespace crypto_test
