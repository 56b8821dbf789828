// Direct I/O of block-special files: the user's pages go straight into bios aimed at the
// device, past its page cache. A synchronous request of up to 256 pages takes one bio on
// the stack; anything larger, or asynchronous, a chain of bios counted in the first one.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/errseq.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/task.h>
#include <ombri/uio.h>
#include <ombri/workqueue.h>

// Requests of up to this many pages keep their vectors on the stack and need no allocation.
#define DIO_INLINE_BIO_VECS 4

void dio_warn_stale_pagecache(struct file *filp)
{
	static DEFINE_RATELIMIT_STATE(_rs, 86400 * HZ, 10);
	char pathname[128];
	const char *path;

	// The error is recorded on each call, even when the rate limit (ten reports per 86400 seconds)
	// keeps the log quiet, so that a later sync of the file can report it.
	errseq_set(&filp->f_mapping->wb_err, -EIO);
	if (__ratelimit(&_rs)) {
		path = file_path(filp, pathname, sizeof(pathname));
		if (IS_ERR(path))
			path = "(unknown)";
		pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
		pr_crit("File: %s PID: %d Comm: %.20s\n", path, current->pid, current->comm);
	}
}
EXPORT_SYMBOL(dio_warn_stale_pagecache);

// Writes that must do file-system work on completion finish on this queue, not in the
// bio's completion context.
int sb_init_dio_done_wq(struct super_block *sb)
{
	// Usual case: the superblock already has its queue.
	if (READ_ONCE(sb->s_dio_done_wq))
		return 0;
	struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
	if (!wq)
		return -ENOMEM;
	// Two callers may both get here with a new queue. The exchange lets one install its own; the
	// other sees a non-null old value and destroys its spare, and both return success with the
	// same queue in place.
	if (cmpxchg(&sb->s_dio_done_wq, (struct workqueue_struct *)nullptr, wq))
		destroy_workqueue(wq);
	return 0;
}
EXPORT_SYMBOL_GPL(sb_init_dio_done_wq);

static unsigned int dio_bio_write_op(struct kiocb *iocb)
{
	unsigned int op = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
	// Data sync asks the device to have the data stable before it answers.
	if (iocb->ki_flags & IOCB_DSYNC)
		op |= REQ_FUA;
	return op;
}

static void blkdev_dio_simple_done(struct bio *bio)
{
	// The waiter is read before the pointer is cleared. Once it is cleared, the sleeper may return
	// and its stack frame, with the bio in it, is gone, so the bio is not touched after that.
	struct task_struct *waiter = (struct task_struct *)bio->bi_private;
	WRITE_ONCE(bio->bi_private, NULL);
	wake_up_process(waiter);
}

// Submits one bio and sleeps until it completes. Returns the bytes moved or a negative error, and
// leaves ki_pos as it was.
static ssize_t bdev_direct_rw_single(struct kiocb *iocb, struct iov_iter *iter, int nr_pages)
{
	struct file *file = iocb->ki_filp;
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	struct bio_vec inline_vecs[DIO_INLINE_BIO_VECS], *vecs;
	loff_t pos = iocb->ki_pos;
	bool should_dirty = false;
	struct bio bio;
	ssize_t ret;
	blk_qc_t qc;

	// One test covers the file position and the address and length of each segment, as the block
	// size is a power of two. With 512-byte blocks, position 1024 and length 700 leave 700 & 511 =
	// 188, so the request is refused.
	if ((pos | iov_iter_alignment(iter)) & (bdev_logical_block_size(bdev) - 1))
		return -EINVAL;

	if (nr_pages <= DIO_INLINE_BIO_VECS) {
		vecs = inline_vecs;
	} else {
		vecs = (struct bio_vec *)kmalloc_array((size_t)nr_pages, sizeof(struct bio_vec), GFP_KERNEL);
		if (!vecs)
			return -ENOMEM;
	}

	bio_init(&bio, vecs, (unsigned short)nr_pages);
	bio_set_dev(&bio, bdev);
	// Sectors are 512 bytes whatever the device's block size: position 4096 is sector 8.
	bio.bi_iter.bi_sector = (sector_t)pos >> 9;
	bio.bi_write_hint = iocb->ki_hint;
	// Doubles as the completion flag: it stays non-null until blkdev_dio_simple_done clears it.
	bio.bi_private = current;
	bio.bi_end_io = blkdev_dio_simple_done;
	bio.bi_ioprio = iocb->ki_ioprio;

	// On failure nothing has been submitted, so only the vectors and the bio are cleaned up.
	ret = bio_iov_iter_get_pages(&bio, iter);
	if (unlikely(ret))
		goto out;
	ret = bio.bi_iter.bi_size;

	if (iov_iter_rw(iter) == READ) {
		// A read changes the user's pages behind the page tables, so they must be marked dirty or
		// the data could be dropped under memory pressure.
		bio.bi_opf = REQ_OP_READ;
		if (iter_is_iovec(iter))
			should_dirty = true;
	} else {
		bio.bi_opf = dio_bio_write_op(iocb);
	}
	if (iocb->ki_flags & IOCB_NOWAIT)
		bio.bi_opf |= REQ_NOWAIT;
	if (iocb->ki_flags & IOCB_HIPRI)
		bio.bi_opf |= REQ_HIPRI;

	qc = submit_bio(&bio);
	for (;;) {
		// The state is set before the flag is tested. A wake-up arriving between the test and
		// io_schedule then makes the task runnable again instead of being lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(bio.bi_private))
			break;
		// A high-priority request polls the queue and sleeps only when polling finds nothing.
		if (!(iocb->ki_flags & IOCB_HIPRI) || !blk_poll(bdev_get_queue(bdev), qc, true))
			io_schedule();
	}
	__set_current_state(TASK_RUNNING);

	bio_release_pages(&bio, should_dirty);
	// A device error replaces the whole byte count; no partial length is reported.
	if (unlikely(bio.bi_status))
		ret = blk_status_to_errno(bio.bi_status);
out:
	if (vecs != inline_vecs)
		kfree(vecs);
	bio_uninit(&bio);
	return ret;
}

