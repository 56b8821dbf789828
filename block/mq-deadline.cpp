// The deadline I/O scheduler: requests of each direction kept sorted by sector and in
// arrival order with an expiry time. It dispatches batches of sector-ordered requests,
// prefers reads, lets writes wait for a bounded number of read batches and goes back to
// the oldest request of a direction once it has expired.
#include <ombri/blk-mq.h>
#include <ombri/ctype.h>
#include <ombri/elevator.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/module.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>

#include "blk-mq.h"

// Each sortable request sits in two structures at once, a tree by sector and a list by arrival,
// while passthrough and head insertions go to a plain dispatch list that is served first.
// dd_insert_requests fills them, the merge hooks keep both views consistent, and
// __dd_dispatch_request picks a request and removes it from both. next_rq carries the position of
// the running batch from one dispatch to the next. Insertion, dispatch and bio merging take
// dd->lock, and the helpers below rely on their caller holding it.
static const int read_expire = HZ / 2;
static const int write_expire = 5 * HZ;
// With 2, two read batches may pass while writes wait, and the third choice goes to writes.
static const int writes_starved = 2;
static const int fifo_batch = 16;

// One instance per request queue. Arrays of two are indexed by direction, READ or WRITE.
struct deadline_data {
	struct rb_root sort_list[2];
	struct list_head fifo_list[2];
	// Where the current batch would continue. At most one of the two is set, because
	// deadline_move_request clears both before storing the successor.
	struct request *next_rq[2];
	// Requests handed out in the current batch, compared with fifo_batch.
	unsigned int batching;
	// Read batches chosen while writes were waiting, since the last write batch.
	unsigned int starved;
	// In ticks; the attributes convert from and to milliseconds.
	int fifo_expire[2];
	int fifo_batch;
	int writes_starved;
	int front_merges;
	spinlock_t lock;
	spinlock_t zone_lock;
	struct list_head dispatch;
};

static struct rb_root *deadline_rb_root(struct deadline_data *dd, struct request *rq)
{
	return &dd->sort_list[rq_data_dir(rq)];
}

static struct request *deadline_latter_request(struct request *rq)
{
	struct rb_node *node = rb_next(&rq->rb_node);
	return node ? rb_entry_rq(node) : nullptr;
}

static void deadline_add_rq_rb(struct deadline_data *dd, struct request *rq)
{
	elv_rb_add(deadline_rb_root(dd, rq), rq);
}

// The batch position must move on before the node leaves the tree, since the successor is found
// through the node. Otherwise next_rq would point at a request that is no longer queued.
static void deadline_del_rq_rb(struct deadline_data *dd, struct request *rq)
{
	const int data_dir = rq_data_dir(rq);
	if (dd->next_rq[data_dir] == rq)
		dd->next_rq[data_dir] = deadline_latter_request(rq);
	elv_rb_del(deadline_rb_root(dd, rq), rq);
}

static void deadline_remove_request(struct request_queue *q, struct request *rq)
{
	struct deadline_data *dd = (struct deadline_data *)q->elevator->elevator_data;
	list_del_init(&rq->queuelist);
	// Requests that were not sorted have no tree node to take out.
	if (!RB_EMPTY_NODE(&rq->rb_node))
		deadline_del_rq_rb(dd, rq);
	elv_rqhash_del(q, rq);
	// The queue caches a merge candidate, which must not outlive the request's stay here.
	if (q->last_merge == rq)
		q->last_merge = nullptr;
}

static void dd_request_merged(struct request_queue *q, struct request *req, enum elv_merge type)
{
	struct deadline_data *dd = (struct deadline_data *)q->elevator->elevator_data;
	// A front merge moved the start sector: the request's place in the tree changes.
	if (type == ELEVATOR_FRONT_MERGE) {
		// The tree is found by direction and the node by its links, so removal works although the
		// start sector has already changed.
		elv_rb_del(deadline_rb_root(dd, req), req);
		deadline_add_rq_rb(dd, req);
	}
}

