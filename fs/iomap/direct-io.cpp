// Direct I/O through iomap: bios built straight from the caller's pages for each extent the
// file system reports, zeroes where a new or unwritten block is only partly written, holes
// and unwritten extents read as zeroes, and one completion however many bios were needed.
// The first error any bio reports is the request's.
#include <ombri/atomic.h>
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/gfp.h>
#include <ombri/iomap.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uio.h>
#include <ombri/wait_bit.h>
#include <ombri/workqueue.h>

namespace {

// Carries one direct read or write from the submitter to the end of its last bio. iomap_dio_rw
// fills in the shared iomap_dio and has iomap_apply walk the range; iomap_dio_actor sends each
// extent to the bio, hole or inline path, which moves the iterator and adds to size. The count in
// ref ties the two sides together: it starts at one for the submitter, rises before each
// submit_bio and falls in iomap_dio_bio_end_io. Whoever drops it to zero starts completion: the
// submitter directly, a bio by waking the waiter, queueing work or completing in place.
// iomap_dio_complete then settles the result and frees the structure.
struct iomap_dio {
	struct kiocb *iocb;
	const struct iomap_dio_ops *dops;
	// Sampled once at the start, so that the walk and the completion clip a read against the same
	// end of file.
	loff_t i_size;
	loff_t size; /* bytes submitted or copied */
	atomic_t ref; /* the submitter's, and one per bio in flight */
	unsigned flags;
	int error;   /* the first error, set once */
	// Chooses how the last bio finishes the request: by waking submit.waiter, or by completing the
	// iocb itself.
	bool wait_for_completion;
	struct {
		struct iov_iter *iter;
		struct task_struct *waiter;
		struct request_queue *last_queue;
		blk_qc_t cookie;
	} submit;
	// Used by asynchronous writes, whose completion may sleep and so cannot run where the bio
	// ends.
	struct work_struct work;
};

// Bios can fail at the same time on several CPUs; the exchange succeeds only while error is still
// 0, so later failures change nothing.
void iomap_dio_set_error(struct iomap_dio *dio, int error)
{
	cmpxchg(&dio->error, 0, error);
}

// Runs once, after ref has reached zero, and frees dio: callers must not touch it afterwards.
ssize_t iomap_dio_complete(struct iomap_dio *dio)
{
	struct kiocb *iocb = dio->iocb;
	struct inode *inode = file_inode(iocb->ki_filp);
	loff_t offset = iocb->ki_pos;
	ssize_t ret = dio->error;
	// The file system's hook sees the byte count and the error, and what it returns replaces the
	// error; 0 means the byte count is reported.
	if (dio->dops && dio->dops->end_io)
		ret = dio->dops->end_io(iocb, dio->size, (int)ret, dio->flags);
	if (!ret) {
		// A read at 4096 that transferred 8192 bytes with i_size at 6000 reports 6000 - 4096 =
		// 1904.
		ret = dio->size;
		// A read only reports what lies below i_size.
		if (offset + ret > dio->i_size && !(dio->flags & IOMAP_DIO_F_WRITE))
			ret = dio->i_size - offset;
		iocb->ki_pos += ret;
	}
	// Buffered readers may have brought in pages of the range meanwhile: they are stale.
	if (!dio->error && (dio->flags & IOMAP_DIO_F_WRITE) && inode->i_mapping->nrpages && dio->size) {
		// The last index comes from the last byte written: with 4 KiB pages, 8192 bytes at 4096
		// end at byte 12287, in page 2. Without the - 1, page 3 would be dropped too.
		if (invalidate_inode_pages2_range(inode->i_mapping, (pgoff_t)(offset >> PAGE_SHIFT),
						  (pgoff_t)((offset + dio->size - 1) >> PAGE_SHIFT)))
			dio_warn_stale_pagecache(iocb->ki_filp);
	}
	// ki_pos has already moved past the data, so the range to sync starts at ki_pos - ret. Plain
	// IOCB_DSYNC asks for a data sync, IOCB_SYNC for the metadata as well.
	if (ret > 0 && (dio->flags & IOMAP_DIO_F_NEED_SYNC) && (iocb->ki_flags & IOCB_DSYNC)) {
		int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
					  (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
		if (err)
			ret = err;
	}
	// Pairs with inode_dio_begin in iomap_dio_rw. It comes after the hook and the sync, so that
	// whoever waits for direct I/O to drain also waits for those.
	inode_dio_end(inode);
	kfree(dio);
	return ret;
}

void iomap_dio_complete_work(struct work_struct *work)
{
	struct iomap_dio *dio = container_of(work, struct iomap_dio, work);
	// Taken out first, because iomap_dio_complete frees dio before ki_complete is called.
	struct kiocb *iocb = dio->iocb;
	iocb->ki_complete(iocb, iomap_dio_complete(dio), 0);
}

void iomap_dio_bio_end_io(struct bio *bio)
{
	auto *dio = (struct iomap_dio *)bio->bi_private;
	// Read before the reference is dropped: after that another context may complete and free dio.
	bool should_dirty = dio->flags & IOMAP_DIO_F_DIRTY;
	if (bio->bi_status)
		iomap_dio_set_error(dio, blk_status_to_errno(bio->bi_status));
	if (atomic_dec_and_test(&dio->ref)) {
		if (dio->wait_for_completion) {
			// The waiter is copied before the field is cleared, since the submitter leaves its
			// loop on seeing NULL and may free dio at once.
			struct task_struct *waiter = dio->submit.waiter;
			WRITE_ONCE(dio->submit.waiter, (struct task_struct *)NULL);
			wake_up_process(waiter);
		} else if (dio->flags & IOMAP_DIO_F_WRITE) {
			struct inode *inode = file_inode(dio->iocb->ki_filp);
			INIT_WORK(&dio->work, iomap_dio_complete_work);
			queue_work(inode->i_sb->s_dio_done_wq, &dio->work);
		} else {
			// The work is not queued here; its address merely leads container_of back to dio.
			// Reads have no page cache to invalidate and nothing to sync.
			iomap_dio_complete_work(&dio->work);
		}
	}
	if (should_dirty) {
		// Takes over both the pages and the bio, redirtying from process context any page that was
		// cleaned during the read, so there is no bio_put on this branch.
		bio_check_pages_dirty(bio);
	} else {
		bio_release_pages(bio, false);
		bio_put(bio);
	}
}

void iomap_dio_submit_bio(struct iomap_dio *dio, struct iomap *iomap, struct bio *bio)
{
	// Must precede submit_bio, as the bio may complete before that call returns.
	atomic_inc(&dio->ref);
	if (dio->iocb->ki_flags & IOCB_HIPRI) {
		bio->bi_opf |= REQ_HIPRI;
		if (!dio->wait_for_completion)
			bio->bi_opf |= REQ_NOWAIT;
	}
	// Each bio overwrites these two, so polling follows the one submitted last.
	dio->submit.last_queue = bdev_get_queue(iomap->bdev);
	dio->submit.cookie = submit_bio(bio);
}

// A page of zeroes kept for padding writes; each bio holds a reference that its completion
// drops with the caller's pages.
struct page *dio_zero_page(void)
{
	static struct page *zero;
	struct page *p = READ_ONCE(zero);
	if (!p) {
		struct page *fresh = alloc_page(GFP_KERNEL | __GFP_ZERO | __GFP_NOFAIL);
		// Two first users may both allocate; the exchange keeps one page and the loser frees its
		// own. The winner's allocation reference stays with the static pointer.
		struct page *old = (struct page *)cmpxchg(&zero, (struct page *)nullptr, fresh);
		if (!old) {
			p = fresh;
		} else {
			put_page(fresh);
			p = old;
		}
	}
	get_page(p);
	return p;
}

// Writes len zero bytes at pos as a bio of its own, counted in ref like the data bios but not in
// dio->size, so padding does not show in the result. len must fit in the one zero page.
void iomap_dio_zero(struct iomap_dio *dio, struct iomap *iomap, loff_t pos, unsigned len)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio_set_dev(bio, iomap->bdev);
	bio->bi_iter.bi_sector = iomap_sector(iomap, pos);
	bio->bi_private = dio;
	bio->bi_end_io = iomap_dio_bio_end_io;
	fscrypt_set_bio_crypt_ctx(bio, file_inode(dio->iocb->ki_filp), (u64)pos >> file_inode(dio->iocb->ki_filp)->i_blkbits,
				  GFP_KERNEL);
	__bio_add_page(bio, dio_zero_page(), len, 0);
	bio->bi_opf = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
	iomap_dio_submit_bio(dio, iomap, bio);
}

unsigned logical_block_size(struct block_device *bdev)
{
	return bdev && bdev_get_queue(bdev) ? bdev_logical_block_size(bdev) : 512;
}

loff_t iomap_dio_bio_actor(struct inode *inode, loff_t pos, loff_t length, struct iomap_dio *dio,
			   struct iomap *iomap)
{
	unsigned lbs = logical_block_size(iomap->bdev);
	unsigned fs_block_size = 1U << inode->i_blkbits;
	// Combines the addresses and lengths of the segments, so one mask checks memory and file
	// alignment together: with 512-byte sectors, a length of 1000 leaves 1000 & 511 = 488 and is
	// refused.
	unsigned long align = iov_iter_alignment(dio->submit.iter);
	bool need_zeroout = false, use_fua = false;
	if (((unsigned long)pos | (unsigned long)length | align) & (lbs - 1))
		return -EINVAL;
	if (iomap->type == IOMAP_UNWRITTEN) {
		dio->flags |= IOMAP_DIO_UNWRITTEN;
		need_zeroout = true;
	}
	if (iomap->flags & IOMAP_F_SHARED)
		dio->flags |= IOMAP_DIO_COW;
	if (iomap->flags & IOMAP_F_NEW) {
		need_zeroout = true;
	} else if (iomap->type == IOMAP_MAPPED) {
		// Forced unit access makes only the data durable. An extent that is new, unwritten, shared
		// or has dirty metadata also needs that metadata on disk, so it stays with the sync at
		// completion.
		struct request_queue *q = bdev_get_queue(iomap->bdev);
		if (!(iomap->flags & (IOMAP_F_SHARED | IOMAP_F_DIRTY)) && (dio->flags & IOMAP_DIO_F_FUA) && q &&
		    test_bit(QUEUE_FLAG_FUA, &q->queue_flags))
			use_fua = true;
	}

