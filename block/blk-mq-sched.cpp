// Where requests go between submission and the driver: flush sequencing, a context's
// dispatch list or the per-CPU software queues, how a context pulls them out when it
// runs, bio merges into queued requests and the restart of a context short of tags.
// No scheduler can be registered yet, so every queue takes the scheduler-less paths.
#include <ombri/blk-mq.h>
#include <ombri/export.h>
#include <ombri/kernel.h>

#include "blk-mq.h"
#include "blk.h"

void blk_mq_sched_mark_restart_hctx(struct blk_mq_hw_ctx *hctx)
{
	if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
		return;
	set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
}
EXPORT_SYMBOL_GPL(blk_mq_sched_mark_restart_hctx);

void blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx)
{
	if (!test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
		return;
	clear_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
	// Pairs with the barrier after requests go back on the dispatch list: either the
	// dispatcher sees the cleared bit or this run sees its requests.
	smp_mb();
	blk_mq_run_hw_queue(hctx, true);
}

static struct blk_mq_ctx *blk_mq_next_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx)
{
	unsigned short idx = ctx->index_hw[hctx->type];
	if (++idx == hctx->nr_ctx)
		idx = 0;
	return hctx->ctxs[idx];
}

// One request at a time, round robin over the software queues, while the context is
// busy: what stays behind can still take merges.
static void blk_mq_do_dispatch_ctx(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	LIST_HEAD(rq_list);
	struct blk_mq_ctx *ctx = READ_ONCE(hctx->dispatch_from);
	do {
		if (!sbitmap_any_bit_set(&hctx->ctx_map))
			break;
		if (!blk_mq_get_dispatch_budget(hctx))
			break;
		struct request *rq = blk_mq_dequeue_from_ctx(hctx, ctx);
		if (!rq) {
			blk_mq_put_dispatch_budget(hctx);
			break;
		}
		list_add(&rq->queuelist, &rq_list);
		ctx = blk_mq_next_ctx(hctx, rq->mq_ctx);
	} while (blk_mq_dispatch_rq_list(q, &rq_list, true));
	WRITE_ONCE(hctx->dispatch_from, ctx);
}

void blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	LIST_HEAD(rq_list);

	if (unlikely(blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(q)))
		return;
	hctx->run++;
	if (!list_empty_careful(&hctx->dispatch)) {
		spin_lock(&hctx->lock);
		if (!list_empty(&hctx->dispatch))
			list_splice_init(&hctx->dispatch, &rq_list);
		spin_unlock(&hctx->lock);
	}
	// What the driver refused before goes first; more is asked for only once it took it.
	if (!list_empty(&rq_list)) {
		blk_mq_sched_mark_restart_hctx(hctx);
		if (blk_mq_dispatch_rq_list(q, &rq_list, false))
			blk_mq_do_dispatch_ctx(hctx);
	} else if (hctx->dispatch_busy) {
		blk_mq_do_dispatch_ctx(hctx);
	} else {
		blk_mq_flush_busy_ctxs(hctx, &rq_list);
		blk_mq_dispatch_rq_list(q, &rq_list, false);
	}
}

bool blk_mq_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs)
{
	struct request *rq;
	int checked = 8;
	list_for_each_entry_reverse(rq, list, queuelist) {
		if (!checked--)
			break;
		if (!blk_rq_merge_ok(rq, bio))
			continue;
		// The first request the bio fits decides: a refused merge tries no older one.
		switch (blk_attempt_bio_merge(q, rq, bio, nr_segs)) {
		case BIO_MERGE_NONE:
			continue;
		case BIO_MERGE_OK:
			return true;
		case BIO_MERGE_FAILED:
			return false;
		}
	}
	return false;
}
EXPORT_SYMBOL_GPL(blk_mq_bio_list_merge);

bool __blk_mq_sched_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
	struct blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, bio->bi_opf, ctx);
	bool ret = false;
	enum hctx_type type = (enum hctx_type)hctx->type;
	if ((hctx->flags & BLK_MQ_F_SHOULD_MERGE) && !list_empty_careful(&ctx->rq_lists[type])) {
		spin_lock(&ctx->lock);
		ret = blk_mq_bio_list_merge(q, &ctx->rq_lists[type], bio, nr_segs);
		if (ret)
			ctx->rq_merged++;
		spin_unlock(&ctx->lock);
	}
	return ret;
}

void blk_mq_sched_insert_request(struct request *rq, bool at_head, bool run_queue, bool async)
{
	struct blk_mq_ctx *ctx = rq->mq_ctx;
	struct blk_mq_hw_ctx *hctx = rq->mq_hctx;

	if (!(rq->rq_flags & RQF_FLUSH_SEQ) && op_is_flush(rq->cmd_flags)) {
		blk_insert_flush(rq);
		goto run;
	}
	// Flush steps and commands of the driver's own pass every queue.
	if ((rq->rq_flags & RQF_FLUSH_SEQ) || blk_rq_is_passthrough(rq)) {
		at_head = (rq->rq_flags & RQF_FLUSH_SEQ) ? true : at_head;
		blk_mq_request_bypass_insert(rq, at_head, false);
		goto run;
	}
	spin_lock(&ctx->lock);
	__blk_mq_insert_request(hctx, rq, at_head);
	spin_unlock(&ctx->lock);
run:
	if (run_queue)
		blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_sched_insert_requests(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct list_head *list,
				  bool run_queue_async)
{
	struct request_queue *q = hctx->queue;
	// The queue must not go while the list is being handed over.
	percpu_ref_get(&q->q_usage_counter);
	if (!hctx->dispatch_busy && !run_queue_async) {
		blk_mq_try_issue_list_directly(hctx, list);
		if (list_empty(list))
			goto out;
	}
	blk_mq_insert_requests(hctx, ctx, list);
	blk_mq_run_hw_queue(hctx, run_queue_async);
out:
	percpu_ref_put(&q->q_usage_counter);
}
