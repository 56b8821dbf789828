// The request engine of multi-queue queues: requests bound to tags, their life from
// allocation through plugging, insertion or direct issue to completion, ending and
// freeing, the requeue list and the time-out scan.
#include <ombri/blk-mq.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/elevator.h>
#include <ombri/iocontext.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sort.h>
#include <ombri/timekeeping.h>
#include <asm/current.h>

#include "blk-mq.h"
#include "blk-stat.h"
#include "blk.h"

// Tags and requests are paired by index: blk_mq_get_request takes a queue reference and a tag,
// then fills the request that sits at that tag. blk_mq_make_request parks the result in the task's
// plug, hands it to the scheduler glue or flush machinery, or issues it through queue_rq. The
// state field ties the rest together: starting makes a request in flight, completion makes it
// complete, freeing or requeueing makes it idle, and the time-out scan acts only on requests in
// flight. Unless an end_io takes over, ending drops the owner's reference, and the last drop
// returns the tags and then the queue reference.
static inline bool rq_is_sync(struct request *rq) { return op_is_sync_rq(rq->cmd_flags); }

// The cookie packs the hardware queue number above the tag. Tag 5 on queue 2 gives 5 | (2 <<
// BLK_QC_T_SHIFT); with tag -1 and internal_tag 9 it is 9 | (2 << BLK_QC_T_SHIFT) |
// BLK_QC_T_INTERNAL, the extra bit saying which tag map the number indexes.
static blk_qc_t request_to_qc_t(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	if (rq->tag != -1)
		return (blk_qc_t)rq->tag | (hctx->queue_num << BLK_QC_T_SHIFT);
	return (blk_qc_t)rq->internal_tag | (hctx->queue_num << BLK_QC_T_SHIFT) | BLK_QC_T_INTERNAL;
}

// Time stamps cost a clock read: only accounting and statistics want them.
static bool blk_mq_need_time_stamp(struct request *rq)
{
	// RQF_STATS is set in blk_mq_start_request, after allocation, so the answer for one request
	// can differ between allocation and ending.
	return (rq->rq_flags & (RQF_IO_STAT | RQF_STATS)) || rq->q->elevator;
}

// The request memory exists already, so whatever its former use left must be reset here; the state
// is not touched, since blk_mq_free_request left it idle. The flags must be the same as when the
// tag was taken, because the tag only has meaning in the map they select.
static struct request *blk_mq_rq_ctx_init(struct blk_mq_alloc_data *data, unsigned int tag, u64 alloc_time_ns)
{
	struct blk_mq_tags *tags = blk_mq_tags_from_data(data);
	struct request *rq = tags->static_rqs[tag];
	req_flags_t rq_flags = 0;

	if (data->flags & BLK_MQ_REQ_INTERNAL) {
		rq->tag = -1;
		rq->internal_tag = (int)tag;
	} else {
		// nr_active counts this context's requests that hold a shared driver tag. RQF_MQ_INFLIGHT
		// records that this one was counted, so that freeing takes it off once.
		if (data->hctx->flags & BLK_MQ_F_TAG_SHARED) {
			rq_flags = RQF_MQ_INFLIGHT;
			atomic_inc(&data->hctx->nr_active);
		}
		rq->tag = (int)tag;
		rq->internal_tag = -1;
		// Lookup by driver tag goes through this table. A request with only a scheduler tag has no
		// driver tag to be filed under yet.
		data->hctx->tags->rqs[rq->tag] = rq;
	}

	rq->q = data->q;
	rq->mq_ctx = data->ctx;
	rq->mq_hctx = data->hctx;
	// A plain assignment wipes the flags of the former use, which is why the in-flight flag was
	// gathered in a local variable first.
	rq->rq_flags = rq_flags;
	rq->cmd_flags = data->cmd_flags;
	if (data->flags & BLK_MQ_REQ_PREEMPT)
		rq->rq_flags |= RQF_PREEMPT;
	if (blk_queue_io_stat(data->q))
		rq->rq_flags |= RQF_IO_STAT;
	INIT_LIST_HEAD(&rq->queuelist);
	INIT_HLIST_NODE(&rq->hash);
	RB_CLEAR_NODE(&rq->rb_node);
	rq->rq_disk = nullptr;
	rq->part = nullptr;
	rq->bio = rq->biotail = nullptr;
	// This has to follow the flag and queue assignments, since blk_mq_need_time_stamp reads both.
	rq->start_time_ns = blk_mq_need_time_stamp(rq) ? alloc_time_ns : 0;
	rq->io_start_time_ns = 0;
	rq->stats_sectors = 0;
	rq->nr_phys_segments = 0;
	rq->extra_len = 0;
	WRITE_ONCE(rq->deadline, 0UL);
	rq->timeout = 0;
	rq->end_io = nullptr;
	rq->end_io_data = nullptr;
	data->ctx->rq_dispatched[op_is_sync_rq(data->cmd_flags)]++;
	// The single reference belongs to whoever will free the request; a tag iterator may add its
	// own on top.
	refcount_set(&rq->ref, 1);
	return rq;
}