	// A copy is cut down to this extent, while the caller's iterator keeps the full count for the
	// extents after it and is advanced by what each bio takes.
	struct iov_iter iter = *dio->submit.iter;
	iov_iter_truncate(&iter, (u64)length);
	int nr_pages = fscrypt_limit_dio_pages(inode, pos, iov_iter_npages(&iter, BIO_MAX_PAGES));
	if (nr_pages <= 0)
		return nr_pages;
	// With 4 KiB blocks, a write of 512 bytes at 5120 has a pad of 1024, so bytes 4096 to 5119 are
	// zeroed first.
	if (need_zeroout) {
		unsigned pad = (unsigned)(pos & (fs_block_size - 1));
		if (pad)
			iomap_dio_zero(dio, iomap, pos - pad, pad);
	}
	size_t copied = 0;
	int ret = 0;
	do {
		// Once a bio failed, the rest of the request is not worth sending.
		if (READ_ONCE(dio->error)) {
			iov_iter_revert(dio->submit.iter, copied);
			return 0;
		}
		struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)nr_pages);
		bio_set_dev(bio, iomap->bdev);
		bio->bi_iter.bi_sector = iomap_sector(iomap, pos);
		bio->bi_ioprio = dio->iocb->ki_ioprio;
		bio->bi_private = dio;
		bio->bi_end_io = iomap_dio_bio_end_io;
		fscrypt_set_bio_crypt_ctx(bio, inode, (u64)pos >> inode->i_blkbits, GFP_KERNEL);
		// May take fewer bytes than the extent has left; bi_size tells how many, and the loop
		// builds another bio for the rest.
		ret = bio_iov_iter_get_pages(bio, &iter);
		if (ret) {
			bio_put(bio);
			// Earlier bios may have ended inside a block, so even a failure passes through the
			// tail zeroing.
			goto zero_tail;
		}
		size_t n = bio->bi_iter.bi_size;
		if (dio->flags & IOMAP_DIO_F_WRITE) {
			bio->bi_opf = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
			if (use_fua)
				bio->bi_opf |= REQ_FUA;
			else
				dio->flags &= ~IOMAP_DIO_F_FUA;
		} else {
			bio->bi_opf = REQ_OP_READ;
			if (dio->flags & IOMAP_DIO_F_DIRTY)
				bio_set_pages_dirty(bio);
		}
		iov_iter_advance(dio->submit.iter, n);
		dio->size += (loff_t)n;
		pos += (loff_t)n;
		copied += n;
		nr_pages = fscrypt_limit_dio_pages(inode, pos, iov_iter_npages(&iter, BIO_MAX_PAGES));
		iomap_dio_submit_bio(dio, iomap, bio);
	} while (nr_pages);

