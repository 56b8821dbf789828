// Polled completion: a submitter of REQ_HIPRI I/O on a queue with poll queues asks the
// driver for completions instead of sleeping on an interrupt. Hybrid polling first sleeps
// for a fixed time or, adaptively, for half of the mean completion time of the request's
// size class, measured in 100 ms windows by the queue's polling statistics.
#include <ombri/blk-mq.h>
#include <ombri/export.h>
#include <ombri/hrtimer.h>
#include <ombri/log2.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>

#include "blk-mq.h"
#include "blk-stat.h"

int blk_mq_poll_stats_bkt(const struct request *rq)
{
	int ddir = (int)(req_op(rq) & 1);
	unsigned int sectors = rq->stats_sectors;
	if (!sectors)
		return -1;
	int bucket = ddir + 2 * ilog2(sectors);
	if (bucket >= BLK_MQ_POLL_STATS_BKTS)
		return ddir + BLK_MQ_POLL_STATS_BKTS - 2;
	return bucket;
}

namespace {

// End of a window: a size class that saw completions replaces the previous results; one
// that saw none keeps them.
void blk_mq_poll_stats_fn(struct blk_stat_callback *cb)
{
	struct request_queue *q = (struct request_queue *)cb->data;
	for (int bucket = 0; bucket < BLK_MQ_POLL_STATS_BKTS; bucket++)
		if (cb->stat[bucket].nr_samples)
			q->poll_stat[bucket] = cb->stat[bucket];
}

// The first adaptive poll of a queue registers the statistics and does not sleep.
bool blk_poll_stats_enable(struct request_queue *q)
{
	if (test_bit(QUEUE_FLAG_POLL_STATS, &q->queue_flags) || blk_queue_flag_test_and_set(QUEUE_FLAG_POLL_STATS, q))
		return true;
	blk_stat_add_callback(q, q->poll_cb);
	return false;
}

bool blk_mq_poll_hybrid_sleep(struct request_queue *q, struct request *rq)
{
	if (rq->rq_flags & RQF_MQ_POLL_SLEPT)
		return false;
	unsigned long nsecs = q->poll_nsec > 0 ? (unsigned long)q->poll_nsec : blk_mq_poll_nsecs(q, rq);
	if (!nsecs)
		return false;
	rq->rq_flags |= RQF_MQ_POLL_SLEPT;

	struct hrtimer_sleeper hs;
	enum hrtimer_mode mode = HRTIMER_MODE_REL;
	hrtimer_init_sleeper(&hs, CLOCK_MONOTONIC, mode);
	hrtimer_set_expires(&hs.timer, (ktime_t)nsecs);
	do {
		if (blk_mq_rq_state(rq) == MQ_RQ_COMPLETE)
			break;
		set_current_state(TASK_UNINTERRUPTIBLE);
		hrtimer_sleeper_start_expires(&hs, mode);
		if (READ_ONCE(hs.task))
			io_schedule();
		hrtimer_cancel(&hs.timer);
		// The expiry is absolute now: a wake-up before it sleeps the rest.
		mode = HRTIMER_MODE_ABS;
	} while (READ_ONCE(hs.task) && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return true;
}

bool blk_mq_poll_hybrid(struct request_queue *q, struct blk_mq_hw_ctx *hctx, blk_qc_t cookie)
{
	if (q->poll_nsec == BLK_MQ_POLL_CLASSIC)
		return false;
	unsigned int tag = blk_qc_t_to_tag(cookie);
	struct request *rq = blk_qc_t_is_internal(cookie) ? (hctx->sched_tags ? blk_mq_tag_to_rq(hctx->sched_tags, tag) : nullptr)
							   : blk_mq_tag_to_rq(hctx->tags, tag);
	// No request behind the tag: it has completed already.
	if (!rq)
		return false;
	return blk_mq_poll_hybrid_sleep(q, rq);
}

} // namespace

unsigned long blk_mq_poll_nsecs(struct request_queue *q, struct request *rq)
{
	if (!blk_poll_stats_enable(q))
		return 0;
	int bucket = blk_mq_poll_stats_bkt(rq);
	if (bucket < 0)
		return 0;
	if (!q->poll_stat[bucket].nr_samples)
		return 0;
	return (unsigned long)((q->poll_stat[bucket].mean + 1) / 2);
}

struct blk_stat_callback *blk_mq_alloc_poll_stats(struct request_queue *q)
{
	return blk_stat_alloc_callback(blk_mq_poll_stats_fn, blk_mq_poll_stats_bkt, BLK_MQ_POLL_STATS_BKTS, q);
}

int blk_poll(struct request_queue *q, blk_qc_t cookie, bool spin)
{
	if (!blk_qc_t_valid(cookie) || cookie == BLK_QC_T_EAGAIN || !test_bit(QUEUE_FLAG_POLL, &q->queue_flags))
		return 0;
	if (current->plug)
		blk_flush_plug_list(current->plug, false);
	unsigned int index = blk_qc_t_to_queue_num(cookie);
	if (WARN_ON_ONCE(index >= q->nr_hw_queues || !q->mq_ops->poll))
		return 0;
	struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[index];

	// Slept: the caller looks at its I/O before polling the driver.
	if (blk_mq_poll_hybrid(q, hctx, cookie))
		return 1;

	hctx->poll_considered++;
	long state = current->state;
	do {
		hctx->poll_invoked++;
		int ret = q->mq_ops->poll(hctx);
		if (ret > 0) {
			hctx->poll_success++;
			__set_current_state(TASK_RUNNING);
			return ret;
		}
		if (signal_pending_state(state, current))
			__set_current_state(TASK_RUNNING);
		if (current->state == TASK_RUNNING)
			return 1;
		if (ret < 0 || !spin)
			break;
		cpu_relax();
	} while (!need_resched());
	__set_current_state(TASK_RUNNING);
	return 0;
}
EXPORT_SYMBOL_GPL(blk_poll);
