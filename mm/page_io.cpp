// Swap I/O: a swap-cache page written to or read from its slot, through the file system
// for areas it serves itself, through the device's synchronous page operation where it has
// one (the RAM disks), and otherwise in a one-page bio.
#include <ombri/swap.h>
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/psi.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/uio.h>
#include <ombri/writeback.h>

namespace {
dev_t bio_devt(struct bio *bio) { return disk_devt(bio->bi_disk); }
unsigned int bio_major(struct bio *bio) { return MAJOR(bio_devt(bio)); }
unsigned int bio_minor(struct bio *bio) { return MINOR(bio_devt(bio)); }

struct bio *get_swap_bio(gfp_t gfp_flags, struct page *page, bio_end_io_t end_io)
{
	struct bio *bio = bio_alloc(gfp_flags, 1);
	if (!bio)
		return nullptr;
	struct block_device *bdev;
	bio->bi_iter.bi_sector = map_swap_page(page, &bdev) << (PAGE_SHIFT - 9);
	bio_set_dev(bio, bdev);
	bio->bi_end_io = end_io;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	return bio;
}

void end_swap_bio_read(struct bio *bio)
{
	struct page *page = bio->bi_io_vec[0].bv_page;
	struct task_struct *waiter = (struct task_struct *)bio->bi_private;
	if (bio->bi_status) {
		SetPageError(page);
		ClearPageUptodate(page);
		pr_alert("Read-error on swap-device (%u:%u:%llu)\n", bio_major(bio), bio_minor(bio),
			 (unsigned long long)bio->bi_iter.bi_sector);
	} else {
		SetPageUptodate(page);
	}
	unlock_page(page);
	WRITE_ONCE(bio->bi_private, nullptr);
	bio_put(bio);
	if (waiter) {
		// The reader may be polling right here on its own CPU.
		if (waiter == current)
			__set_current_state(TASK_RUNNING);
		else
			wake_up_process(waiter);
		put_task_struct(waiter);
	}
}
} // namespace

void end_swap_bio_write(struct bio *bio)
{
	struct page *page = bio->bi_io_vec[0].bv_page;
	if (bio->bi_status) {
		// Kept dirty for a later try; reclaim must not take it meanwhile.
		SetPageError(page);
		set_page_dirty(page);
		printk_ratelimited(KERN_ALERT "Write-error on swap-device (%u:%u:%llu)\n", bio_major(bio), bio_minor(bio),
				     (unsigned long long)bio->bi_iter.bi_sector);
		ClearPageReclaim(page);
	}
	end_page_writeback(page);
	bio_put(bio);
}

sector_t swap_page_sector(struct page *page)
{
	struct block_device *bdev;
	return map_swap_page(page, &bdev) << (PAGE_SHIFT - 9);
}

int swap_writepage(struct page *page, struct writeback_control *wbc)
{
	if (try_to_free_swap(page)) {
		unlock_page(page);
		return 0;
	}
	return __swap_writepage(page, wbc, end_swap_bio_write);
}

int __swap_writepage(struct page *page, struct writeback_control *wbc, void (*end_write_func)(struct bio *))
{
	struct swap_info_struct *sis = page_swap_info(page);
	if (sis->flags & SWP_FS) {
		struct file *swap_file = sis->swap_file;
		struct address_space *mapping = swap_file->f_mapping;
		struct bio_vec bv = {page, PAGE_SIZE, 0};
		struct iov_iter from;
		iov_iter_bvec(&from, WRITE, &bv, 1, PAGE_SIZE);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, swap_file);
		kiocb.ki_pos = (loff_t)__page_file_index(page) << PAGE_SHIFT;
		set_page_writeback(page);
		unlock_page(page);
		ssize_t ret = mapping->a_ops->direct_IO(&kiocb, &from);
		if (ret == PAGE_SIZE) {
			count_vm_event(PSWPOUT);
			ret = 0;
		} else {
			set_page_dirty(page);
			ClearPageReclaim(page);
			pr_err_ratelimited("Write error on dio swapfile (%llu)\n", (unsigned long long)kiocb.ki_pos);
		}
		end_page_writeback(page);
		return (int)ret;
	}
	int ret = bdev_write_page(sis->bdev, swap_page_sector(page), page, wbc);
	if (!ret) {
		count_vm_event(PSWPOUT);
		return 0;
	}
	struct bio *bio = get_swap_bio(GFP_NOIO, page, end_write_func);
	if (!bio) {
		set_page_dirty(page);
		unlock_page(page);
		return -ENOMEM;
	}
	unsigned int opf = REQ_OP_WRITE | REQ_SWAP;
	if (wbc->sync_mode == WB_SYNC_ALL)
		opf |= REQ_SYNC;
	else if (wbc->for_reclaim == 0 && (wbc->for_background || wbc->for_kupdate))
		opf |= REQ_BACKGROUND;
	if (wbc->punt_to_cgroup)
		opf |= REQ_CGROUP_PUNT;
	bio->bi_opf = opf;
	count_vm_event(PSWPOUT);
	set_page_writeback(page);
	unlock_page(page);
	submit_bio(bio);
	return 0;
}

int swap_readpage(struct page *page, bool synchronous)
{
	struct swap_info_struct *sis = page_swap_info(page);
	unsigned long pflags;
	int ret = 0;
	psi_memstall_enter(&pflags);

	if (sis->flags & SWP_FS) {
		struct file *swap_file = sis->swap_file;
		struct address_space *mapping = swap_file->f_mapping;
		ret = mapping->a_ops->readpage(swap_file, page);
		if (!ret)
			count_vm_event(PSWPIN);
		goto out;
	}
	ret = bdev_read_page(sis->bdev, swap_page_sector(page), page);
	if (!ret) {
		count_vm_event(PSWPIN);
		goto out;
	}
	{
		ret = 0;
		struct bio *bio = get_swap_bio(GFP_KERNEL, page, end_swap_bio_read);
		if (!bio) {
			unlock_page(page);
			ret = -ENOMEM;
			goto out;
		}
		struct gendisk *disk = bio->bi_disk;
		bio->bi_opf = REQ_OP_READ;
		if (synchronous) {
			bio->bi_opf |= REQ_HIPRI;
			get_task_struct(current);
			bio->bi_private = current;
		}
		count_vm_event(PSWPIN);
		bio_get(bio);
		blk_qc_t qc = submit_bio(bio);
		while (synchronous) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (!READ_ONCE(bio->bi_private))
				break;
			if (!blk_poll(disk->queue, qc, true))
				io_schedule();
		}
		__set_current_state(TASK_RUNNING);
		bio_put(bio);
	}
out:
	psi_memstall_leave(&pflags);
	return ret;
}

int swap_set_page_dirty(struct page *page)
{
	struct swap_info_struct *sis = page_swap_info(page);
	if (sis->flags & SWP_FS) {
		struct address_space *mapping = sis->swap_file->f_mapping;
		return mapping->a_ops->set_page_dirty(page);
	}
	return __set_page_dirty_no_writeback(page);
}
