// Running hardware contexts: inline or on "kblockd" on a CPU of the context, handing
// lists to the driver under its budget and driver tags, keeping what it refused and
// arranging the rerun, the busy estimate, stopping, quiescing, freezing, and the rescue
// of a dead CPU's software queue.
#include <ombri/blk-mq.h>
#include <ombri/cpuhotplug.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/elevator.h>
#include <ombri/sched.h>

#include "blk-mq.h"
#include "blk.h"

// Decides when and where a hardware context hands requests to the driver. blk_mq_run_hw_queue
// looks for pending work, then __blk_mq_run_hw_queue_delay dispatches inline or queues run_work,
// and both routes lead to __blk_mq_run_hw_queue. blk_mq_flush_busy_ctxs and
// blk_mq_dequeue_from_ctx empty the software queues, whose bits in ctx_map are cleared under the
// software queue's lock. blk_mq_dispatch_rq_list sends a list, taking budget before tag, and parks
// what is left on hctx->dispatch for a later run. BLK_MQ_S_STOPPED holds back one context,
// QUEUE_FLAG_QUIESCED the whole queue.
bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx)
{
	struct elevator_queue *e = hctx->queue->elevator;
	if (e && e->type->ops.has_work && e->type->ops.has_work(hctx))
		return true;
	return !list_empty_careful(&hctx->dispatch) || sbitmap_any_bit_set(&hctx->ctx_map);
}

// A moving average of refusals: the old value weighs 7/8, and a busy round adds 16 before the
// division. From 0, busy rounds give 2, 3, 4 and so on up to 9, where (63 + 16) / 8 is 9 again;
// quiet rounds then give 7, 6, 5 and down to 0, because the division rounds down.
void blk_mq_update_dispatch_busy(struct blk_mq_hw_ctx *hctx, bool busy)
{
	// A scheduler keeps its own picture of the device.
	if (hctx->queue->elevator)
		return;
	unsigned int ewma = hctx->dispatch_busy;
	if (!ewma && !busy)
		return;
	ewma *= 7;
	if (busy)
		ewma += 16;
	ewma /= 8;
	hctx->dispatch_busy = ewma;
}

// A driver without get_budget sets no limit, so the answer is true. Budget that is taken but not
// followed by queue_rq has to go back through blk_mq_put_dispatch_budget.
bool blk_mq_get_dispatch_budget(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	if (q->mq_ops->get_budget)
		return q->mq_ops->get_budget(hctx);
	return true;
}

void blk_mq_put_dispatch_budget(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	if (q->mq_ops->put_budget)
		q->mq_ops->put_budget(hctx);
}

/* Driver tags. */

bool blk_mq_get_driver_tag(struct request *rq)
{
	// The tag may have been fetched ahead by blk_mq_has_sqsched_or_tag while the previous request
	// was being sent.
	if (rq->tag != -1)
		return true;
	struct blk_mq_alloc_data data = {};
	data.q = rq->q;
	data.hctx = rq->mq_hctx;
	data.flags = BLK_MQ_REQ_NOWAIT;
	data.cmd_flags = rq->cmd_flags;
	// A request with a reserved scheduler tag draws on the reserved driver tags too, so ordinary
	// I/O cannot use up what it needs.
	if (rq->internal_tag != -1 && data.hctx->sched_tags &&
	    blk_mq_tag_is_reserved(data.hctx->sched_tags, (unsigned)rq->internal_tag))
		data.flags |= BLK_MQ_REQ_RESERVED;
	bool shared = blk_mq_tag_busy(data.hctx);
	unsigned int tag = blk_mq_get_tag(&data);
	if (tag != BLK_MQ_TAG_FAIL) {
		rq->tag = (int)tag;
		// RQF_MQ_INFLIGHT records that this request was counted, so blk_mq_put_driver_tag lowers
		// nr_active just for requests that raised it.
		if (shared) {
			rq->rq_flags |= RQF_MQ_INFLIGHT;
			atomic_inc(&data.hctx->nr_active);
		}
		data.hctx->tags->rqs[rq->tag] = rq;
	}
	return rq->tag != -1;
}