// The queue reference is taken without a check for a dying queue, so the caller must already be
// inside the queue. A context or software queue preset in data is kept, which is how
// blk_mq_alloc_request_hctx aims at one hardware queue.
static struct request *blk_mq_get_request(struct request_queue *q, struct bio *bio, struct blk_mq_alloc_data *data)
{
	bool clear_ctx_on_error = false;
	// The clock is read before the tag is sought, so time spent waiting for a tag counts towards
	// the request.
	u64 alloc_time_ns = ktime_get_ns();

	// Each request holds the queue for its whole life.
	percpu_ref_get(&q->q_usage_counter);
	data->q = q;
	if (likely(!data->ctx)) {
		data->ctx = blk_mq_get_ctx(q);
		clear_ctx_on_error = true;
	}
	if (likely(!data->hctx))
		data->hctx = blk_mq_map_queue(q, data->cmd_flags, data->ctx);
	if (data->cmd_flags & REQ_NOWAIT)
		data->flags |= BLK_MQ_REQ_NOWAIT;
	struct elevator_queue *e = q->elevator;
	if (e) {
		// With a scheduler the request first takes one of its tags; the driver's comes at
		// dispatch. Flushes go past the scheduler and are not limited by it.
		data->flags |= BLK_MQ_REQ_INTERNAL;
		if (!op_is_flush(data->cmd_flags) && e->type->ops.limit_depth && !(data->flags & BLK_MQ_REQ_RESERVED))
			e->type->ops.limit_depth(data->cmd_flags, data);
	} else {
		// With no scheduler the driver tag is taken right below, so the context has to be marked
		// as a user of the shared tags first.
		blk_mq_tag_busy(data->hctx);
	}

	unsigned int tag = blk_mq_get_tag(data);
	if (tag == BLK_MQ_TAG_FAIL) {
		// Only a software queue picked here is forgotten; one the caller preset stays in place.
		if (clear_ctx_on_error)
			data->ctx = nullptr;
		blk_queue_exit(q);
		return nullptr;
	}
	struct request *rq = blk_mq_rq_ctx_init(data, tag, alloc_time_ns);
	if (!op_is_flush(data->cmd_flags)) {
		// Cleared before the scheduler sees the request: blk_mq_free_request drops an io context
		// reference for any icq it finds, and a stale pointer would drop one never taken.
		rq->elv.icq = nullptr;
		if (e && e->type->ops.prepare_request) {
			if (e->type->icq_cache)
				blk_mq_sched_assign_ioc(rq);
			e->type->ops.prepare_request(rq, bio);
			// The finish, completed and requeue hooks are called only with this flag, so a
			// scheduler never hears of a request it did not prepare.
			rq->rq_flags |= RQF_ELVPRIV;
		}
	}
	data->hctx->queued++;
	return rq;
}

struct request *blk_mq_alloc_request(struct request_queue *q, unsigned int op, blk_mq_req_flags_t flags)
{
	struct blk_mq_alloc_data alloc_data = {};
	alloc_data.flags = flags;
	alloc_data.cmd_flags = op;
	// This reference covers only the allocation itself. blk_mq_get_request takes a second one for
	// the request, so the first can be dropped whatever the outcome.
	int ret = blk_queue_enter(q, flags);
	if (ret)
		return (struct request *)ERR_PTR(ret);
	struct request *rq = blk_mq_get_request(q, nullptr, &alloc_data);
	blk_queue_exit(q);
	// A caller that may wait fails only when the queue died under it.
	if (!rq)
		return (struct request *)ERR_PTR((alloc_data.flags & BLK_MQ_REQ_NOWAIT) ? -EWOULDBLOCK : -ENODEV);
	// There is no bio to take a position or size from, so the request starts empty, with an
	// all-ones sector, for the caller to fill in.
	rq->__data_len = 0;
	rq->__sector = (u64)-1;
	rq->bio = rq->biotail = nullptr;
	return rq;
}
EXPORT_SYMBOL(blk_mq_alloc_request);

// Allocates from one chosen hardware queue. An index out of range gives -EIO; a context that is
// unmapped or has no online CPU gives -EXDEV.
struct request *blk_mq_alloc_request_hctx(struct request_queue *q, unsigned int op, blk_mq_req_flags_t flags,
					  unsigned int hctx_idx)
{
	struct blk_mq_alloc_data alloc_data = {};
	alloc_data.flags = flags;
	alloc_data.cmd_flags = op;
	// The caller may run on any CPU, not one the context serves, so it cannot wait for
	// that context's tags.
	WARN_ON_ONCE(!(flags & BLK_MQ_REQ_NOWAIT));
	if (hctx_idx >= q->nr_hw_queues)
		return (struct request *)ERR_PTR(-EIO);
	int ret = blk_queue_enter(q, flags);
	if (ret)
		return (struct request *)ERR_PTR(ret);
	alloc_data.hctx = q->queue_hw_ctx[hctx_idx];
	if (!blk_mq_hw_queue_mapped(alloc_data.hctx)) {
		blk_queue_exit(q);
		return (struct request *)ERR_PTR(-EXDEV);
	}
	// Starting from -1 makes the search include CPU 0. If the context serves CPUs 2 and 3 and only
	// 3 is online, the result is 3.
	unsigned int cpu = cpumask_next_and(-1, &alloc_data.hctx->cpumask, cpu_online_mask);
	if (cpu >= nr_cpu_ids) {
		blk_queue_exit(q);
		return (struct request *)ERR_PTR(-EXDEV);
	}
	alloc_data.ctx = __blk_mq_get_ctx(q, cpu);
	struct request *rq = blk_mq_get_request(q, nullptr, &alloc_data);
	blk_queue_exit(q);
	if (!rq)
		return (struct request *)ERR_PTR(-EWOULDBLOCK);
	return rq;
}
EXPORT_SYMBOL_GPL(blk_mq_alloc_request_hctx);

