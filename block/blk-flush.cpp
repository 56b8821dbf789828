// Flush and FUA sequencing: which of a pre-flush, the data and a post-flush a request
// needs on this device, run in order, with the flushes of concurrent requests gathered
// so that one flush command per hardware context is in flight and the next one serves
// everyone who asked meanwhile.
#include <ombri/bio.h>
#include <ombri/blk-mq.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>

#include "blk-mq.h"
#include "blk.h"

// Requests that need cache flushes are driven step by step here: rq->flush.seq collects the steps
// already finished or not needed, and its lowest clear bit names the next one. blk_insert_flush
// starts the sequence, and blk_flush_complete_seq moves a request on, parking it on the pending
// list for a flush step or requeueing it for its data. blk_kick_flush issues one shared flush
// request for a whole list, and flush_end_io advances that list's waiters, which may start the
// next flush. The sequencing state in blk_flush_queue changes under mq_flush_lock.
enum {
	REQ_FSEQ_PREFLUSH = (1 << 0),
	REQ_FSEQ_DATA = (1 << 1),
	REQ_FSEQ_POSTFLUSH = (1 << 2),
	// Not an action: with the three action bits set, seq is 7 and its lowest clear bit is this
	// one.
	REQ_FSEQ_DONE = (1 << 3),
	REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH,
	// Checked when blk_kick_flush happens to run; no timer is armed for it here.
	FLUSH_PENDING_TIMEOUT = 5 * HZ,
};

static void blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq, unsigned int flags);

// Without a volatile write cache neither flush step is chosen. A post-flush stands in for FUA
// where the device lacks it: data with REQ_PREFLUSH and REQ_FUA gives 1|2|4 = 7 there, but 3 on a
// device with native FUA.
static unsigned int blk_flush_policy(unsigned long fflags, struct request *rq)
{
	unsigned int policy = 0;
	if (blk_rq_sectors(rq))
		policy |= REQ_FSEQ_DATA;
	if (fflags & (1UL << QUEUE_FLAG_WC)) {
		if (rq->cmd_flags & REQ_PREFLUSH)
			policy |= REQ_FSEQ_PREFLUSH;
		if (!(fflags & (1UL << QUEUE_FLAG_FUA)) && (rq->cmd_flags & REQ_FUA))
			policy |= REQ_FSEQ_POSTFLUSH;
	}
	return policy;
}

static unsigned int blk_flush_cur_seq(struct request *rq)
{
	// For seq 5 (pre-flush done, post-flush not needed) the lowest clear bit is bit 1, so the
	// result is REQ_FSEQ_DATA.
	return 1U << __builtin_ctz(~rq->flush.seq);
}

static void blk_flush_restore_request(struct request *rq)
{
	// The data completion cleared the bio; the chain had one, so head and tail agree.
	rq->bio = rq->biotail;
	rq->rq_flags &= ~RQF_FLUSH_SEQ;
	// The saved handler must be back before the request is ended, or mq_flush_data_end_io would
	// run for it again.
	rq->end_io = rq->flush.saved_end_io;
}

static void blk_flush_queue_rq(struct request *rq, bool add_front)
{
	blk_mq_add_to_requeue_list(rq, add_front, true);
}

bool is_flush_rq(struct request *rq, struct blk_mq_hw_ctx *hctx)
{
	return hctx && hctx->fq && hctx->fq->flush_rq == rq;
}

// The caller holds mq_flush_lock. seq may hold several bits, when blk_insert_flush skips steps, or
// none, when all three are needed. An error jumps straight to REQ_FSEQ_DONE, dropping the
// remaining steps.
static void blk_flush_complete_seq(struct request *rq, struct blk_flush_queue *fq, unsigned int seq,
				   blk_status_t error)
{
	struct request_queue *q = rq->q;
	struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
	unsigned int cmd_flags;

	BUG_ON(rq->flush.seq & seq);
	rq->flush.seq |= seq;
	// Taken before the switch, because the done case ends the request and it may be gone by the
	// time blk_kick_flush needs its flags.
	cmd_flags = rq->cmd_flags;
	if (likely(!error))
		seq = blk_flush_cur_seq(rq);
	else
		seq = REQ_FSEQ_DONE;

	switch (seq) {
	case REQ_FSEQ_PREFLUSH:
	case REQ_FSEQ_POSTFLUSH:
		// The clock starts with the first waiter; later ones joining the list do not extend the
		// delay.
		if (list_empty(pending))
			fq->flush_pending_since = jiffies;
		list_move_tail(&rq->flush.list, pending);
		break;
	case REQ_FSEQ_DATA:
		list_move_tail(&rq->flush.list, &fq->flush_data_in_flight);
		blk_flush_queue_rq(rq, true);
		break;
	case REQ_FSEQ_DONE:
		BUG_ON(!list_empty(&rq->queuelist));
		list_del_init(&rq->flush.list);
		blk_flush_restore_request(rq);
		blk_mq_end_request(rq, error);
		break;
	default:
		BUG();
	}
	blk_kick_flush(q, fq, cmd_flags);
}