void blk_mq_put_driver_tag(struct request *rq)
{
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	// Without a scheduler tag the driver tag is the only one the request has, so it is kept even
	// when the driver refuses the request.
	if (rq->tag == -1 || rq->internal_tag == -1)
		return;
	blk_mq_put_tag(hctx->tags, rq->mq_ctx, (unsigned)rq->tag);
	rq->tag = -1;
	if (rq->rq_flags & RQF_MQ_INFLIGHT) {
		rq->rq_flags &= ~RQF_MQ_INFLIGHT;
		atomic_dec(&hctx->nr_active);
	}
}

// Waits for a driver tag: unshared tags are handed back by this context's own requests,
// whose freeing restarts it; shared tags may free elsewhere, so the context queues itself
// on the tag wait queue.
static bool blk_mq_mark_tag_wait(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	if (!(hctx->flags & BLK_MQ_F_TAG_SHARED)) {
		// The mark is set before the retry: a tag freed in between is either found by the retry or
		// its release sees the mark.
		blk_mq_sched_mark_restart_hctx(hctx);
		return blk_mq_get_driver_tag(rq);
	}
	wait_queue_entry_t *wait = &hctx->dispatch_wait;
	// Already queued, so a wake-up is still to come. This look is unlocked and is repeated below
	// under both locks.
	if (!list_empty_careful(&wait->entry))
		return false;
	struct sbitmap_queue *sbq = &hctx->tags->bitmap_tags;
	// Spreads waiters over the wait queues, wrapping from SBQ_WAIT_QUEUES - 1 to 0; with cmpxchg,
	// racing callers that read the same index advance it once.
	int idx = atomic_read(&hctx->wait_index);
	struct wait_queue_head *wq = &sbq->ws[idx & (SBQ_WAIT_QUEUES - 1)].wait;
	atomic_cmpxchg(&hctx->wait_index, idx, (idx + 1) & (SBQ_WAIT_QUEUES - 1));

	spin_lock_irq(&wq->lock);
	spin_lock(&hctx->dispatch_wait_lock);
	if (!list_empty(&wait->entry)) {
		spin_unlock(&hctx->dispatch_wait_lock);
		spin_unlock_irq(&wq->lock);
		return false;
	}
	atomic_inc(&sbq->ws_active);
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	__add_wait_queue(wq, wait);
	// A tag may have freed before we were queued: try once more.
	if (!blk_mq_get_driver_tag(rq)) {
		// The entry stays queued and ws_active stays raised, so that a later release of a tag can
		// wake this context.
		spin_unlock(&hctx->dispatch_wait_lock);
		spin_unlock_irq(&wq->lock);
		return false;
	}
	// With a tag in hand the wait is undone; an entry left behind would make the next shortage
	// return early at the check above.
	list_del_init(&wait->entry);
	atomic_dec(&sbq->ws_active);
	spin_unlock(&hctx->dispatch_wait_lock);
	spin_unlock_irq(&wq->lock);
	return true;
}

/* Taking requests from the software queues. */

static void hctx_clear_pending(struct blk_mq_hw_ctx *hctx, unsigned int bit)
{
	// The high part of the bit number picks the word, the low part the bit in it: with a shift of
	// 3, bit 13 is bit 5 of word 1.
	struct sbitmap_word *w = &hctx->ctx_map.map[bit >> hctx->ctx_map.shift];
	clear_bit(bit & ((1U << hctx->ctx_map.shift) - 1), &w->word);
}

void blk_mq_flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list)
{
	for (unsigned int bit = 0; bit < hctx->ctx_map.depth; bit++) {
		if (!sbitmap_test_bit(&hctx->ctx_map, bit))
			continue;
		struct blk_mq_ctx *ctx = hctx->ctxs[bit];
		// Taking the requests and clearing the bit form one step under the lock. Otherwise a
		// request added between the two would lose its bit and sit unnoticed.
		spin_lock(&ctx->lock);
		list_splice_tail_init(&ctx->rq_lists[hctx->type], list);
		hctx_clear_pending(hctx, bit);
		spin_unlock(&ctx->lock);
	}
}