static void dd_merged_requests(struct request_queue *q, struct request *req, struct request *next)
{
	// The survivor inherits the earlier deadline and its place in the arrival order.
	if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
		if (time_before((unsigned long)next->fifo_time, (unsigned long)req->fifo_time)) {
			// This places req directly behind next; once next is removed below, req stands exactly
			// where next was. The move therefore has to come before the removal.
			list_move(&req->queuelist, &next->queuelist);
			req->fifo_time = next->fifo_time;
		}
	}
	deadline_remove_request(q, next);
}

// Takes a request for dispatch and makes its successor in sector order the next of the batch. The
// successor is looked up first, while rq is still in the tree; it is null at the highest sector,
// which ends the batch.
static void deadline_move_request(struct deadline_data *dd, struct request *rq)
{
	const int data_dir = rq_data_dir(rq);
	dd->next_rq[READ] = nullptr;
	dd->next_rq[WRITE] = nullptr;
	dd->next_rq[data_dir] = deadline_latter_request(rq);
	deadline_remove_request(rq->q, rq);
}

// The list must not be empty, as its head is used unchecked. The signed difference keeps the
// comparison right when jiffies wraps: a request that expires at tick 100 counts as expired from
// tick 100 on.
static bool deadline_check_fifo(struct deadline_data *dd, int ddir)
{
	struct request *rq = rq_entry_fifo(dd->fifo_list[ddir].next);
	return (long)(jiffies - (unsigned long)rq->fifo_time) >= 0;
}

static struct request *__dd_dispatch_request(struct deadline_data *dd)
{
	struct request *rq, *next_rq;
	int data_dir;

	// These requests skip sorting, batching and expiry, and do not count towards the batch.
	if (!list_empty(&dd->dispatch)) {
		rq = list_first_entry(&dd->dispatch, struct request, queuelist);
		list_del_init(&rq->queuelist);
		goto done;
	}
	{
		const bool reads = !list_empty(&dd->fifo_list[READ]);
		const bool writes = !list_empty(&dd->fifo_list[WRITE]);

		// Since at most one direction has a next request, the order of these two checks does not
		// favour writes.
		rq = dd->next_rq[WRITE];
		if (!rq)
			rq = dd->next_rq[READ];
		// Within a batch expiry is not looked at, so an expired request may wait for up to
		// fifo_batch dispatches before it is considered.
		if (rq && dd->batching < (unsigned)dd->fifo_batch)
			goto dispatch_request;

		if (reads) {
			BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[READ]));
			// The counter grows only when writes are waiting. With the limit at 2 it is compared
			// as 0, 1 and 2: the first two choices go to reads, the third to writes, which reset
			// it to 0.
			if (writes && (dd->starved++ >= (unsigned)dd->writes_starved))
				goto dispatch_writes;
			data_dir = READ;
			goto dispatch_find_request;
		}
		if (writes) {
dispatch_writes:
			BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[WRITE]));
			dd->starved = 0;
			data_dir = WRITE;
			goto dispatch_find_request;
		}
		return nullptr;
	}

dispatch_find_request:
	next_rq = dd->next_rq[data_dir];
	// Starts a new batch at the oldest request if that one has expired or if there is no position
	// to continue from, as after a change of direction. Otherwise the sweep goes on from where the
	// last batch of this direction stopped.
	if (deadline_check_fifo(dd, data_dir) || !next_rq)
		rq = rq_entry_fifo(dd->fifo_list[data_dir].next);
	else
		rq = next_rq;
	// The chosen request counts as the first of the new batch through the increment below.
	dd->batching = 0;

dispatch_request:
	dd->batching++;
	deadline_move_request(dd, rq);
done:
	rq->rq_flags |= RQF_STARTED;
	return rq;
}

static struct request *dd_dispatch_request(struct blk_mq_hw_ctx *hctx)
{
	struct deadline_data *dd = (struct deadline_data *)hctx->queue->elevator->elevator_data;
	spin_lock(&dd->lock);
	struct request *rq = __dd_dispatch_request(dd);
	spin_unlock(&dd->lock);
	return rq;
}