static void flush_end_io(struct request *flush_rq, blk_status_t error)
{
	struct request_queue *q = flush_rq->q;
	struct blk_mq_hw_ctx *hctx = flush_rq->mq_hctx;
	struct blk_flush_queue *fq = hctx->fq;
	struct list_head *running;
	struct request *rq, *n;
	unsigned long flags;

	spin_lock_irqsave(&fq->mq_flush_lock, flags);
	// An iterator still holds the request: its last reference finishes this.
	if (!refcount_dec_and_test(&flush_rq->ref)) {
		// The status is kept for the later call that drops the last reference, since that call may
		// bring a different one.
		fq->rq_status = error;
		spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
		return;
	}
	if (fq->rq_status != BLK_STS_OK) {
		error = fq->rq_status;
		fq->rq_status = BLK_STS_OK;
	}
	// The shared request can be reinitialised and issued again from inside the loop below, so its
	// tag and state are settled first. Without a scheduler the tag slot goes back to the waiter it
	// was borrowed from.
	if (!q->elevator) {
		if (fq->orig_rq && flush_rq->tag >= 0)
			hctx->tags->rqs[flush_rq->tag] = fq->orig_rq;
		flush_rq->tag = -1;
	} else {
		blk_mq_put_driver_tag(flush_rq);
		flush_rq->internal_tag = -1;
	}
	running = &fq->flush_queue[fq->flush_running_idx];
	BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
	// Makes both indexes equal again, the condition under which blk_kick_flush may start another
	// flush.
	fq->flush_running_idx ^= 1;
	WRITE_ONCE(flush_rq->state, MQ_RQ_IDLE);

	list_for_each_entry_safe(rq, n, running, flush.list) {
		unsigned int seq = blk_flush_cur_seq(rq);
		BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
		blk_flush_complete_seq(rq, fq, seq, error);
	}
	fq->flush_queue_delayed = 0;
	spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
}

static void blk_kick_flush(struct request_queue *q, struct blk_flush_queue *fq, unsigned int flags)
{
	struct list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
	struct request *first_rq = list_first_entry(pending, struct request, flush.list);
	struct request *flush_rq = fq->flush_rq;

	// The indexes differ while a flush is in flight, so a second one is not started; its
	// completion kicks again.
	if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending))
		return;
	// With a scheduler, wait a little for the post-flushes of writes in flight.
	if (!list_empty(&fq->flush_data_in_flight) && q->elevator &&
	    time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
		return;

	// With both indexes at 0, list 0 becomes the running list and new waiters gather on list 1,
	// because a flush already issued may not cover data they completed later.
	fq->flush_pending_idx ^= 1;
	blk_rq_init(q, flush_rq);
	flush_rq->mq_ctx = first_rq->mq_ctx;
	flush_rq->mq_hctx = first_rq->mq_hctx;
	if (!q->elevator) {
		// The waiter does not use its driver tag while its flush runs: borrow it.
		fq->orig_rq = first_rq;
		flush_rq->tag = first_rq->tag;
		if (flush_rq->tag >= 0)
			flush_rq->mq_hctx->tags->rqs[first_rq->tag] = flush_rq;
	} else {
		flush_rq->internal_tag = first_rq->internal_tag;
	}
	flush_rq->cmd_flags = REQ_OP_FLUSH | REQ_PREFLUSH;
	// These flags come from the request whose step triggered the kick, which need not be first_rq.
	flush_rq->cmd_flags |= (flags & REQ_DRV) | (flags & REQ_FAILFAST_MASK);
	flush_rq->rq_flags |= RQF_FLUSH_SEQ;
	flush_rq->rq_disk = first_rq->rq_disk;
	flush_rq->end_io = flush_end_io;
	// Lookups by tag take a reference only once they see the count.
	smp_wmb();
	refcount_set(&flush_rq->ref, 1);
	blk_flush_queue_rq(flush_rq, false);
}