static void __blk_mq_free_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	// Copied before any tag goes back: once the tag that owns this request is returned, another
	// allocation may refill it, so the request must not be read after that.
	const int sched_tag = rq->internal_tag;

	rq->mq_hctx = nullptr;
	if (rq->tag != -1)
		blk_mq_put_tag(hctx->tags, ctx, (unsigned)rq->tag);
	if (sched_tag != -1)
		blk_mq_put_tag(hctx->sched_tags, ctx, (unsigned)sched_tag);
	// The restart comes after the tags are back, so that a dispatch waiting for one can find it.
	blk_mq_sched_restart(hctx);
	// Last of all, because the request's reference is what keeps the queue and its contexts in
	// use.
	blk_queue_exit(q);
}

// Undoes the allocation in two parts: scheduler data and counters at once, tags only when the last
// reference goes. If an iterator still pins the request, its own drop returns the tags.
void blk_mq_free_request(struct request *rq)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;

	struct request_queue *q = rq->q;
	struct elevator_queue *e = q->elevator;
	if (rq->rq_flags & RQF_ELVPRIV) {
		if (e && e->type->ops.finish_request)
			e->type->ops.finish_request(rq);
		if (rq->elv.icq) {
			put_io_context(rq->elv.icq->ioc);
			rq->elv.icq = nullptr;
		}
	}
	rq->rq_flags &= ~RQF_ELVPRIV;
	ctx->rq_completed[rq_is_sync(rq)]++;
	if (rq->rq_flags & RQF_MQ_INFLIGHT)
		atomic_dec(&hctx->nr_active);
	// Set before the reference is dropped, so that a scan still holding the request sees it as
	// idle, and the next user of the tag finds it idle too.
	WRITE_ONCE(rq->state, MQ_RQ_IDLE);
	if (refcount_dec_and_test(&rq->ref))
		__blk_mq_free_request(rq);
}
EXPORT_SYMBOL_GPL(blk_mq_free_request);

// Drops a reference without the accounting of blk_mq_free_request, which suits a holder that
// merely pinned the request. A flush request is finished through its end_io instead of by
// returning tags here.
void blk_mq_put_rq_ref(struct request *rq)
{
	if (is_flush_rq(rq, rq->mq_hctx))
		rq->end_io(rq, BLK_STS_OK);
	else if (refcount_dec_and_test(&rq->ref))
		__blk_mq_free_request(rq);
}

// Expects the data to have been accounted already, as blk_mq_end_request does. Statistics and the
// scheduler hook come first, since end_io or the free may give the request away.
void __blk_mq_end_request(struct request *rq, blk_status_t error)
{
	u64 now = 0;
	if (blk_mq_need_time_stamp(rq))
		now = ktime_get_ns();
	if (rq->rq_flags & RQF_STATS) {
		struct request_queue *q = rq->q;
		// The polling statistics window is opened on demand for 100 ms, and only when none is
		// running.
		if (test_bit(QUEUE_FLAG_POLL_STATS, &q->queue_flags) && !blk_stat_is_active(q->poll_cb))
			blk_stat_activate_msecs(q->poll_cb, 100);
		blk_stat_add(rq, now);
	}
	{
		struct elevator_queue *e = rq->q->elevator;
		if (e && (rq->rq_flags & RQF_ELVPRIV) && e->type->ops.completed_request)
			e->type->ops.completed_request(rq, now);
	}
	blk_account_io_done(rq, now);
	if (rq->end_io) {
		rq->end_io(rq, error);
	} else {
		blk_mq_free_request(rq);
	}
}
EXPORT_SYMBOL(__blk_mq_end_request);

// A true result from blk_update_request means bytes are left over. Having passed the full length,
// that would be a broken request, so it stops the kernel.
void blk_mq_end_request(struct request *rq, blk_status_t error)
{
	if (blk_update_request(rq, error, blk_rq_bytes(rq)))
		BUG();
	__blk_mq_end_request(rq, error);
}
EXPORT_SYMBOL(blk_mq_end_request);

static void __blk_mq_complete_request_remote(void *data)
{
	struct request *rq = (struct request *)data;
	rq->q->mq_ops->complete(rq);
}