// Takes a single request, scanning round robin from start so that no software queue is favoured:
// with depth 4 and index 2 the order is 2, 3, 0, 1. Returns null when no marked queue yields a
// request.
struct request *blk_mq_dequeue_from_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *start)
{
	unsigned int depth = hctx->ctx_map.depth;
	unsigned int off = start ? start->index_hw[hctx->type] : 0;
	if (off >= depth)
		off = 0;
	for (unsigned int n = 0; n < depth; n++) {
		unsigned int bit = (off + n) % depth;
		if (!sbitmap_test_bit(&hctx->ctx_map, bit))
			continue;
		struct blk_mq_ctx *ctx = hctx->ctxs[bit];
		struct request *rq = nullptr;
		spin_lock(&ctx->lock);
		if (!list_empty(&ctx->rq_lists[hctx->type])) {
			rq = list_first_entry(&ctx->rq_lists[hctx->type], struct request, queuelist);
			list_del_init(&rq->queuelist);
			// The bit stays set while requests remain, so later scans still find them.
			if (list_empty(&ctx->rq_lists[hctx->type]))
				hctx_clear_pending(hctx, bit);
		}
		spin_unlock(&ctx->lock);
		if (rq)
			return rq;
	}
	return nullptr;
}

/* Dispatching a list. */

static unsigned int queued_to_index(unsigned int queued)
{
	if (!queued)
		return 0;
	// One request counts in slot 1, 2 and 3 in slot 2, 4 to 7 in slot 3; big batches share the
	// last slot.
	return min((unsigned)BLK_MQ_MAX_DISPATCH_ORDER - 1, (unsigned)ilog2(queued) + 1);
}

// Gives the next request its driver tag if one is free at once: then the driver need
// not kick its hardware yet.
static bool blk_mq_has_sqsched_or_tag(struct list_head *list)
{
	struct request *nxt = list_first_entry(list, struct request, queuelist);
	return blk_mq_get_driver_tag(nxt);
}

// Returns true when the whole list was consumed, failed requests included, and false when it was
// empty or something was left over. Leftovers move to hctx->dispatch, so the caller's list is
// empty on return either way.
bool blk_mq_dispatch_rq_list(struct request_queue *q, struct list_head *list, bool got_budget)
{
	struct blk_mq_hw_ctx *hctx = nullptr;
	struct request *rq, *nxt;
	bool no_tag = false, no_budget_avail = false;
	int errors = 0;
	unsigned int queued = 0;
	blk_status_t ret = BLK_STS_OK;

	if (list_empty(list))
		return false;
	// The caller's budget covers one request, so it may only come with a list of one.
	WARN_ON(!list_is_singular(list) && got_budget);

	do {
		rq = list_first_entry(list, struct request, queuelist);
		hctx = rq->mq_hctx;
		// Without budget the request cannot be sent now, so a driver tag fetched ahead for it is
		// given up for others to use.
		if (!got_budget && !blk_mq_get_dispatch_budget(hctx)) {
			blk_mq_put_driver_tag(rq);
			no_budget_avail = true;
			break;
		}
		if (!blk_mq_get_driver_tag(rq)) {
			if (!blk_mq_mark_tag_wait(hctx, rq)) {
				blk_mq_put_dispatch_budget(hctx);
				// Only shared tags use the wait entry that no_tag is checked against below;
				// unshared ones rely on the restart mark.
				if (hctx->flags & BLK_MQ_F_TAG_SHARED)
					no_tag = true;
				break;
			}
		}
		list_del_init(&rq->queuelist);
		struct blk_mq_queue_data bd = {rq, false};
		if (list_empty(list))
			bd.last = true;
		else
			bd.last = !blk_mq_has_sqsched_or_tag(list);

		ret = q->mq_ops->queue_rq(hctx, &bd);
		if (ret == BLK_STS_RESOURCE || ret == BLK_STS_DEV_RESOURCE) {
			// The next request may have been tagged ahead to work out bd.last, and it is not going
			// to be sent now.
			if (!list_empty(list)) {
				nxt = list_first_entry(list, struct request, queuelist);
				blk_mq_put_driver_tag(nxt);
			}
			list_add(&rq->queuelist, list);
			// Back to idle, keeping no driver tag beside a scheduler tag.
			blk_mq_put_driver_tag(rq);
			if (blk_mq_request_started(rq)) {
				WRITE_ONCE(rq->state, MQ_RQ_IDLE);
				rq->rq_flags &= ~RQF_TIMED_OUT;
			}
			break;
		}
		if (unlikely(ret != BLK_STS_OK)) {
			// A hard error ends this request alone, and the loop goes on with the rest.
			errors++;
			blk_mq_end_request(rq, BLK_STS_IOERR);
			continue;
		}
		queued++;
		// The caller's budget went with the request just sent; the next one must get its own.
		got_budget = false;
	} while (!list_empty(list));

	hctx->dispatched[queued_to_index(queued)]++;

	if (!list_empty(list)) {
		// Requests already sent may have been told that more would follow, so the driver is told
		// here that the batch is over.
		if (q->mq_ops->commit_rqs)
			q->mq_ops->commit_rqs(hctx);
		spin_lock(&hctx->lock);
		list_splice_tail_init(list, &hctx->dispatch);
		spin_unlock(&hctx->lock);
		// Pairs with the barrier of the restart, so either sees the other's change.
		smp_mb();

		bool needs_restart = test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
		bool no_tag_wait = no_tag && list_empty_careful(&hctx->dispatch_wait.entry);
		// Without the restart mark no completion will rerun the context, so it is run now. The
		// same holds if the tag wait entry is already off its queue, as its wake-up may have come
		// before the requests were parked. With the mark set, BLK_STS_RESOURCE or missing budget
		// still gets a 3 ms timer, since there may be no completion to trigger the restart;
		// BLK_STS_DEV_RESOURCE gets none, as the driver promises a rerun.
		if (!needs_restart || no_tag_wait)
			blk_mq_run_hw_queue(hctx, true);
		else if (ret == BLK_STS_RESOURCE || no_budget_avail)
			blk_mq_delay_run_hw_queue(hctx, 3);
		blk_mq_update_dispatch_busy(hctx, true);
		return false;
	}
	blk_mq_update_dispatch_busy(hctx, false);
	if (ret == BLK_STS_RESOURCE || ret == BLK_STS_DEV_RESOURCE)
		return false;
	return (queued + (unsigned)errors) != 0;
}