static void dd_exit_queue(struct elevator_queue *e)
{
	struct deadline_data *dd = (struct deadline_data *)e->elevator_data;
	// Requests still queued here would be lost with the freed lists, so this stops hard instead.
	BUG_ON(!list_empty(&dd->fifo_list[READ]));
	BUG_ON(!list_empty(&dd->fifo_list[WRITE]));
	kfree(dd);
}

static int dd_init_queue(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	// Zeroed memory supplies the start values not set below: no batch position, and both counters
	// at 0.
	struct deadline_data *dd = (struct deadline_data *)kzalloc_node(sizeof(*dd), GFP_KERNEL, q->node);
	if (!dd) {
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	eq->elevator_data = dd;
	INIT_LIST_HEAD(&dd->fifo_list[READ]);
	INIT_LIST_HEAD(&dd->fifo_list[WRITE]);
	dd->sort_list[READ] = RB_ROOT;
	dd->sort_list[WRITE] = RB_ROOT;
	dd->fifo_expire[READ] = read_expire;
	dd->fifo_expire[WRITE] = write_expire;
	dd->writes_starved = writes_starved;
	dd->front_merges = 1;
	dd->fifo_batch = fifo_batch;
	spin_lock_init(&dd->lock);
	spin_lock_init(&dd->zone_lock);
	INIT_LIST_HEAD(&dd->dispatch);
	// Assigned last, because the other hooks reach their data through q->elevator.
	q->elevator = eq;
	return 0;
}

static int dd_request_merge(struct request_queue *q, struct request **rq, struct bio *bio)
{
	struct deadline_data *dd = (struct deadline_data *)q->elevator->elevator_data;
	// A front merge needs a request that starts exactly where the bio ends. A bio of 8 sectors at
	// 100 ends at 108, so the tree is searched for a request starting at 108.
	u64 sector = bio_end_sector(bio);
	if (!dd->front_merges)
		return ELEVATOR_NO_MERGE;
	struct request *__rq = elv_rb_find(&dd->sort_list[bio_data_dir(bio)], sector);
	if (__rq) {
		BUG_ON(sector != blk_rq_pos(__rq));
		if (elv_bio_merge_ok(__rq, bio)) {
			*rq = __rq;
			if (blk_discard_mergable(__rq))
				return ELEVATOR_DISCARD_MERGE;
			return ELEVATOR_FRONT_MERGE;
		}
	}
	return ELEVATOR_NO_MERGE;
}

static bool dd_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	struct deadline_data *dd = (struct deadline_data *)q->elevator->elevator_data;
	struct request *free = nullptr;
	spin_lock(&dd->lock);
	// The merge attempt calls back into this scheduler's merge hooks, so those run with dd->lock
	// already held and must not take it.
	bool ret = blk_mq_sched_try_merge(q, bio, nr_segs, &free);
	spin_unlock(&dd->lock);
	// A request made redundant by the merge is freed outside the lock.
	if (free)
		blk_mq_free_request(free);
	return ret;
}

// Called with dd->lock held.
static void dd_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head)
{
	struct request_queue *q = hctx->queue;
	struct deadline_data *dd = (struct deadline_data *)q->elevator->elevator_data;
	const int data_dir = rq_data_dir(rq);

	// If the request was absorbed by one already queued, there is nothing left to insert.
	if (blk_mq_sched_try_insert_merge(q, rq))
		return;
	blk_mq_sched_request_inserted(rq);
	if (at_head) {
		list_add(&rq->queuelist, &dd->dispatch);
	} else if (blk_rq_is_passthrough(rq)) {
		// Passthrough requests carry commands whose position says nothing about a sector, so they
		// keep their arrival order.
		list_add_tail(&rq->queuelist, &dd->dispatch);
	} else {
		deadline_add_rq_rb(dd, rq);
		// A request that may not be merged is still sorted and given a deadline, but it stays out
		// of the hash in which merge candidates are looked up.
		if (rq_mergeable(rq)) {
			elv_rqhash_add(q, rq);
			if (!q->last_merge)
				q->last_merge = rq;
		}
		// The deadline is fixed at insertion, so a later change of the tunable affects new
		// requests alone. Because every request of a direction gets the same allowance, the list
		// head is normally the first to expire.
		rq->fifo_time = jiffies + (unsigned long)dd->fifo_expire[data_dir];
		list_add_tail(&rq->queuelist, &dd->fifo_list[data_dir]);
	}
}