// Picks the CPU that runs the driver's complete operation. For a request submitted on CPU 2 whose
// interrupt lands on CPU 6, it runs on 6 if the two share a cache, else on 2 if that is online.
// QUEUE_FLAG_SAME_FORCE skips the cache test, so only the very same CPU counts as local.
bool blk_mq_complete_request(struct request *rq)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct request_queue *q = rq->q;

	// Written before the request is handed on, since the complete operation may end and free it.
	// From here the time-out scan passes over it.
	WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
	// One hardware queue: its interrupt may arrive anywhere, so the softirq steers it.
	if (q->nr_hw_queues == 1) {
		__blk_complete_request(rq);
		return true;
	}
	if ((rq->cmd_flags & REQ_HIPRI) || !test_bit(QUEUE_FLAG_SAME_COMP, &q->queue_flags)) {
		q->mq_ops->complete(rq);
		return true;
	}
	// Keeps the task on this CPU, so the number compared below stays true until the call is sent
	// or the request is completed locally.
	preempt_disable();
	int cpu = (int)smp_processor_id();
	bool shared = false;
	if (!test_bit(QUEUE_FLAG_SAME_FORCE, &q->queue_flags))
		shared = cpus_share_cache(cpu, (int)ctx->cpu);
	if (cpu != (int)ctx->cpu && !shared && cpu_online(ctx->cpu)) {
		// The call data lives inside the request, so sending the call needs no memory allocation.
		rq->csd.func = __blk_mq_complete_request_remote;
		rq->csd.info = rq;
		rq->csd.flags = 0;
		smp_call_function_single_async((int)ctx->cpu, rq_csd(rq));
	} else {
		q->mq_ops->complete(rq);
	}
	preempt_enable();
	return true;
}
EXPORT_SYMBOL(blk_mq_complete_request);

// A completed request counts as started too, which lets requeueing roll back both states.
int blk_mq_request_started(struct request *rq) { return blk_mq_rq_state(rq) != MQ_RQ_IDLE; }
EXPORT_SYMBOL_GPL(blk_mq_request_started);

int blk_mq_request_completed(struct request *rq) { return blk_mq_rq_state(rq) == MQ_RQ_COMPLETE; }
EXPORT_SYMBOL_GPL(blk_mq_request_completed);

void blk_mq_start_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	if (test_bit(QUEUE_FLAG_STATS, &q->queue_flags)) {
		rq->io_start_time_ns = ktime_get_ns();
		rq->stats_sectors = (unsigned short)blk_rq_sectors(rq);
		rq->rq_flags |= RQF_STATS;
	}
	WARN_ON_ONCE(blk_mq_rq_state(rq) != MQ_RQ_IDLE);
	// The timer is set up before the state changes, so a scan that sees the request in flight does
	// not judge it by a leftover deadline.
	blk_add_timer(rq);
	WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
	// The drain buffer takes one more segment. Three segments become four here, and requeueing
	// takes the extra one off again; otherwise the next start would make it five.
	if (q->dma_drain_size && blk_rq_bytes(rq))
		rq->nr_phys_segments++;
}
EXPORT_SYMBOL(blk_mq_start_request);

// Back to the state before the driver saw it: no driver tag beside a scheduler tag, idle.
static void __blk_mq_requeue_request(struct request *rq)
{
	struct request_queue *q = rq->q;
	blk_mq_put_driver_tag(rq);
	if (q->elevator && (rq->rq_flags & RQF_ELVPRIV) && q->elevator->type->ops.requeue_request)
		q->elevator->type->ops.requeue_request(rq);
	// A driver may refuse a request before starting it. Then there is neither a state nor a drain
	// segment to undo.
	if (blk_mq_request_started(rq)) {
		WRITE_ONCE(rq->state, MQ_RQ_IDLE);
		rq->rq_flags &= ~RQF_TIMED_OUT;
		if (q->dma_drain_size && blk_rq_bytes(rq))
			rq->nr_phys_segments--;
	}
}

// The roll-back must come first: as soon as the request is on the list, the requeue work may pick
// it up and insert it again.
void blk_mq_requeue_request(struct request *rq, bool kick_requeue_list)
{
	__blk_mq_requeue_request(rq);
	blk_mq_add_to_requeue_list(rq, true, kick_requeue_list);
}
EXPORT_SYMBOL(blk_mq_requeue_request);

void blk_mq_requeue_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, requeue_work.work);
	LIST_HEAD(rq_list);
	struct request *rq, *next;

	spin_lock_irq(&q->requeue_lock);
	// Taking the whole list in one go keeps the lock short and lets new requeues gather for a
	// later run.
	list_splice_init(&q->requeue_list, &rq_list);
	spin_unlock_irq(&q->requeue_lock);

	list_for_each_entry_safe(rq, next, &rq_list, queuelist) {
		// Marked requests go first. Head requeues push to the front, so A followed by B arrives
		// here as B, A; inserting each at the head in turn restores A, B. Requests with
		// RQF_DONTPREP are added at the tail of the dispatch list instead.
		if (!(rq->rq_flags & (RQF_SOFTBARRIER | RQF_DONTPREP)))
			continue;
		// Without this a second requeue of the same request would trip the BUG_ON in
		// blk_mq_add_to_requeue_list.
		rq->rq_flags &= ~RQF_SOFTBARRIER;
		list_del_init(&rq->queuelist);
		// A request the driver prepared already goes straight back to it.
		if (rq->rq_flags & RQF_DONTPREP)
			blk_mq_request_bypass_insert(rq, false, false);
		else
			blk_mq_sched_insert_request(rq, true, false, false);
	}
	while (!list_empty(&rq_list)) {
		rq = list_first_entry(&rq_list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		blk_mq_sched_insert_request(rq, false, false, false);
	}
	// None of the insertions above runs a queue, so this one run serves them all.
	blk_mq_run_hw_queues(q, false);
}