// The header of a multi-bio request lives in front of its first bio.
struct blkdev_dio {
	// is_sync tells which member is valid: the sleeping task, or the iocb to complete.
	union {
		struct kiocb *iocb;
		struct task_struct *waiter;
	};
	size_t size;
	// Bios still outstanding; set and used only once multi_bio is true.
	atomic_t ref;
	bool multi_bio : 1;
	bool should_dirty : 1;
	bool is_sync : 1;
	// Has to come last: the pool reserves only the bytes up to this member in front of each bio.
	struct bio bio;
};

static struct bio_set blkdev_dio_pool;

// Runs for each bio of a request; the one that finishes last reports the result.
static void blkdev_dio_bio_done(struct bio *bio)
{
	struct blkdev_dio *dio = (struct blkdev_dio *)bio->bi_private;
	// Copied now, because the header may be freed once the request is reported below.
	bool should_dirty = dio->should_dirty;

	// The first bio's status collects the error for the whole request, and one already there is
	// kept.
	if (bio->bi_status && !dio->bio.bi_status)
		dio->bio.bi_status = bio->bi_status;

	if (!dio->multi_bio || atomic_dec_and_test(&dio->ref)) {
		if (!dio->is_sync) {
			struct kiocb *iocb = dio->iocb;
			ssize_t ret;
			if (likely(!dio->bio.bi_status)) {
				ret = (ssize_t)dio->size;
				iocb->ki_pos += ret;
			} else {
				ret = blk_status_to_errno(dio->bio.bi_status);
			}
			dio->iocb->ki_complete(iocb, ret, 0);
			// Drops the extra reference that kept the header alive past the first bio's
			// completion.
			if (dio->multi_bio)
				bio_put(&dio->bio);
		} else {
			struct task_struct *waiter = dio->waiter;
			WRITE_ONCE(dio->waiter, NULL);
			wake_up_process(waiter);
		}
	}

	if (should_dirty) {
		// Dirtying may need to sleep, which is not possible here. This call takes over the pages
		// and the bio, and leaves pages that became clean again to a worker.
		bio_check_pages_dirty(bio);
	} else {
		bio_release_pages(bio, false);
		bio_put(bio);
	}
}

