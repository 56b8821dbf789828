// Where requests go between submission and the driver: flush sequencing, a context's
// dispatch list or the per-CPU software queues, how a context pulls them out when it
// runs, bio merges into queued requests and the restart of a context short of tags; and
// the scheduler's side: its tags and request pools, insertion into it and dispatch from it.
#include <ombri/blk-mq.h>
#include <ombri/elevator.h>
#include <ombri/export.h>
#include <ombri/iocontext.h>
#include <ombri/kernel.h>
#include <ombri/sched.h>
#include <ombri/slab.h>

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

// One request at a time from the scheduler while the driver keeps taking them, so that
// the scheduler decides as late as possible.
static void blk_mq_do_dispatch_sched(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	struct elevator_queue *e = q->elevator;
	LIST_HEAD(rq_list);
	do {
		if (e->type->ops.has_work && !e->type->ops.has_work(hctx))
			break;
		if (!blk_mq_get_dispatch_budget(hctx))
			break;
		struct request *rq = e->type->ops.dispatch_request(hctx);
		if (!rq) {
			blk_mq_put_dispatch_budget(hctx);
			break;
		}
		list_add(&rq->queuelist, &rq_list);
	} while (blk_mq_dispatch_rq_list(q, &rq_list, true));
}

void blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	struct elevator_queue *e = q->elevator;
	const bool has_sched_dispatch = e && e->type->ops.dispatch_request;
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
		if (blk_mq_dispatch_rq_list(q, &rq_list, false)) {
			if (has_sched_dispatch)
				blk_mq_do_dispatch_sched(hctx);
			else
				blk_mq_do_dispatch_ctx(hctx);
		}
	} else if (has_sched_dispatch) {
		blk_mq_do_dispatch_sched(hctx);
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
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.bio_merge)
		return e->type->ops.bio_merge(q, bio, nr_segs);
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
	struct elevator_queue *e = rq->q->elevator;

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
	if (e) {
		// A request of the scheduler's never holds a driver tag before dispatch.
		WARN_ON_ONCE(rq->tag != -1);
		rq->rq_flags |= RQF_SORTED;
	}
	if (e && e->type->ops.insert_requests) {
		LIST_HEAD(list);
		list_add(&rq->queuelist, &list);
		e->type->ops.insert_requests(hctx, &list, at_head);
	} else {
		spin_lock(&ctx->lock);
		__blk_mq_insert_request(hctx, rq, at_head);
		spin_unlock(&ctx->lock);
	}
run:
	if (run_queue)
		blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_sched_insert_requests(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct list_head *list,
				  bool run_queue_async)
{
	struct request_queue *q = hctx->queue;
	struct elevator_queue *e = q->elevator;
	// The queue must not go while the list is being handed over.
	percpu_ref_get(&q->q_usage_counter);
	if (e && e->type->ops.insert_requests) {
		e->type->ops.insert_requests(hctx, list, false);
	} else {
		if (!e && !hctx->dispatch_busy && !run_queue_async) {
			blk_mq_try_issue_list_directly(hctx, list);
			if (list_empty(list))
				goto out;
		}
		blk_mq_insert_requests(hctx, ctx, list);
	}
	blk_mq_run_hw_queue(hctx, run_queue_async);
out:
	percpu_ref_put(&q->q_usage_counter);
}

/* The scheduler's side. */

static bool blk_mq_sched_allow_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.allow_merge)
		return e->type->ops.allow_merge(q, rq, bio);
	return true;
}

bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
			    struct request **merged_request)
{
	struct request *rq;
	switch (elv_merge(q, &rq, bio)) {
	case ELEVATOR_BACK_MERGE:
		if (!blk_mq_sched_allow_merge(q, rq, bio))
			return false;
		if (!bio_attempt_back_merge(rq, bio, nr_segs))
			return false;
		*merged_request = attempt_back_merge(q, rq);
		if (!*merged_request)
			elv_merged_request(q, rq, ELEVATOR_BACK_MERGE);
		return true;
	case ELEVATOR_FRONT_MERGE:
		if (!blk_mq_sched_allow_merge(q, rq, bio))
			return false;
		if (!bio_attempt_front_merge(rq, bio, nr_segs))
			return false;
		*merged_request = attempt_front_merge(q, rq);
		if (!*merged_request)
			elv_merged_request(q, rq, ELEVATOR_FRONT_MERGE);
		return true;
	case ELEVATOR_DISCARD_MERGE:
		return bio_attempt_discard_merge(q, rq, bio);
	default:
		return false;
	}
}
EXPORT_SYMBOL_GPL(blk_mq_sched_try_merge);

bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq)
{
	return rq_mergeable(rq) && elv_attempt_insert_merge(q, rq);
}
EXPORT_SYMBOL_GPL(blk_mq_sched_try_insert_merge);

// The block trace system ("block_rq_insert") is not in the tree yet: nothing to emit.
void blk_mq_sched_request_inserted(struct request *) {}
EXPORT_SYMBOL_GPL(blk_mq_sched_request_inserted);

void blk_mq_sched_assign_ioc(struct request *rq)
{
	struct request_queue *q = rq->q;
	struct io_context *ioc = current->io_context;
	if (!ioc)
		return;
	spin_lock_irq(&q->queue_lock);
	struct io_cq *icq = ioc_lookup_icq(ioc, q);
	spin_unlock_irq(&q->queue_lock);
	if (!icq) {
		icq = ioc_create_icq(ioc, q, GFP_ATOMIC);
		if (!icq)
			return;
	}
	get_io_context(icq->ioc);
	rq->elv.icq = icq;
}

static void blk_mq_sched_free_tags(struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
	if (hctx->sched_tags) {
		blk_mq_free_rqs(set, hctx->sched_tags, hctx_idx);
		blk_mq_free_rq_map(hctx->sched_tags);
		hctx->sched_tags = nullptr;
	}
}

static int blk_mq_sched_alloc_tags(struct request_queue *q, struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
	struct blk_mq_tag_set *set = q->tag_set;
	hctx->sched_tags = blk_mq_alloc_rq_map(set, hctx_idx, q->nr_requests, set->reserved_tags);
	if (!hctx->sched_tags)
		return -ENOMEM;
	int ret = blk_mq_alloc_rqs(set, hctx->sched_tags, hctx_idx, q->nr_requests);
	if (ret)
		blk_mq_sched_free_tags(set, hctx, hctx_idx);
	return ret;
}

static void blk_mq_sched_tags_teardown(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (hctx->sched_tags) {
			blk_mq_free_rq_map(hctx->sched_tags);
			hctx->sched_tags = nullptr;
		}
	}
}

int blk_mq_init_sched(struct request_queue *q, struct elevator_type *e)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret;
	if (!e) {
		q->elevator = nullptr;
		q->nr_requests = q->tag_set->queue_depth;
		return 0;
	}
	// Twice the driver's depth, up to 256, so that the scheduler has requests to sort.
	q->nr_requests = 2 * min_t(unsigned int, q->tag_set->queue_depth, BLKDEV_MAX_RQ);
	queue_for_each_hw_ctx(q, hctx, i) {
		ret = blk_mq_sched_alloc_tags(q, hctx, i);
		if (ret)
			goto err;
	}
	ret = e->ops.init_sched(q, e);
	if (ret)
		goto err;
	if (e->ops.init_hctx) {
		queue_for_each_hw_ctx(q, hctx, i) {
			ret = e->ops.init_hctx(hctx, i);
			if (ret) {
				struct elevator_queue *eq = q->elevator;
				blk_mq_sched_free_requests(q);
				blk_mq_exit_sched(q, eq);
				kobject_put(&eq->kobj);
				q->nr_requests = q->tag_set->queue_depth;
				return ret;
			}
		}
	}
	return 0;
err:
	blk_mq_sched_free_requests(q);
	blk_mq_sched_tags_teardown(q);
	q->elevator = nullptr;
	// Without a scheduler the driver's tags are the queue's depth again.
	q->nr_requests = q->tag_set->queue_depth;
	return ret;
}

void blk_mq_sched_free_requests(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (hctx->sched_tags)
			blk_mq_free_rqs(q->tag_set, hctx->sched_tags, i);
	}
}

void blk_mq_exit_sched(struct request_queue *q, struct elevator_queue *e)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (e->type->ops.exit_hctx && hctx->sched_data) {
			e->type->ops.exit_hctx(hctx, i);
			hctx->sched_data = nullptr;
		}
	}
	if (e->type->ops.exit_sched)
		e->type->ops.exit_sched(e);
	blk_mq_sched_tags_teardown(q);
	q->elevator = nullptr;
}

void blk_mq_sched_free_hctx_data(struct request_queue *q, void (*exit)(struct blk_mq_hw_ctx *))
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (exit && hctx->sched_data)
			exit(hctx);
		kfree(hctx->sched_data);
		hctx->sched_data = nullptr;
	}
}
EXPORT_SYMBOL_GPL(blk_mq_sched_free_hctx_data);