void blk_mq_add_to_requeue_list(struct request *rq, bool at_head, bool kick_requeue_list)
{
	struct request_queue *q = rq->q;
	unsigned long flags;
	// A request marked for head insertion is on the list already.
	BUG_ON(rq->rq_flags & RQF_SOFTBARRIER);
	// Interrupts are saved rather than simply disabled, because callers may arrive with them
	// already off.
	spin_lock_irqsave(&q->requeue_lock, flags);
	if (at_head) {
		rq->rq_flags |= RQF_SOFTBARRIER;
		list_add(&rq->queuelist, &q->requeue_list);
	} else {
		list_add_tail(&rq->queuelist, &q->requeue_list);
	}
	spin_unlock_irqrestore(&q->requeue_lock, flags);
	if (kick_requeue_list)
		blk_mq_kick_requeue_list(q);
}

void blk_mq_kick_requeue_list(struct request_queue *q)
{
	// Modifying the work instead of queueing it pulls a pending delayed kick forward to now.
	kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, 0);
}
EXPORT_SYMBOL(blk_mq_kick_requeue_list);

void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs)
{
	kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, msecs_to_jiffies(msecs));
}
EXPORT_SYMBOL(blk_mq_delay_kick_requeue_list);

// Only the range is checked. Whether the tag is in use at this moment is for the caller to know.
struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag)
{
	if (tag < tags->nr_tags)
		return tags->rqs[tag];
	return nullptr;
}
EXPORT_SYMBOL(blk_mq_tag_to_rq);

unsigned int blk_mq_rq_cpu(struct request *rq) { return rq->mq_ctx->cpu; }
EXPORT_SYMBOL(blk_mq_rq_cpu);

// priv is an array of two pointers: the queue looked for, and a slot made non-null on a match.
// Returning false ends the walk, as one match answers the question.
static bool blk_mq_rq_inflight(struct blk_mq_hw_ctx *, struct request *rq, void *priv, bool)
{
	// A request seen by the iterator is pinned; it may still belong to another queue.
	if (rq->state == MQ_RQ_IN_FLIGHT && rq->q == (struct request_queue *)((void **)priv)[0]) {
		((void **)priv)[1] = (void *)1;
		return false;
	}
	return true;
}

bool blk_mq_queue_inflight(struct request_queue *q)
{
	void *priv[2] = {q, nullptr};
	blk_mq_queue_tag_busy_iter(q, blk_mq_rq_inflight, priv);
	return priv[1] != nullptr;
}
EXPORT_SYMBOL_GPL(blk_mq_queue_inflight);

/* Time-outs. */

static bool blk_mq_req_expired(struct request *rq, unsigned long *next)
{
	// Returns true once the deadline has passed, else lowers *next to the earliest deadline seen,
	// with 0 meaning none yet. At jiffies 200, deadlines 500 and then 300 take *next from 0 to 500
	// to 300.
	if (blk_mq_rq_state(rq) != MQ_RQ_IN_FLIGHT)
		return false;
	// The driver has been told about this one. The flag keeps it from being reported on each scan,
	// and requeueing clears it.
	if (rq->rq_flags & RQF_TIMED_OUT)
		return false;
	// Read once so that all comparisons use the same value; the time_after helpers stay right when
	// jiffies wraps.
	unsigned long deadline = READ_ONCE(rq->deadline);
	if (time_after_eq(jiffies, deadline))
		return true;
	if (*next == 0)
		*next = deadline;
	else if (time_after(*next, deadline))
		*next = deadline;
	return false;
}

static void blk_mq_rq_timed_out(struct request *req, bool reserved)
{
	// Set before the driver is called, because its handler may complete and free the request.
	// After BLK_EH_DONE the request is not touched again.
	req->rq_flags |= RQF_TIMED_OUT;
	if (req->q->mq_ops->timeout) {
		enum blk_eh_timer_return ret = req->q->mq_ops->timeout(req, reserved);
		if (ret == BLK_EH_DONE)
			return;
		// Anything but the two answers is a driver fault; waiting again is the safe reading.
		WARN_ON_ONCE(ret != BLK_EH_RESET_TIMER);
	}
	blk_add_timer(req);
}

static bool blk_mq_check_expired(struct blk_mq_hw_ctx *, struct request *rq, void *priv, bool reserved)
{
	unsigned long *next = (unsigned long *)priv;
	// The iterator holds a reference, so a request completed and reused meanwhile is
	// caught by the second look.
	if (blk_mq_req_expired(rq, next) && blk_mq_req_expired(rq, next))
		blk_mq_rq_timed_out(rq, reserved);
	// Always true, so the walk covers every busy tag and the earliest deadline is complete.
	return true;
}

