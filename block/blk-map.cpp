// Commands of a driver's own: user or kernel buffers attached to a request as bios,
// released again after completion, and running such a request with or without waiting.
#include <ombri/bio.h>
#include <ombri/blk-mq.h>
#include <ombri/completion.h>
#include <ombri/export.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/uio.h>
#include <asm/current.h>

#include "blk-mq.h"
#include "blk.h"

// Buffers become bios that are strung onto a request through blk_rq_append_bio: the first bio sets
// the request's size, segments and priority, and later ones must pass the back-merge rules or get
// -EINVAL. User and kernel memory is mapped directly if its alignment suits the device and copied
// through other pages if not. The caller of the user mapping keeps the first bio, since
// blk_rq_unmap_user walks the chain from there after completion. blk_execute_rq is the waiting
// form of blk_execute_rq_nowait.
int blk_rq_append_bio(struct request *rq, struct bio **bio)
{
	struct bio_vec bv;
	struct bvec_iter iter;
	unsigned int nr_segs = 0;
	bio_for_each_bvec(bv, *bio, iter)
		nr_segs++;
	if (!rq->bio) {
		rq->nr_phys_segments = (unsigned short)nr_segs;
		rq->__data_len = (*bio)->bi_iter.bi_size;
		rq->bio = rq->biotail = *bio;
		rq->ioprio = (*bio)->bi_ioprio;
		if ((*bio)->bi_disk)
			rq->rq_disk = (*bio)->bi_disk;
	} else {
		if (!ll_back_merge_fn(rq, *bio, nr_segs))
			return -EINVAL;
		rq->biotail->bi_next = *bio;
		rq->biotail = *bio;
		rq->__data_len += (*bio)->bi_iter.bi_size;
	}
	return 0;
}
EXPORT_SYMBOL(blk_rq_append_bio);

static int __blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;
	if (bio) {
		// The flag tells how the bio was built. Undoing a copy can fail, and that error is passed
		// on.
		if (bio_flagged(bio, BIO_USER_MAPPED))
			bio_unmap_user(bio);
		else
			ret = bio_uncopy_user(bio);
	}
	return ret;
}

static int __blk_rq_map_user_iov(struct request *rq, struct rq_map_data *map_data, struct iov_iter *iter,
				 gfp_t gfp_mask, bool copy)
{
	struct request_queue *q = rq->q;
	struct bio *bio, *orig_bio;
	int ret;
	if (copy)
		bio = bio_copy_user_iov(q, map_data, iter, gfp_mask);
	else
		bio = bio_map_user_iov(q, iter, gfp_mask);
	if (IS_ERR(bio))
		return (int)PTR_ERR(bio);
	// The bio takes over the request's operation, whatever the mapping helper had set.
	bio->bi_opf &= ~REQ_OP_MASK;
	bio->bi_opf |= req_op(rq);
	orig_bio = bio;
	ret = blk_rq_append_bio(rq, &bio);
	if (ret) {
		bio_endio(bio);
		__blk_rq_unmap_user(orig_bio);
		bio_put(bio);
		return ret;
	}
	return 0;
}

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
			const struct iov_iter *iter, gfp_t gfp_mask)
{
	bool copy = false;
	// Both masks are low-bit masks, so their union is the stricter rule: 3 | 511 = 511 means
	// anything not aligned to 512 bytes is copied.
	unsigned long align = q->dma_pad_mask | (unsigned long)queue_dma_alignment(q);
	struct bio *bio = nullptr;
	struct iov_iter i;
	int ret = -EINVAL;

	if (!iter_is_iovec(iter))
		goto fail;
	if (map_data)
		copy = true;
	else if (iov_iter_alignment(iter) & align)
		copy = true;
	else if (q->limits.virt_boundary_mask && (iov_iter_gap_alignment(iter) & q->limits.virt_boundary_mask))
		copy = true;

	// Progress is made on a private copy, so the caller's iterator stays where it was. Each round
	// maps as much as one bio takes.
	i = *iter;
	do {
		ret = __blk_rq_map_user_iov(rq, map_data, &i, gfp_mask, copy);
		if (ret)
			goto unmap_rq;
		// Remembers the head of the chain for the cleanup. If the first round fails it is still
		// null and there is nothing to unmap.
		if (!bio)
			bio = rq->bio;
	} while (iov_iter_count(&i));
	// The copy decision is made once for the whole buffer, so the first bio speaks for the rest.
	if (!bio_flagged(bio, BIO_USER_MAPPED))
		rq->rq_flags |= RQF_COPY_USER;
	return 0;

unmap_rq:
	blk_rq_unmap_user(bio);
fail:
	// Leaves the request without a pointer to bios that were just released.
	rq->bio = nullptr;
	return ret;
}
EXPORT_SYMBOL(blk_rq_map_user_iov);

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void __user *ubuf,
		    unsigned long len, gfp_t gfp_mask)
{
	struct iovec iov;
	struct iov_iter i;
	int ret = import_single_range(rq_data_dir(rq), ubuf, len, &iov, &i);
	if (unlikely(ret < 0))
		return ret;
	return blk_rq_map_user_iov(q, rq, map_data, &i, gfp_mask);
}
EXPORT_SYMBOL(blk_rq_map_user);

