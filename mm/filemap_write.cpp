// The buffered and direct write paths over the page cache: the write-side limits, one page
// per write_begin/write_end round, and the throttle after every page.
#include <ombri/pagemap.h>
#include <asm/cacheflush.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/uio.h>
#include <ombri/writeback.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/resource.h>

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	unsigned long limit = rlimit(RLIMIT_FSIZE);
	loff_t pos;

	if (IS_SWAPFILE(inode))
		return -ETXTBSY;
	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_flags & IOCB_APPEND)
		iocb->ki_pos = i_size_read(inode);
	pos = iocb->ki_pos;
	if ((iocb->ki_flags & IOCB_NOWAIT) && !(iocb->ki_flags & IOCB_DIRECT))
		return -EINVAL;

	if (limit != RLIM_INFINITY) {
		if (pos >= (loff_t)limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		iov_iter_truncate(from, limit - (unsigned long)pos);
	}
	loff_t max_size = (file->f_flags & O_LARGEFILE) ? inode->i_sb->s_maxbytes : MAX_NON_LFS;
	if (unlikely(pos >= max_size))
		return -EFBIG;
	iov_iter_truncate(from, (u64)(max_size - pos));
	return (ssize_t)iov_iter_count(from);
}

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata)
{
	return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata)
{
	return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags)
{
	int fgp_flags = FGP_LOCK | FGP_WRITE | FGP_CREAT;
	if (flags & AOP_FLAG_NOFS)
		fgp_flags |= FGP_NOFS;
	struct page *page = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
	if (page)
		wait_for_stable_page(page);
	return page;
}

ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	long status = 0;
	ssize_t written = 0;
	unsigned int flags = 0;

	do {
		struct page *page;
		unsigned long offset = (unsigned long)pos & (PAGE_SIZE - 1);
		unsigned long bytes = min(PAGE_SIZE - offset, iov_iter_count(i));
		size_t copied;
		void *fsdata;
again:
		// Copying from a user page that is the very page being written, while it is
		// locked and not up to date, would deadlock: fault the source in first.
		if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}
		status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, flags, &page, &fsdata);
		if (unlikely(status < 0))
			break;

		if (mapping_writably_mapped(mapping))
			flush_dcache_page(page);
		copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
		flush_dcache_page(page);

		status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page, fsdata);
		if (unlikely(status < 0))
			break;
		copied = (size_t)status;

		cond_resched();

		iov_iter_advance(i, copied);
		if (unlikely(copied == 0)) {
			// The atomic copy met an unmapped user page: a vector whose segments
			// cannot all be faulted in at once must not livelock, so retry with this
			// segment alone.
			bytes = min(PAGE_SIZE - offset, iov_iter_single_seg_count(i));
			goto again;
		}
		pos += (loff_t)copied;
		written += (ssize_t)copied;

		balance_dirty_pages_ratelimited(mapping);
	} while (iov_iter_count(i));

	return written ? written : status;
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	loff_t pos = iocb->ki_pos;
	ssize_t written;
	size_t write_len = iov_iter_count(from);
	pgoff_t end = (pgoff_t)(pos + (loff_t)write_len - 1) >> PAGE_SHIFT;

	if (iocb->ki_flags & IOCB_NOWAIT) {
		if (filemap_range_has_page(mapping, pos, pos + (loff_t)write_len - 1))
			return -EAGAIN;
	} else {
		written = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)write_len - 1);
		if (written)
			return written;
	}

	// Buffered readers go to the disk afterwards.
	written = invalidate_inode_pages2_range(mapping, (pgoff_t)pos >> PAGE_SHIFT, end);
	if (written) {
		// A page that could not go: the caller falls back to a buffered write.
		if (written == -EBUSY)
			return 0;
		return written;
	}
	if (!mapping->a_ops->direct_IO)
		return -EINVAL;
	written = mapping->a_ops->direct_IO(iocb, from);

	// Readahead or a fault may have brought pages in meanwhile.
	if (mapping->nrpages)
		invalidate_inode_pages2_range(mapping, (pgoff_t)pos >> PAGE_SHIFT, end);

	if (written > 0) {
		pos += written;
		write_len -= (size_t)written;
		if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
			i_size_write(inode, pos);
			mark_inode_dirty(inode);
		}
		iocb->ki_pos = pos;
	}
	iov_iter_revert(from, write_len - iov_iter_count(from));
	return written;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	ssize_t written = 0;
	ssize_t err;
	ssize_t status;

	err = file_remove_privs(file);
	if (err)
		goto out;
	err = file_update_time(file);
	if (err)
		goto out;

	if (iocb->ki_flags & IOCB_DIRECT) {
		written = generic_file_direct_write(iocb, from);
		if (written < 0 || !iov_iter_count(from))
			goto out;
		loff_t pos = iocb->ki_pos;
		status = generic_perform_write(file, from, pos);
		if (unlikely(status < 0)) {
			err = status;
			goto out;
		}
		// The data reach the disk as direct I/O would: written back, then dropped.
		loff_t endbyte = pos + status - 1;
		err = filemap_write_and_wait_range(mapping, pos, endbyte);
		if (err == 0) {
			iocb->ki_pos = endbyte + 1;
			written += status;
			invalidate_mapping_pages(mapping, (pgoff_t)pos >> PAGE_SHIFT, (pgoff_t)endbyte >> PAGE_SHIFT);
		}
		// Otherwise only the direct part is reported.
	} else {
		written = generic_perform_write(file, from, iocb->ki_pos);
		if (likely(written > 0))
			iocb->ki_pos += written;
	}
out:
	return written ? written : err;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	ssize_t ret;

	inode_lock(inode);
	ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	inode_unlock(inode);

	if (ret > 0 && (iocb->ki_flags & IOCB_DSYNC)) {
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
					  (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
		if (err < 0)
			ret = err;
	}
	return ret;
}