void blk_mq_timeout_work(struct work_struct *work)
{
	struct request_queue *q = container_of(work, struct request_queue, timeout_work);
	unsigned long next = 0;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	// Each request holds a queue reference, so a counter already at zero means there is nothing to
	// time out.
	if (!percpu_ref_tryget(&q->q_usage_counter))
		return;
	blk_mq_queue_tag_busy_iter(q, blk_mq_check_expired, &next);
	// A non-zero value is the earliest deadline still ahead, and the timer is set for it.
	// Otherwise no request is waiting on the clock, and the contexts may give up their claim on
	// shared tags.
	if (next != 0) {
		mod_timer(&q->timeout, next);
	} else {
		queue_for_each_hw_ctx(q, hctx, i) {
			if (blk_mq_hw_queue_mapped(hctx))
				blk_mq_tag_idle(hctx);
		}
	}
	blk_queue_exit(q);
}

/* Insertion. */

static void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	// Finds the software queue's bit in the context's map. With a shift of 3, bit 13 lies in word
	// 13 >> 3 = 1 under mask 1 << (13 & 7), that is bit 5.
	const unsigned int bit = ctx->index_hw[hctx->type];
	struct sbitmap_word *w = &hctx->ctx_map.map[bit >> hctx->ctx_map.shift];
	unsigned long mask = 1UL << (bit & ((1U << hctx->ctx_map.shift) - 1));
	// Looking first spares an atomic write to a cache line shared between CPUs when the bit is
	// already set.
	if (!(READ_ONCE(w->word) & mask))
		set_bit((unsigned)__builtin_ctzl(mask), &w->word);
}

// Takes no lock, so the caller must hold the software queue's lock. The pending bit is set after
// the request is linked, so it points at a list that has something in it.
void __blk_mq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	if (at_head)
		list_add(&rq->queuelist, &ctx->rq_lists[hctx->type]);
	else
		list_add_tail(&rq->queuelist, &ctx->rq_lists[hctx->type]);
	blk_mq_hctx_mark_pending(hctx, ctx);
}

// Puts the request straight on the hardware context's dispatch list, past the software queues and
// the scheduler. The queue is run only after the lock is released.
void blk_mq_request_bypass_insert(struct request *rq, bool at_head, bool run_queue)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	spin_lock(&hctx->lock);
	if (at_head)
		list_add(&rq->queuelist, &hctx->dispatch);
	else
		list_add_tail(&rq->queuelist, &hctx->dispatch);
	spin_unlock(&hctx->lock);
	if (run_queue)
		blk_mq_run_hw_queue(hctx, false);
}

void blk_mq_insert_requests(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct list_head *list)
{
	struct request *rq;
	// Checked before locking, since the list is still private to the caller. A request of another
	// software queue would end up under the wrong lock and pending bit.
	list_for_each_entry(rq, list, queuelist)
		BUG_ON(rq->mq_ctx != ctx);
	spin_lock(&ctx->lock);
	list_splice_tail_init(list, &ctx->rq_lists[hctx->type]);
	blk_mq_hctx_mark_pending(hctx, ctx);
	spin_unlock(&ctx->lock);
}

/* Direct issue. */

static blk_status_t __blk_mq_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq, blk_qc_t *cookie,
					    bool last)
{
	struct request_queue *q = rq->q;
	struct blk_mq_queue_data bd = {rq, last};
	// Built before queue_rq, because the driver may complete the request, and its tag may be
	// reused, before that call returns.
	blk_qc_t new_cookie = request_to_qc_t(hctx, rq);
	blk_status_t ret = q->mq_ops->queue_rq(hctx, &bd);
	switch (ret) {
	case BLK_STS_OK:
		blk_mq_update_dispatch_busy(hctx, false);
		*cookie = new_cookie;
		break;
	// The device is short of something for now: the request is rolled back and its driver tag
	// released, and the caller decides where it waits.
	case BLK_STS_RESOURCE:
	case BLK_STS_DEV_RESOURCE:
		blk_mq_update_dispatch_busy(hctx, true);
		__blk_mq_requeue_request(rq);
		break;
	// A real error says nothing about load, so the context is not marked busy. The caller has to
	// end the request.
	default:
		blk_mq_update_dispatch_busy(hctx, false);
		*cookie = BLK_QC_T_NONE;
		break;
	}
	return ret;
}

static blk_status_t __blk_mq_try_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq, blk_qc_t *cookie,
						bool bypass_insert, bool last)
{
	struct request_queue *q = rq->q;
	bool run_queue = true;

	// A stopped context or quiesced queue must not reach the driver: the request waits
	// in the software queue for the restart.
	if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(q)) {
		// Clearing bypass_insert makes the request be inserted here even for a bypassing caller,
		// who then gets BLK_STS_OK and must not place it a second time.
		run_queue = false;
		bypass_insert = false;
		goto insert;
	}
	if (q->elevator && !bypass_insert)
		goto insert;
	// Budget comes before the tag and goes back if no tag is free; a lost unit would shrink what
	// the device may take for good.
	if (!blk_mq_get_dispatch_budget(hctx))
		goto insert;
	if (!blk_mq_get_driver_tag(rq)) {
		blk_mq_put_dispatch_budget(hctx);
		goto insert;
	}
	return __blk_mq_issue_directly(hctx, rq, cookie, last);