/* Running. */

static void __blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	int srcu_idx;
	// A mismatch counts only while the chosen CPU is online; once it is offline, the work may
	// rightly run elsewhere. The run goes ahead after the warning.
	if (!cpumask_test_cpu(raw_smp_processor_id(), &hctx->cpumask) && hctx->next_cpu >= 0 &&
	    cpu_online((unsigned)hctx->next_cpu)) {
		printk(KERN_WARNING "run queue from wrong CPU %d, hctx %s\n", (int)raw_smp_processor_id(),
		       cpumask_empty(&hctx->cpumask) ? "inactive" : "active");
		dump_stack();
	}
	WARN_ON_ONCE(in_interrupt());
	// This is the read section that blk_mq_quiesce_queue waits out.
	hctx_lock(hctx, &srcu_idx);
	blk_mq_sched_dispatch_requests(hctx);
	hctx_unlock(hctx, srcu_idx);
}

// Runs stay on one CPU of the context for a batch, then move on to the next online one.
static int blk_mq_hctx_next_cpu(struct blk_mq_hw_ctx *hctx)
{
	bool tried = false;
	int next_cpu = hctx->next_cpu;
	if (hctx->queue->nr_hw_queues == 1)
		return WORK_CPU_UNBOUND;
	if (--hctx->next_cpu_batch <= 0) {
select_cpu:
		// With CPUs 2 and 6 mapped and online, 2 is followed by 6, and after 6 the search starts
		// over at the first mapped CPU.
		next_cpu = (int)cpumask_next_and(next_cpu, &hctx->cpumask, cpu_online_mask);
		if (next_cpu >= (int)nr_cpu_ids)
			next_cpu = blk_mq_first_mapped_cpu(hctx);
		hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
	}
	if (next_cpu >= (int)nr_cpu_ids || !cpu_online((unsigned)next_cpu)) {
		// The current CPU may have gone offline in mid-batch, so one fresh choice is made before
		// giving up.
		if (!tried) {
			tried = true;
			goto select_cpu;
		}
		// Every CPU of the mask is down: let the next run choose again.
		hctx->next_cpu = next_cpu;
		hctx->next_cpu_batch = 1;
		return WORK_CPU_UNBOUND;
	}
	hctx->next_cpu = next_cpu;
	return next_cpu;
}

