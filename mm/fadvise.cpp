// Access advice on a file's range: the readahead window's size and mode, reading ahead now,
// or dropping the range's clean cached pages.
#include <ombri/pagemap.h>
#include <ombri/backing-dev.h>
#include <ombri/file.h>
#include <ombri/syscalls.h>
#include <ombri/swap.h>
#include <ombri/writeback.h>
#include <uapi/ombri/fadvise.h>

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file_inode(file);
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	struct address_space *mapping = file->f_mapping;
	if (!mapping || len < 0)
		return -EINVAL;

	struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
	// Pseudo files and the like: any known advice is accepted and changes nothing.
	if (!mapping->host || bdi == &noop_backing_dev_info) {
		switch (advice) {
		case POSIX_FADV_NORMAL:
		case POSIX_FADV_RANDOM:
		case POSIX_FADV_SEQUENTIAL:
		case POSIX_FADV_WILLNEED:
		case POSIX_FADV_NOREUSE:
		case POSIX_FADV_DONTNEED:
			return 0;
		default:
			return -EINVAL;
		}
	}

	// A length of 0, or one that wraps, means up to the end.
	loff_t endbyte = (loff_t)((u64)offset + (u64)len);
	if (!len || endbyte < len)
		endbyte = -1;
	else
		endbyte--;

	switch (advice) {
	case POSIX_FADV_NORMAL:
		file->f_ra.ra_pages = (unsigned int)bdi->ra_pages;
		spin_lock(&file->f_lock);
		file->f_mode &= ~FMODE_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_RANDOM:
		spin_lock(&file->f_lock);
		file->f_mode |= FMODE_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_SEQUENTIAL:
		file->f_ra.ra_pages = (unsigned int)(bdi->ra_pages * 2);
		spin_lock(&file->f_lock);
		file->f_mode &= ~FMODE_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case POSIX_FADV_WILLNEED: {
		// Every page the range touches, partial ones included.
		pgoff_t start_index = (pgoff_t)offset >> PAGE_SHIFT;
		pgoff_t end_index = (pgoff_t)endbyte >> PAGE_SHIFT;
		unsigned long nrpages = end_index - start_index + 1;
		if (!nrpages)
			nrpages = ~0UL;
		force_page_cache_readahead(mapping, file, start_index, nrpages);
		break;
	}
	case POSIX_FADV_NOREUSE:
		break;
	case POSIX_FADV_DONTNEED: {
		if (!inode_write_congested(mapping->host))
			__filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
		// Only whole pages go: a partial page at either end may still be in use.
		pgoff_t start_index = (pgoff_t)(offset + (loff_t)PAGE_SIZE - 1) >> PAGE_SHIFT;
		pgoff_t end_index = (pgoff_t)endbyte >> PAGE_SHIFT;
		// The last page stays unless the range ends on its last byte or at the end of the
		// file.
		if ((endbyte & ~PAGE_MASK) != ~PAGE_MASK && endbyte != inode->i_size - 1) {
			if (end_index == 0)
				break;
			end_index--;
		}
		if (end_index >= start_index) {
			lru_add_drain();
			unsigned long count = invalidate_mapping_pages(mapping, start_index, end_index);
			// Pages still on other CPUs' pending LRU batches could not be removed:
			// drain those and try once more.
			if (count < end_index - start_index + 1) {
				lru_add_drain_all();
				invalidate_mapping_pages(mapping, start_index, end_index);
			}
		}
		break;
	}
	default:
		return -EINVAL;
	}
	return 0;
}

int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	if (file->f_op->fadvise)
		return file->f_op->fadvise(file, offset, len, advice);
	return generic_fadvise(file, offset, len, advice);
}

int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	int ret = vfs_fadvise(f.file, offset, len, advice);
	fdput(f);
	return ret;
}

SYSCALL_DEFINE4(fadvise64, int, fd, loff_t, offset, size_t, len, int, advice)
{
	return ksys_fadvise64_64(fd, offset, (loff_t)len, advice);
}