static void dd_insert_requests(struct blk_mq_hw_ctx *hctx, struct list_head *list, bool at_head)
{
	struct deadline_data *dd = (struct deadline_data *)hctx->queue->elevator->elevator_data;
	spin_lock(&dd->lock);
	while (!list_empty(list)) {
		struct request *rq = list_first_entry(list, struct request, queuelist);
		// Unlinked first, because dd_insert_request puts the same list node on one of the
		// scheduler's own lists.
		list_del_init(&rq->queuelist);
		dd_insert_request(hctx, rq, at_head);
	}
	spin_unlock(&dd->lock);
}

// Present only so that every request carries scheduler data and finish_request is called.
static void dd_prepare_request(struct request *, struct bio *) {}

static void dd_finish_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	if (blk_queue_is_zoned(q)) {
		struct deadline_data *dd = (struct deadline_data *)q->elevator->elevator_data;
		unsigned long flags;
		spin_lock_irqsave(&dd->zone_lock, flags);
		if (!list_empty(&dd->fifo_list[WRITE]))
			blk_mq_sched_mark_restart_hctx(rq->mq_hctx);
		spin_unlock_irqrestore(&dd->zone_lock, flags);
	}
}

// Runs without the lock. The sector trees need no check, since a sorted request is on an arrival
// list as well.
static bool dd_has_work(struct blk_mq_hw_ctx *hctx)
{
	struct deadline_data *dd = (struct deadline_data *)hctx->queue->elevator->elevator_data;
	return !list_empty_careful(&dd->dispatch) || !list_empty_careful(&dd->fifo_list[0]) ||
	       !list_empty_careful(&dd->fifo_list[1]);
}

/* Tunables. */

// Leading blanks and a sign are accepted; parsing stops at the first non-digit and text
// without digits is 0. A store never fails.
static int deadline_var_store(const char *page)
{
	const char *p = skip_spaces(page);
	if (*p == '+')
		p++;
	return (int)simple_strtol(p, nullptr, 10);
}

static ssize_t deadline_var_show(int var, char *page) { return sprintf(page, "%d\n", var); }

static struct deadline_data *dd_of(struct elevator_queue *e) { return (struct deadline_data *)e->elevator_data; }

static ssize_t deadline_read_expire_show(struct elevator_queue *e, char *page)
{
	return deadline_var_show((int)jiffies_to_msecs((unsigned long)dd_of(e)->fifo_expire[READ]), page);
}
static ssize_t deadline_write_expire_show(struct elevator_queue *e, char *page)
{
	return deadline_var_show((int)jiffies_to_msecs((unsigned long)dd_of(e)->fifo_expire[WRITE]), page);
}
static ssize_t deadline_writes_starved_show(struct elevator_queue *e, char *page)
{
	return deadline_var_show(dd_of(e)->writes_starved, page);
}
static ssize_t deadline_front_merges_show(struct elevator_queue *e, char *page)
{
	return deadline_var_show(dd_of(e)->front_merges, page);
}
static ssize_t deadline_fifo_batch_show(struct elevator_queue *e, char *page)
{
	return deadline_var_show(dd_of(e)->fifo_batch, page);
}