void __blk_mq_run_hw_queue_delay(struct blk_mq_hw_ctx *hctx, bool async, unsigned long msecs)
{
	if (unlikely(blk_mq_hctx_stopped(hctx)))
		return;
	// An inline run needs a driver that does not sleep and a caller on one of the context's CPUs.
	// Preemption is off so that the CPU cannot change between the test and the run.
	if (!async && !(hctx->flags & BLK_MQ_F_BLOCKING)) {
		preempt_disable();
		int cpu = (int)smp_processor_id();
		if (cpumask_test_cpu((unsigned)cpu, &hctx->cpumask)) {
			__blk_mq_run_hw_queue(hctx);
			preempt_enable();
			return;
		}
		preempt_enable();
	}
	// A pending run has its expiry replaced, so a delay of 0 brings forward one that was waiting
	// for its 3 ms.
	kblockd_mod_delayed_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->run_work, msecs_to_jiffies((unsigned)msecs));
}

void blk_mq_delay_run_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs)
{
	__blk_mq_run_hw_queue_delay(hctx, true, msecs);
}
EXPORT_SYMBOL(blk_mq_delay_run_hw_queue);

bool blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	int srcu_idx;
	hctx_lock(hctx, &srcu_idx);
	// Quiescing is tested first because the pending check reads the elevator, which may be
	// changing on a quiesced queue. A run refused here is not remembered; blk_mq_unquiesce_queue
	// makes up for it.
	bool need_run = !blk_queue_quiesced(hctx->queue) && blk_mq_hctx_has_pending(hctx);
	hctx_unlock(hctx, srcu_idx);
	if (need_run) {
		__blk_mq_run_hw_queue_delay(hctx, async, 0);
		return true;
	}
	return false;
}
EXPORT_SYMBOL(blk_mq_run_hw_queue);

void blk_mq_run_hw_queues(struct request_queue *q, bool async)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (blk_mq_hctx_stopped(hctx))
			continue;
		blk_mq_run_hw_queue(hctx, async);
	}
}
EXPORT_SYMBOL(blk_mq_run_hw_queues);

void blk_mq_run_work_fn(struct work_struct *work)
{
	struct blk_mq_hw_ctx *hctx = container_of(work, struct blk_mq_hw_ctx, run_work.work);
	// The context may have been stopped after this work was queued.
	if (blk_mq_hctx_stopped(hctx))
		return;
	__blk_mq_run_hw_queue(hctx);
}

bool blk_mq_queue_stopped(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		if (blk_mq_hctx_stopped(hctx))
			return true;
	return false;
}
EXPORT_SYMBOL(blk_mq_queue_stopped);

void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	// Does not wait for a run in progress. Work queued before the bit is set is caught by the
	// check in blk_mq_run_work_fn.
	cancel_delayed_work(&hctx->run_work);
	set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queue);

void blk_mq_stop_hw_queues(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_stop_hw_queue(hctx);
}
EXPORT_SYMBOL(blk_mq_stop_hw_queues);

void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx)
{
	// The bit has to go first, or __blk_mq_run_hw_queue_delay would return without running
	// anything.
	clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
	blk_mq_run_hw_queue(hctx, false);
}
EXPORT_SYMBOL(blk_mq_start_hw_queue);

void blk_mq_start_hw_queues(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_start_hw_queue(hctx);
}
EXPORT_SYMBOL(blk_mq_start_hw_queues);

void blk_mq_start_stopped_hw_queue(struct blk_mq_hw_ctx *hctx, bool async)
{
	// Unlike blk_mq_start_hw_queue, this leaves contexts that were not stopped alone, without an
	// extra run.
	if (!blk_mq_hctx_stopped(hctx))
		return;
	clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
	blk_mq_run_hw_queue(hctx, async);
}
EXPORT_SYMBOL_GPL(blk_mq_start_stopped_hw_queue);

