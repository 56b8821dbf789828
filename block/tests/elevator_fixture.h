// Host tests of the I/O schedulers: the registry as the start-up's initcalls fill it, and
// requests handed to a scheduler directly, so that its own order is what a test sees.
#pragma once

#include "mq_fixture.h"

#include "../../fs/sysfs/tests/sysfs_mount.h"

#include <ombri/elevator.h>
#include <ombri/iocontext.h>
#include <ombri/kernfs.h>

namespace elv_test {

using namespace mq_test;

// The schedulers registered in start-up order, and the context cache.
inline void elv_run(std::function<void()> fn)
{
	mq_run([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(iocontext_init(), 0);
			ASSERT_EQ(deadline_init(), 0);
			ASSERT_EQ(kyber_init(), 0);
		}
		fn();
	});
}

inline bool has_entry(struct kobject *kobj, const char *name)
{
	if (!kobj->sd)
		return false;
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
	if (kn)
		kernfs_put(kn);
	return kn != nullptr;
}

inline struct kobject *iosched_kobj(struct request_queue *q) { return q->elevator ? &q->elevator->kobj : nullptr; }

// A request of the scheduler's tags at a sector, without data, as submission makes one.
inline struct request *sched_rq(mqdisk &d, unsigned op, u64 sector, unsigned sectors = 8)
{
	struct request *rq = blk_mq_alloc_request(d.queue, op, 0);
	EXPECT_FALSE(IS_ERR(rq));
	rq->__sector = sector;
	rq->__data_len = sectors << 9;
	rq->rq_disk = d.disk;
	return rq;
}

// Hands requests to the scheduler as the glue does, one call per request.
inline void sched_insert(mqdisk &d, struct request *rq, bool at_head = false)
{
	struct elevator_queue *e = d.queue->elevator;
	LIST_HEAD(list);
	list_add(&rq->queuelist, &list);
	e->type->ops.insert_requests(d.queue->queue_hw_ctx[0], &list, at_head);
}

// Everything the scheduler gives out, in its order, each request freed after.
inline std::vector<u64> sched_drain(mqdisk &d, std::vector<unsigned> *ops = nullptr)
{
	struct elevator_queue *e = d.queue->elevator;
	std::vector<u64> order;
	while (struct request *rq = e->type->ops.dispatch_request(d.queue->queue_hw_ctx[0])) {
		order.push_back(blk_rq_pos(rq));
		if (ops)
			ops->push_back(req_op(rq));
		blk_mq_free_request(rq);
	}
	return order;
}

} // namespace elv_test