zero_tail:
	// The rest of a new or unwritten block, or of the block a write ends the file in, must
	// not keep the disk's old contents.
	if (need_zeroout || ((dio->flags & IOMAP_DIO_F_WRITE) && pos >= i_size_read(inode))) {
		// Continuing the example, the data ends at 5632, the pad is 1536, and 4096 - 1536 = 2560
		// bytes are zeroed up to the block's end.
		unsigned pad = (unsigned)(pos & (fs_block_size - 1));
		if (pad)
			iomap_dio_zero(dio, iomap, pos, fs_block_size - pad);
	}
	// Bytes already submitted take precedence over a later error, so the walk moves on by what was
	// sent.
	return copied ? (loff_t)copied : ret;
}

loff_t iomap_dio_hole_actor(loff_t length, struct iomap_dio *dio)
{
	// Can fall short if the destination faults; the shorter count is what gets recorded, and 0
	// ends the walk.
	length = (loff_t)iov_iter_zero((size_t)length, dio->submit.iter);
	dio->size += length;
	return length;
}

loff_t iomap_dio_inline_actor(struct inode *inode, loff_t pos, loff_t length, struct iomap_dio *dio,
			      struct iomap *iomap)
{
	struct iov_iter *iter = dio->submit.iter;
	char *data = (char *)iomap->inline_data;
	// The file system hands out inline data within one page only.
	if (WARN_ON_ONCE(!data || pos + length > (loff_t)(PAGE_SIZE - offset_in_page(data))))
		return -EIO;
	size_t copied;
	if (dio->flags & IOMAP_DIO_F_WRITE) {
		// A write past the old end zeroes the gap: with size 10 and pos 20, bytes 10 to 19 are
		// cleared before the copy.
		loff_t size = inode->i_size;
		if (pos > size)
			memset(data + size, 0, (size_t)(pos - size));
		copied = copy_from_iter(data + pos, (size_t)length, iter);
		if (copied) {
			if (pos + (loff_t)copied > size)
				i_size_write(inode, pos + (loff_t)copied);
			mark_inode_dirty(inode);
		}
	} else {
		copied = copy_to_iter(data + pos, (size_t)length, iter);
	}
	dio->size += (loff_t)copied;
	return (loff_t)copied;
}