void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_start_stopped_hw_queue(hctx, async);
}
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queues);

/* Quiescing and freezing. */

void blk_mq_quiesce_queue_nowait(struct request_queue *q) { blk_queue_flag_set(QUEUE_FLAG_QUIESCED, q); }
EXPORT_SYMBOL_GPL(blk_mq_quiesce_queue_nowait);

void blk_mq_quiesce_queue(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	bool rcu = false;
	// The flag goes up before the waiting, so that read sections entered later see it. Only
	// dispatching is waited for, not the completion of requests the driver already has.
	blk_mq_quiesce_queue_nowait(q);
	queue_for_each_hw_ctx(q, hctx, i) {
		// Blocking contexts have an SRCU domain each to wait for; the others share RCU, so one
		// grace period after the loop covers them all.
		if (hctx->flags & BLK_MQ_F_BLOCKING)
			synchronize_srcu(hctx->srcu);
		else
			rcu = true;
	}
	if (rcu)
		synchronize_rcu();
}
EXPORT_SYMBOL_GPL(blk_mq_quiesce_queue);

void blk_mq_unquiesce_queue(struct request_queue *q)
{
	blk_queue_flag_clear(QUEUE_FLAG_QUIESCED, q);
	// Runs requested while quiesced were dropped, so every context that is not stopped is looked
	// at again.
	blk_mq_run_hw_queues(q, true);
}
EXPORT_SYMBOL_GPL(blk_mq_unquiesce_queue);

void blk_mq_freeze_queue_wait(struct request_queue *q)
{
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}
EXPORT_SYMBOL_GPL(blk_mq_freeze_queue_wait);

int blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout)
{
	// Returns 0 if the queue was still in use when the time ran out, otherwise the jiffies left,
	// at least 1.
	return (int)wait_event_timeout(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter), timeout);
}
EXPORT_SYMBOL_GPL(blk_mq_freeze_queue_wait_timeout);

void blk_mq_freeze_queue(struct request_queue *q)
{
	// Starting the freeze keeps new users out; without it the count might never reach zero.
	blk_freeze_queue_start(q);
	blk_mq_freeze_queue_wait(q);
}
EXPORT_SYMBOL_GPL(blk_mq_freeze_queue);

void blk_mq_wake_waiters(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		if (blk_mq_hw_queue_mapped(hctx))
			blk_mq_tag_wakeup_all(hctx->tags, true);
}

/* A CPU going offline. */

static int blk_mq_hctx_notify_dead(unsigned int cpu, struct hlist_node *node)
{
	struct blk_mq_hw_ctx *hctx = hlist_entry_safe(node, struct blk_mq_hw_ctx, cpuhp_dead);
	struct blk_mq_ctx *ctx = __blk_mq_get_ctx(hctx->queue, cpu);
	enum hctx_type type = (enum hctx_type)hctx->type;
	LIST_HEAD(tmp);

	// Every context of the queue is called for the dead CPU; only the one that serves it
	// may take its requests, which hold that context's tags.
	if (!cpumask_test_cpu(cpu, &hctx->cpumask) || ctx->hctxs[type] != hctx)
		return 0;

	// The list and its bit change together under the lock, as in blk_mq_flush_busy_ctxs. The
	// requests then wait on tmp, so the two locks are never held at once.
	spin_lock(&ctx->lock);
	if (!list_empty(&ctx->rq_lists[type])) {
		list_splice_init(&ctx->rq_lists[type], &tmp);
		hctx_clear_pending(hctx, ctx->index_hw[type]);
	}
	spin_unlock(&ctx->lock);
	if (list_empty(&tmp))
		return 0;
	spin_lock(&hctx->lock);
	list_splice_tail_init(&tmp, &hctx->dispatch);
	spin_unlock(&hctx->lock);
	blk_mq_run_hw_queue(hctx, true);
	return 0;
}

int blk_mq_init(void)
{
	// There is no startup callback, as a returning CPU has nothing to restore here. Being a
	// multi-instance state, it calls back only for contexts added to it through their cpuhp_dead
	// node.
	cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, blk_mq_hctx_notify_dead);
	return 0;
}