static ssize_t bdev_direct_rw_multi(struct kiocb *iocb, struct iov_iter *iter, int nr_pages)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	struct block_device *bdev = I_BDEV(inode);
	struct blk_plug plug;
	struct blkdev_dio *dio;
	struct bio *bio;
	bool is_poll = (iocb->ki_flags & IOCB_HIPRI) != 0;
	bool is_read = (iov_iter_rw(iter) == READ), is_sync;
	loff_t pos = iocb->ki_pos;
	blk_qc_t qc = BLK_QC_T_NONE;
	int ret = 0;

	if ((pos | iov_iter_alignment(iter)) & (bdev_logical_block_size(bdev) - 1))
		return -EINVAL;

	bio = bio_alloc_bioset(GFP_KERNEL, (unsigned)nr_pages, &blkdev_dio_pool);
	dio = container_of(bio, struct blkdev_dio, bio);
	dio->is_sync = is_sync = is_sync_kiocb(iocb);
	if (dio->is_sync) {
		dio->waiter = current;
		// Keeps the header readable after completion; the bio_put at the end of this function
		// pairs with it.
		bio_get(bio);
	} else {
		dio->iocb = iocb;
	}
	dio->size = 0;
	dio->multi_bio = false;
	dio->should_dirty = is_read && iter_is_iovec(iter);

	// Polled requests go out at once: a plug would hold back what the poller waits for.
	if (!is_poll)
		blk_start_plug(&plug);

	// Each turn fills one bio. 600 pages, for example, go out as 256, 256 and 88; the turn that
	// finds no pages left submits the last bio and leaves the loop.
	for (;;) {
		bio_set_dev(bio, bdev);
		bio->bi_iter.bi_sector = (sector_t)pos >> 9;
		bio->bi_write_hint = iocb->ki_hint;
		bio->bi_private = dio;
		bio->bi_end_io = blkdev_dio_bio_done;
		bio->bi_ioprio = iocb->ki_ioprio;

		ret = bio_iov_iter_get_pages(bio, iter);
		if (unlikely(ret)) {
			// The bio is ended by hand so that bios already sent are still counted down and the
			// request completes by the normal path, asynchronous ones included.
			bio->bi_status = BLK_STS_IOERR;
			bio_endio(bio);
			break;
		}

		if (is_read) {
			bio->bi_opf = REQ_OP_READ;
			if (dio->should_dirty)
				bio_set_pages_dirty(bio);
		} else {
			bio->bi_opf = dio_bio_write_op(iocb);
		}
		if (iocb->ki_flags & IOCB_NOWAIT)
			bio->bi_opf |= REQ_NOWAIT;

		// Added before submission, since the completion may read the total as soon as the last bio
		// is out.
		dio->size += bio->bi_iter.bi_size;
		pos += bio->bi_iter.bi_size;

		nr_pages = iov_iter_npages(iter, BIO_MAX_PAGES);
		if (!nr_pages) {
			bool polled = false;
			if (iocb->ki_flags & IOCB_HIPRI) {
				bio->bi_opf |= REQ_HIPRI;
				if (!is_sync)
					bio->bi_opf |= REQ_NOWAIT;
				polled = true;
			}
			qc = submit_bio(bio);
			if (polled)
				WRITE_ONCE(iocb->ki_cookie, qc);
			break;
		}

		if (!dio->multi_bio) {
			// The header must outlive the first bio's own completion.
			if (!is_sync)
				bio_get(bio);
			// Flag and count are set before the first bio goes out, so its completion sees them.
			// The count starts at 2, for this bio and the one allocated next; a third raises it to
			// 3.
			dio->multi_bio = true;
			atomic_set(&dio->ref, 2);
		} else {
			atomic_inc(&dio->ref);
		}
		submit_bio(bio);
		bio = bio_alloc(GFP_KERNEL, (unsigned)nr_pages);
	}

	if (!is_poll)
		blk_finish_plug(&plug);

	// From here the result reaches the caller through ki_complete only.
	if (!is_sync)
		return -EIOCBQUEUED;

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(dio->waiter))
			break;
		if (!(iocb->ki_flags & IOCB_HIPRI) || !blk_poll(bdev_get_queue(bdev), qc, true))
			io_schedule();
	}
	__set_current_state(TASK_RUNNING);

	// A failure to get the user's pages takes precedence over the device's status.
	if (!ret)
		ret = blk_status_to_errno(dio->bio.bi_status);
	ssize_t done = ret ? ret : (ssize_t)dio->size;
	bio_put(&dio->bio);
	return done;
}

ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
	// Asking for one page more than a bio holds tells a request of exactly 256 pages from a larger
	// one.
	int nr_pages = iov_iter_npages(iter, BIO_MAX_PAGES + 1);
	if (!nr_pages)
		return 0;
	if (is_sync_kiocb(iocb) && nr_pages <= BIO_MAX_PAGES)
		return bdev_direct_rw_single(iocb, iter, nr_pages);
	return bdev_direct_rw_multi(iocb, iter, min(nr_pages, BIO_MAX_PAGES));
}
EXPORT_SYMBOL(blkdev_direct_IO);

int blkdev_dio_init(void)
{
	// The front padding is what lets container_of step from the first bio back to its header.
	return bioset_init(&blkdev_dio_pool, 4, offsetof(struct blkdev_dio, bio), BIOSET_NEED_BVECS);
}
fs_initcall(blkdev_dio_init);