DEFINE_RATELIMIT_STATE(dio_collision_rs, 5 * HZ, 10);

loff_t iomap_dio_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	auto *dio = (struct iomap_dio *)data;
	switch (iomap->type) {
	case IOMAP_HOLE:
		if (WARN_ON_ONCE(dio->flags & IOMAP_DIO_F_WRITE))
			return -EIO;
		return iomap_dio_hole_actor(length, dio);
	case IOMAP_UNWRITTEN:
		// Nothing has been written to these blocks yet, so a read is answered from memory without
		// touching the disk.
		if (!(dio->flags & IOMAP_DIO_F_WRITE))
			return iomap_dio_hole_actor(length, dio);
		return iomap_dio_bio_actor(inode, pos, length, dio, iomap);
	case IOMAP_MAPPED:
		return iomap_dio_bio_actor(inode, pos, length, dio, iomap);
	case IOMAP_INLINE:
		return iomap_dio_inline_actor(inode, pos, length, dio, iomap);
	case IOMAP_DELALLOC:
		// Buffered data not yet given blocks: writing around it would lose one or the other.
		if (__ratelimit(&dio_collision_rs))
			pr_warn("Direct I/O collision with buffered writes! File: %s Comm: %.20s\n",
				dio->iocb->ki_filp->f_path.dentry ? (const char *)dio->iocb->ki_filp->f_path.dentry->d_name.name
								  : "",
				current->comm);
		return -EIO;
	default:
		WARN_ON_ONCE(1);
		return -EIO;
	}
}

} // namespace

ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
		     const struct iomap_dio_ops *dops)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	struct inode *inode = file_inode(iocb->ki_filp);
	size_t count = iov_iter_count(iter);
	loff_t pos = iocb->ki_pos, start = pos;
	loff_t end = iocb->ki_pos + (loff_t)count - 1;
	unsigned flags = IOMAP_DIRECT;
	// Checked before end is used: with nothing to transfer, end would lie before start.
	if (!count)
		return 0;
	auto *dio = (struct iomap_dio *)kzalloc(sizeof(struct iomap_dio), GFP_KERNEL);
	if (!dio)
		return -ENOMEM;
	dio->iocb = iocb;
	// The submitter's own reference keeps early bios from completing the request while more are
	// still being built.
	atomic_set(&dio->ref, 1);
	dio->i_size = i_size_read(inode);
	dio->dops = dops;
	dio->submit.iter = iter;
	dio->submit.waiter = current;
	dio->submit.cookie = BLK_QC_T_NONE;
	dio->wait_for_completion = is_sync_kiocb(iocb);

	ssize_t ret = 0;
	if (iov_iter_rw(iter) == READ) {
		if (pos >= dio->i_size)
			goto out_free_dio;
		// Only user pages need dirtying after a read; kernel-memory iterators skip it.
		if (iter_is_iovec(iter))
			dio->flags |= IOMAP_DIO_F_DIRTY;
	} else {
		flags |= IOMAP_WRITE;
		dio->flags |= IOMAP_DIO_F_WRITE;
		if (iocb->ki_flags & IOCB_DSYNC) {
			dio->flags |= IOMAP_DIO_F_NEED_SYNC;
			// Forced unit access instead of a cache flush, as long as every bio can.
			if (!(iocb->ki_flags & IOCB_SYNC))
				dio->flags |= IOMAP_DIO_F_FUA;
		}
	}
	if (iocb->ki_flags & IOCB_NOWAIT) {
		// Cached pages could mean waiting for writeback, which a non-blocking caller must not do.
		if (filemap_range_has_page(mapping, start, end)) {
			ret = -EAGAIN;
			goto out_free_dio;
		}
		flags |= IOMAP_NOWAIT;
	}
	// Dirty cached data goes to disk first, so that a read sees it and later writeback cannot
	// overwrite a direct write. The pages are then dropped.
	ret = filemap_write_and_wait_range(mapping, start, end);
	if (ret)
		goto out_free_dio;
	if (invalidate_inode_pages2_range(mapping, (pgoff_t)(start >> PAGE_SHIFT), (pgoff_t)(end >> PAGE_SHIFT)))
		dio_warn_stale_pagecache(iocb->ki_filp);
	ret = 0;
	if (iov_iter_rw(iter) == WRITE && !dio->wait_for_completion) {
		// Set up before any bio exists, because the bio's completion has no way to report a failed
		// allocation.
		ret = sb_init_dio_done_wq(inode->i_sb);
		if (ret < 0)
			goto out_free_dio;
	}

	// From here on errors are recorded in dio and leave through iomap_dio_complete, which ends
	// this count; out_free_dio would leave it raised.
	inode_dio_begin(inode);
	{
		struct blk_plug plug;
		blk_start_plug(&plug);
		do {
			ret = iomap_apply(inode, pos, (loff_t)count, flags, ops, dio, iomap_dio_actor);
			if (ret <= 0) {
				// The file system wants this range buffered: what was done stands.
				if (ret == -ENOTBLK) {
					// The caller continues from the bytes done here, so their number must be final
					// on return, even for an asynchronous request.
					dio->wait_for_completion = true;
					ret = 0;
				}
				break;
			}
			pos += ret;
			// A whole-block extent can run past the end: reading 8192 bytes from 0 with i_size
			// 6000 gives back 2192.
			if (iov_iter_rw(iter) == READ && pos >= dio->i_size) {
				// Report only what lies below i_size to the iterator as well.
				iov_iter_revert(iter, (size_t)(pos - dio->i_size));
				break;
			}
		} while ((count = iov_iter_count(iter)) > 0);
		blk_finish_plug(&plug);
	}
	if (ret < 0)
		iomap_dio_set_error(dio, (int)ret);
	// Still set only if no data bio had to go without it, so the sync at completion can be
	// skipped.
	if (dio->flags & IOMAP_DIO_F_FUA)
		dio->flags &= ~IOMAP_DIO_F_NEED_SYNC;
	// Published while the submitter's reference still holds off completion, for iomap_dio_iopoll
	// to read.
	WRITE_ONCE(iocb->ki_cookie, dio->submit.cookie);
	WRITE_ONCE(iocb->private_, (void *)dio->submit.last_queue);

	if (!atomic_dec_and_test(&dio->ref)) {
		if (!dio->wait_for_completion)
			return -EIOCBQUEUED;
		for (;;) {
			// The state is set before the waiter is tested, so a wake-up arriving in between makes
			// io_schedule return rather than being lost.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (!READ_ONCE(dio->submit.waiter))
				break;
			if (!(iocb->ki_flags & IOCB_HIPRI) || !dio->submit.last_queue ||
			    !blk_poll(dio->submit.last_queue, dio->submit.cookie, true))
				io_schedule();
		}
		__set_current_state(TASK_RUNNING);
	}
	return iomap_dio_complete(dio);

out_free_dio:
	kfree(dio);
	return ret;
}

int iomap_dio_iopoll(struct kiocb *kiocb, bool spin)
{
	// Stays null when no bio was submitted, as for a read of holes, and then there is nothing to
	// poll.
	auto *q = (struct request_queue *)READ_ONCE(kiocb->private_);
	if (!q)
		return 0;
	return blk_poll(q, READ_ONCE(kiocb->ki_cookie), spin);
}