static void mq_flush_data_end_io(struct request *rq, blk_status_t error)
{
	struct request_queue *q = rq->q;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_flush_queue *fq = hctx->fq;
	unsigned long flags;

	// The data is done, so the driver tag is returned now instead of being held while the request
	// waits for a post-flush.
	if (q->elevator) {
		WARN_ON(rq->tag < 0);
		blk_mq_put_driver_tag(rq);
	}
	(void)ctx;
	spin_lock_irqsave(&fq->mq_flush_lock, flags);
	blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error);
	spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
	blk_mq_sched_restart(hctx);
}

void blk_insert_flush(struct request *rq)
{
	struct request_queue *q = rq->q;
	unsigned long fflags = q->queue_flags;
	unsigned int policy = blk_flush_policy(fflags, rq);
	struct blk_flush_queue *fq = rq->mq_hctx->fq;

	rq->cmd_flags &= ~REQ_PREFLUSH;
	if (!(fflags & (1UL << QUEUE_FLAG_FUA)))
		rq->cmd_flags &= ~REQ_FUA;
	rq->cmd_flags |= REQ_SYNC;

	// An empty flush on a device without a volatile write cache ends here with success.
	if (!policy) {
		blk_mq_end_request(rq, BLK_STS_OK);
		return;
	}
	BUG_ON(rq->bio != rq->biotail);
	// Nothing to sequence: the device handles FUA itself, or nothing was asked.
	if ((policy & REQ_FSEQ_DATA) && !(policy & (REQ_FSEQ_PREFLUSH | REQ_FSEQ_POSTFLUSH))) {
		blk_mq_request_bypass_insert(rq, false, false);
		return;
	}
	memset(&rq->flush, 0, sizeof(rq->flush));
	INIT_LIST_HEAD(&rq->flush.list);
	rq->rq_flags |= RQF_FLUSH_SEQ;
	rq->flush.saved_end_io = rq->end_io;
	rq->end_io = mq_flush_data_end_io;

	unsigned long flags;
	spin_lock_irqsave(&fq->mq_flush_lock, flags);
	// Unneeded steps are marked as finished up front: for pre-flush and data, 7 & ~3 = 4, so the
	// sequence starts at the pre-flush and ends after the data.
	blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, BLK_STS_OK);
	spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
}

// Sends an empty write carrying REQ_PREFLUSH and sleeps until it completes.
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, u64 *error_sector)
{
	struct request_queue *q;
	if (!bdev->bd_disk)
		return -ENXIO;
	q = bdev_get_queue(bdev);
	if (!q || !q->make_request_fn)
		return -ENXIO;
	struct bio *bio = bio_alloc(gfp_mask, 0);
	bio_set_dev(bio, bdev);
	bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
	int ret = submit_bio_wait(bio);
	if (error_sector)
		*error_sector = bio->bi_iter.bi_sector;
	bio_put(bio);
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_flush);

struct blk_flush_queue *blk_alloc_flush_queue(struct request_queue *, int, int cmd_size, gfp_t flags)
{
	struct blk_flush_queue *fq = (struct blk_flush_queue *)kzalloc(sizeof(*fq), flags);
	if (!fq)
		return nullptr;
	spin_lock_init(&fq->mq_flush_lock);
	// Room for cmd_size extra bytes follows the request, and the sum is rounded up to 64: 330
	// bytes become 384. The zeroed queue starts with both indexes equal, so the first waiter can
	// trigger a flush.
	size_t rq_sz = round_up(sizeof(struct request) + (size_t)cmd_size, (size_t)64);
	fq->flush_rq = (struct request *)kzalloc(rq_sz, flags);
	if (!fq->flush_rq) {
		kfree(fq);
		return nullptr;
	}
	INIT_LIST_HEAD(&fq->flush_queue[0]);
	INIT_LIST_HEAD(&fq->flush_queue[1]);
	INIT_LIST_HEAD(&fq->flush_data_in_flight);
	return fq;
}

void blk_free_flush_queue(struct blk_flush_queue *fq)
{
	if (!fq)
		return;
	kfree(fq->flush_rq);
	kfree(fq);
}