int blk_rq_unmap_user(struct bio *bio)
{
	int ret = 0;
	while (bio) {
		// The teardown drops the bio: take the next one first.
		struct bio *next = bio->bi_next;
		int ret2 = __blk_rq_unmap_user(bio);
		// The first error is reported, but the walk goes on so that the remaining bios are
		// released too.
		if (ret2 && !ret)
			ret = ret2;
		bio = next;
	}
	return ret;
}
EXPORT_SYMBOL(blk_rq_unmap_user);

// The current task's kernel stack: a buffer there may not be handed to a device.
static bool object_is_on_stack(const void *obj)
{
	const char *stack = (const char *)current->stack;
	return stack && (const char *)obj >= stack && (const char *)obj < stack + THREAD_STACK_SIZE;
}

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
{
	int reading = rq_data_dir(rq) == READ;
	unsigned long addr = (unsigned long)kbuf;
	struct bio *bio, *orig_bio;
	int ret;

	if (len > (queue_max_hw_sectors(q) << 9))
		return -EINVAL;
	if (!len || !kbuf)
		return -EINVAL;
	// Address and length are tested together, as a stray low bit in either one forces a copy.
	bool do_copy = ((addr | len) & (q->dma_pad_mask | (unsigned long)queue_dma_alignment(q))) ||
		       object_is_on_stack(kbuf);
	if (do_copy)
		bio = bio_copy_kern(q, kbuf, len, gfp_mask, reading);
	else
		bio = bio_map_kern(q, kbuf, len, gfp_mask);
	if (IS_ERR(bio))
		return (int)PTR_ERR(bio);
	bio->bi_opf &= ~REQ_OP_MASK;
	bio->bi_opf |= req_op(rq);
	// Set for copied kernel buffers too: blk_rq_map_sg pads the length of requests marked this
	// way.
	if (do_copy)
		rq->rq_flags |= RQF_COPY_USER;
	orig_bio = bio;
	ret = blk_rq_append_bio(rq, &bio);
	if (unlikely(ret)) {
		bio_put(orig_bio);
		return ret;
	}
	return 0;
}
EXPORT_SYMBOL(blk_rq_map_kern);

void blk_execute_rq_nowait(struct request_queue *, struct gendisk *bd_disk, struct request *rq, int at_head,
			   rq_end_io_fn *done)
{
	WARN_ON(irqs_disabled());
	WARN_ON(!blk_rq_is_passthrough(rq));
	rq->rq_disk = bd_disk;
	rq->end_io = done;
	blk_mq_sched_insert_request(rq, at_head != 0, true, false);
}
EXPORT_SYMBOL_GPL(blk_execute_rq_nowait);

static void blk_end_sync_rq(struct request *rq, blk_status_t)
{
	struct completion *waiting = (struct completion *)rq->end_io_data;
	rq->end_io_data = nullptr;
	// Must come last: the completion lives on the waiter's stack, and the waiter may return and
	// release the request as soon as it wakes.
	complete(waiting);
}

void blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head)
{
	// It may sit on the stack because this function does not return before blk_end_sync_rq has
	// signalled it.
	DECLARE_COMPLETION_ONSTACK(wait);
	rq->end_io_data = &wait;
	blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);
	wait_for_completion_io(&wait);
}
EXPORT_SYMBOL(blk_execute_rq);