insert:
	if (bypass_insert)
		return BLK_STS_RESOURCE;
	blk_mq_sched_insert_request(rq, false, run_queue, false);
	return BLK_STS_OK;
}

static void blk_mq_try_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq, blk_qc_t *cookie)
{
	int srcu_idx;
	hctx_lock(hctx, &srcu_idx);
	blk_status_t ret = __blk_mq_try_issue_directly(hctx, rq, cookie, false, true);
	// The request has been rolled back by now, so it waits on the dispatch list and is not
	// inserted through the scheduler again.
	if (ret == BLK_STS_RESOURCE || ret == BLK_STS_DEV_RESOURCE)
		blk_mq_request_bypass_insert(rq, false, true);
	else if (ret != BLK_STS_OK)
		blk_mq_end_request(rq, ret);
	hctx_unlock(hctx, srcu_idx);
}

// Leaves a refused request with the caller, who must place it on a resource status or end it on
// another error. BLK_STS_OK can also mean it was queued because the context was stopped.
blk_status_t blk_mq_request_issue_directly(struct request *rq, bool last)
{
	blk_qc_t unused_cookie;
	int srcu_idx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	hctx_lock(hctx, &srcu_idx);
	blk_status_t ret = __blk_mq_try_issue_directly(hctx, rq, &unused_cookie, true, last);
	hctx_unlock(hctx, srcu_idx);
	return ret;
}