// Negative input becomes 0, which makes requests expire at once. Milliseconds are rounded up to
// whole ticks: with 250 ticks a second, 5 is stored as 2 ticks and reads back as 8.
static int deadline_expire_value(const char *page)
{
	int v = deadline_var_store(page);
	if (v < 0)
		v = 0;
	// Shown again in milliseconds as an int: whole ticks of it must fit.
	if (v > INT_MAX - 3)
		v = INT_MAX - 3;
	return (int)msecs_to_jiffies((unsigned)v);
}
static ssize_t deadline_read_expire_store(struct elevator_queue *e, const char *page, size_t count)
{
	dd_of(e)->fifo_expire[READ] = deadline_expire_value(page);
	return (ssize_t)count;
}
static ssize_t deadline_write_expire_store(struct elevator_queue *e, const char *page, size_t count)
{
	dd_of(e)->fifo_expire[WRITE] = deadline_expire_value(page);
	return (ssize_t)count;
}
static ssize_t deadline_writes_starved_store(struct elevator_queue *e, const char *page, size_t count)
{
	dd_of(e)->writes_starved = deadline_var_store(page);
	return (ssize_t)count;
}
static ssize_t deadline_front_merges_store(struct elevator_queue *e, const char *page, size_t count)
{
	// Reduced to 0 or 1, so what is read back may differ from what was written.
	dd_of(e)->front_merges = deadline_var_store(page) > 0 ? 1 : 0;
	return (ssize_t)count;
}
static ssize_t deadline_fifo_batch_store(struct elevator_queue *e, const char *page, size_t count)
{
	int v = deadline_var_store(page);
	// Negative input is stored as 0, because the dispatch code compares the value as unsigned and
	// would see a huge batch. With 0 no batch continues, and each dispatch chooses the direction
	// anew.
	dd_of(e)->fifo_batch = v < 0 ? 0 : v;
	return (ssize_t)count;
}

// Builds an entry from one word, so the attribute's file name and its show and store functions
// must share that name.
#define DD_ATTR(name) \
	{ {#name, 0644}, deadline_##name##_show, deadline_##name##_store }

static struct elv_fs_entry deadline_attrs[] = {
	DD_ATTR(read_expire), DD_ATTR(write_expire), DD_ATTR(writes_starved), DD_ATTR(front_merges),
	DD_ATTR(fifo_batch),  {{nullptr, 0}, nullptr, nullptr},
};

// The neighbour hooks come from the elevator core's tree helpers, which works because requests are
// sorted through their rb_node.
static struct elevator_type mq_deadline = {
	.icq_cache = nullptr,
	.ops =
		{
			.init_sched = dd_init_queue,
			.exit_sched = dd_exit_queue,
			.init_hctx = nullptr,
			.exit_hctx = nullptr,
			.depth_updated = nullptr,
			.allow_merge = nullptr,
			.bio_merge = dd_bio_merge,
			.request_merge = dd_request_merge,
			.request_merged = dd_request_merged,
			.requests_merged = dd_merged_requests,
			.limit_depth = nullptr,
			.prepare_request = dd_prepare_request,
			.finish_request = dd_finish_request,
			.insert_requests = dd_insert_requests,
			.dispatch_request = dd_dispatch_request,
			.has_work = dd_has_work,
			.completed_request = nullptr,
			.requeue_request = nullptr,
			.former_request = elv_rb_former_request,
			.next_request = elv_rb_latter_request,
			.init_icq = nullptr,
			.exit_icq = nullptr,
		},
	.icq_size = 0,
	.icq_align = 0,
	.elevator_attrs = deadline_attrs,
	.elevator_name = "mq-deadline",
	.elevator_alias = "deadline",
	.elevator_features = ELEVATOR_F_ZBD_SEQ_WRITE,
	.elevator_owner = THIS_MODULE,
	.icq_cache_name = {},
	.list = {},
};

int deadline_init(void) { return elv_register(&mq_deadline); }
module_init(deadline_init);

MODULE_INFO(alias, "mq-deadline-iosched");
MODULE_DESCRIPTION("MQ deadline IO scheduler");