void blk_mq_try_issue_list_directly(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
	while (!list_empty(list)) {
		struct request *rq = list_first_entry(list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		// The request is already off the list, so the emptiness test marks the final one: three
		// requests are issued with last false, false, true.
		blk_status_t ret = blk_mq_request_issue_directly(rq, list_empty(list));
		if (ret != BLK_STS_OK) {
			if (ret == BLK_STS_RESOURCE || ret == BLK_STS_DEV_RESOURCE) {
				// The rest stays on the list for the caller. The queue is run from here only if
				// nothing is left.
				blk_mq_request_bypass_insert(rq, false, list_empty(list));
				break;
			}
			blk_mq_end_request(rq, ret);
		}
	}
	// The batch ended early: let the driver kick what it holds.
	if (!list_empty(list) && hctx->queue->mq_ops->commit_rqs)
		hctx->queue->mq_ops->commit_rqs(hctx);
}

/* Plugging. */

static void blk_add_rq_to_plug(struct blk_plug *plug, struct request *rq)
{
	list_add_tail(&rq->queuelist, &plug->mq_list);
	plug->rq_count++;
	// Comparing with the first entry is enough: while the flag is clear, all earlier entries share
	// that entry's queue.
	if (!plug->multiple_queues && !list_is_singular(&plug->mq_list)) {
		struct request *tmp = list_first_entry(&plug->mq_list, struct request, queuelist);
		if (tmp->q != rq->q)
			plug->multiple_queues = true;
	}
}

// Sorts by software queue, then hardware context, then sector. Pointer order has no meaning of its
// own; it merely brings equal ones together.
static int plug_rq_cmp(void *, struct list_head *a, struct list_head *b)
{
	struct request *rqa = container_of(a, struct request, queuelist);
	struct request *rqb = container_of(b, struct request, queuelist);
	if (rqa->mq_ctx != rqb->mq_ctx)
		return rqa->mq_ctx > rqb->mq_ctx;
	if (rqa->mq_hctx != rqb->mq_hctx)
		return rqa->mq_hctx > rqb->mq_hctx;
	return blk_rq_pos(rqa) > blk_rq_pos(rqb);
}

void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	LIST_HEAD(list);
	LIST_HEAD(rq_list);
	struct blk_mq_hw_ctx *this_hctx = nullptr;
	struct blk_mq_ctx *this_ctx = nullptr;

	if (list_empty(&plug->mq_list))
		return;
	list_splice_init(&plug->mq_list, &list);
	// Two requests form the same batches in either order, so sorting pays from three on: queues X,
	// Y, X make three batches unsorted and two once sorted.
	if (plug->rq_count > 2 && plug->multiple_queues)
		list_sort(nullptr, &list, plug_rq_cmp);
	plug->rq_count = 0;

	while (!list_empty(&list)) {
		struct request *rq = list_first_entry(&list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		BUG_ON(!rq->q);
		// A change of context closes the current batch. The same rq_list is used again for the
		// next one, so the insertion must hand it back empty; the last batch is sent after the
		// loop.
		if (rq->mq_hctx != this_hctx || rq->mq_ctx != this_ctx) {
			if (this_hctx)
				blk_mq_sched_insert_requests(this_hctx, this_ctx, &rq_list, from_schedule);
			this_ctx = rq->mq_ctx;
			this_hctx = rq->mq_hctx;
		}
		list_add_tail(&rq->queuelist, &rq_list);
	}
	if (this_hctx)
		blk_mq_sched_insert_requests(this_hctx, this_ctx, &rq_list, from_schedule);
}

/* Submission. */

static void blk_mq_bio_to_request(struct request *rq, struct bio *bio, unsigned int nr_segs)
{
	// Nobody depends on read-ahead, so it should fail quickly instead of being retried.
	if (bio->bi_opf & REQ_RAHEAD)
		rq->cmd_flags |= REQ_FAILFAST_MASK;
	rq->__sector = bio->bi_iter.bi_sector;
	rq->write_hint = bio->bi_write_hint;
	rq->nr_phys_segments = (unsigned short)nr_segs;
	rq->__data_len = bio->bi_iter.bi_size;
	rq->bio = rq->biotail = bio;
	rq->ioprio = bio->bi_ioprio;
	if (bio->bi_disk)
		rq->rq_disk = bio->bi_disk;
	blk_account_io_start(rq, true);
}

// A write to a zoned queue must reach it in order, so it is never held back.
static struct blk_plug *blk_mq_plug(struct request_queue *q, struct bio *bio)
{
	if (!blk_queue_is_zoned(q) || !op_is_write(bio_op(bio)))
		return current->plug;
	return nullptr;
}

blk_qc_t blk_mq_make_request(struct request_queue *q, struct bio *bio)
{
	const bool is_sync = op_is_sync_rq(bio->bi_opf);
	const bool is_flush_fua = op_is_flush(bio->bi_opf);
	struct blk_mq_alloc_data data = {};
	struct request *same_queue_rq = nullptr;
	unsigned int nr_segs;
	blk_qc_t cookie;

	// The split may leave bio pointing at a different bio, so size, sector and segments are used
	// only after it.
	__blk_queue_split(q, &bio, &nr_segs);

	// The plug is tried first, then the queue's own lists. A merged bio travels with an existing
	// request, so it needs no tag and has no cookie. same_queue_rq brings back a plugged request
	// of this queue for the direct-issue case below.
	if (!is_flush_fua && !blk_queue_nomerges(q) && blk_attempt_plug_merge(q, bio, nr_segs, &same_queue_rq))
		return BLK_QC_T_NONE;
	if (!blk_queue_nomerges(q) && !(bio->bi_opf & REQ_NOMERGE_FLAGS) && __blk_mq_sched_bio_merge(q, bio, nr_segs))
		return BLK_QC_T_NONE;

	data.cmd_flags = bio->bi_opf;
	struct request *rq = blk_mq_get_request(q, bio, &data);
	if (unlikely(!rq)) {
		// Without a request the bio still ends: busy for a caller that would not wait,
		// an I/O error when the queue died while it waited.
		if (bio->bi_opf & REQ_NOWAIT) {
			bio_wouldblock_error(bio);
		} else {
			bio->bi_status = BLK_STS_IOERR;
			bio_endio(bio);
		}
		return BLK_QC_T_NONE;
	}
	// Taken while the request is surely still ours; any of the branches below may let it complete.
	cookie = request_to_qc_t(data.hctx, rq);
	blk_mq_bio_to_request(rq, bio, nr_segs);

	struct blk_plug *plug = blk_mq_plug(q, bio);
	if (unlikely(is_flush_fua)) {
		blk_insert_flush(rq);
		blk_mq_run_hw_queue(data.hctx, true);
	} else if (plug && (q->nr_hw_queues == 1 || q->mq_ops->commit_rqs || !blk_queue_nonrot(q))) {
		// Drivers that batch (one queue, a commit operation) or rotational media gain
		// from a full plug; flush it at 16 requests or once a large one is in.
		struct request *last = nullptr;
		if (plug->rq_count)
			last = list_last_entry(&plug->mq_list, struct request, queuelist);
		// The flush happens before the new request is added, so that request starts the next
		// batch.
		if (plug->rq_count >= BLK_MAX_REQUEST_COUNT || (last && blk_rq_bytes(last) >= BLK_PLUG_FLUSH_SIZE))
			blk_flush_plug_list(plug, false);
		blk_add_rq_to_plug(plug, rq);
	} else if (q->elevator) {
		blk_mq_sched_insert_request(rq, false, true, true);
	} else if (plug && !blk_queue_nomerges(q)) {
		// The plug holds at most one request of this queue, for merging: the one before
		// goes to the driver now.
		if (list_empty(&plug->mq_list))
			same_queue_rq = nullptr;
		// If the plug emptied since the merge attempt, perhaps while waiting for a tag, the
		// pointer was dropped just above, as that request has already gone on its way.
		if (same_queue_rq) {
			list_del_init(&same_queue_rq->queuelist);
			plug->rq_count--;
		}
		blk_add_rq_to_plug(plug, rq);
		if (same_queue_rq) {
			data.hctx = same_queue_rq->mq_hctx;
			blk_mq_try_issue_directly(data.hctx, same_queue_rq, &cookie);
		}
	} else if ((q->nr_hw_queues > 1 && is_sync) || !data.hctx->dispatch_busy) {
		// Reached for synchronous requests with several hardware queues, or when the context has
		// not been busy. If budget or a tag is lacking, the attempt falls back to insertion by
		// itself.
		blk_mq_try_issue_directly(data.hctx, rq, &cookie);
	} else {
		blk_mq_sched_insert_request(rq, false, true, true);
	}
	return cookie;
}
