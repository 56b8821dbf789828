// The buffered read path over the page cache, and reading single pages through the cache
// for in-kernel users. No lock is held across pages: every page is re-validated (up to
// date, still in the mapping, within the size) after each sleep.
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/swap.h>
#include <ombri/uio.h>
#include <ombri/writeback.h>
#include <uapi/ombri/fcntl.h>

namespace {

inline void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

// The reaction to a read error: a quarter of the window, so that retries ask for less.
inline void shrink_readahead_size_eio(struct file_ra_state *ra) { ra->ra_pages /= 4; }

ssize_t generic_file_buffered_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t written)
{
	struct file *filp = iocb->ki_filp;
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	struct file_ra_state *ra = &filp->f_ra;
	loff_t *ppos = &iocb->ki_pos;
	pgoff_t index, last_index, prev_index;
	unsigned long offset;
	unsigned int prev_offset;
	int error = 0;
	// Readahead starts I/O: a request that may start none gets none.
	const bool noio = iocb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO);

	if (unlikely(*ppos >= inode->i_sb->s_maxbytes))
		return 0;
	iov_iter_truncate(iter, (u64)(inode->i_sb->s_maxbytes - *ppos));

	index = (pgoff_t)*ppos >> PAGE_SHIFT;
	prev_index = (pgoff_t)ra->prev_pos >> PAGE_SHIFT;
	prev_offset = (unsigned)(ra->prev_pos & (PAGE_SIZE - 1));
	last_index = (pgoff_t)(*ppos + iter->count + PAGE_SIZE - 1) >> PAGE_SHIFT;
	offset = (unsigned long)*ppos & (PAGE_SIZE - 1);

	for (;;) {
		struct page *page;
		pgoff_t end_index;
		loff_t isize;
		unsigned long nr, ret;

		cond_resched();
find_page:
		if (fatal_signal_pending(current)) {
			error = -EINTR;
			goto out;
		}
		page = find_get_page(mapping, index);
		if (!page) {
			if (noio)
				goto would_block;
			page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
			page = find_get_page(mapping, index);
			if (unlikely(page == NULL))
				goto no_cached_page;
		}
		if (PageReadahead(page) && !(iocb->ki_flags & IOCB_NOIO))
			page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
		if (!PageUptodate(page)) {
			if (noio) {
				put_page(page);
				goto would_block;
			}
			// Wait for the read in flight without taking the lock.
			error = wait_on_page_locked_killable(page);
			if (unlikely(error))
				goto readpage_error;
			if (PageUptodate(page))
				goto page_ok;
			if (inode->i_blkbits == PAGE_SHIFT || !mapping->a_ops->is_partially_uptodate)
				goto page_not_up_to_date;
			if (unlikely(iov_iter_is_pipe(iter)))
				goto page_not_up_to_date;
			if (!trylock_page(page))
				goto page_not_up_to_date;
			if (!page->mapping)
				goto page_not_up_to_date_locked;
			if (!mapping->a_ops->is_partially_uptodate(page, offset, iter->count))
				goto page_not_up_to_date_locked;
			unlock_page(page);
		}
page_ok:
		// The size is read after the up-to-date check, so a page's zeroed tail past the
		// end of the file is never copied.
		isize = i_size_read(inode);
		end_index = (pgoff_t)(isize - 1) >> PAGE_SHIFT;
		if (unlikely(!isize || index > end_index)) {
			put_page(page);
			goto out;
		}
		nr = PAGE_SIZE;
		if (index == end_index) {
			nr = ((unsigned long)(isize - 1) & (PAGE_SIZE - 1)) + 1;
			if (nr <= offset) {
				put_page(page);
				goto out;
			}
		}
		nr = nr - offset;

		// A sequential reader touching one page several times marks it once.
		if (prev_index != index || offset != prev_offset)
			mark_page_accessed(page);
		prev_index = index;

		ret = copy_page_to_iter(page, offset, nr, iter);
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		prev_offset = (unsigned)offset;

		put_page(page);
		written += ret;
		if (!iov_iter_count(iter))
			goto out;
		if (ret < nr) {
			error = -EFAULT;
			goto out;
		}
		continue;

page_not_up_to_date:
		error = lock_page_killable(page);
		if (unlikely(error))
			goto readpage_error;
page_not_up_to_date_locked:
		// Truncated meanwhile?
		if (!page->mapping) {
			unlock_page(page);
			put_page(page);
			continue;
		}
		if (PageUptodate(page)) {
			unlock_page(page);
			goto page_ok;
		}
readpage:
		// An earlier error may have been temporary.
		ClearPageError(page);
		error = mapping->a_ops->readpage(filp, page);
		if (unlikely(error)) {
			if (error == AOP_TRUNCATED_PAGE) {
				put_page(page);
				error = 0;
				goto find_page;
			}
			goto readpage_error;
		}
		if (!PageUptodate(page)) {
			error = lock_page_killable(page);
			if (unlikely(error))
				goto readpage_error;
			if (!PageUptodate(page)) {
				if (page->mapping == NULL) {
					// Invalidated meanwhile: look again.
					unlock_page(page);
					put_page(page);
					goto find_page;
				}
				unlock_page(page);
				shrink_readahead_size_eio(ra);
				error = -EIO;
				goto readpage_error;
			}
			unlock_page(page);
		}
		goto page_ok;

readpage_error:
		put_page(page);
		goto out;

no_cached_page:
		page = page_cache_alloc(mapping);
		if (!page) {
			error = -ENOMEM;
			goto out;
		}
		error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_constraint(mapping, GFP_KERNEL));
		if (error) {
			put_page(page);
			if (error == -EEXIST) {
				error = 0;
				goto find_page;
			}
			goto out;
		}
		goto readpage;
	}

would_block:
	error = -EAGAIN;
out:
	ra->prev_pos = (loff_t)prev_index << PAGE_SHIFT;
	ra->prev_pos |= prev_offset;
	*ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
	file_accessed(filp);
	return written ? written : error;
}

} // namespace

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t count = iov_iter_count(iter);
	ssize_t retval = 0;

	if (!count)
		return 0;

	if (iocb->ki_flags & IOCB_DIRECT) {
		struct file *file = iocb->ki_filp;
		struct address_space *mapping = file->f_mapping;
		struct inode *inode = mapping->host;
		loff_t size = i_size_read(inode);

		if (iocb->ki_flags & IOCB_NOWAIT) {
			if (filemap_range_has_page(mapping, iocb->ki_pos, iocb->ki_pos + (loff_t)count - 1))
				return -EAGAIN;
		} else {
			retval = filemap_write_and_wait_range(mapping, iocb->ki_pos, iocb->ki_pos + (loff_t)count - 1);
			if (retval < 0)
				return retval;
		}
		file_accessed(file);
		if (!mapping->a_ops->direct_IO)
			return -EINVAL;
		retval = mapping->a_ops->direct_IO(iocb, iter);
		if (retval >= 0) {
			iocb->ki_pos += retval;
			count -= (size_t)retval;
		}
		iov_iter_revert(iter, count - iov_iter_count(iter));

		// Short at the end of the file: done. Short inside it (a hole, a page the
		// device could not take directly): the buffered read does the rest.
		if (retval < 0 || !count || iocb->ki_pos >= size)
			return retval;
	}
	return generic_file_buffered_read(iocb, iter, retval);
}

/* ---- single pages for in-kernel readers ---- */

namespace {

// Waits for a read that another task started; the page goes if it did not become up to
// date.
struct page *filemap_wait_page_read(struct page *page)
{
	if (!IS_ERR(page)) {
		wait_on_page_locked(page);
		if (!PageUptodate(page)) {
			put_page(page);
			page = (struct page *)ERR_PTR(-EIO);
		}
	}
	return page;
}

struct page *do_read_cache_page(struct address_space *mapping, pgoff_t index, filler_t *filler, void *data,
				gfp_t gfp)
{
	struct page *page;
	int err;
repeat:
	page = find_get_page(mapping, index);
	if (!page) {
		page = __page_cache_alloc(gfp);
		if (!page)
			return (struct page *)ERR_PTR(-ENOMEM);
		err = add_to_page_cache_lru(page, mapping, index, gfp);
		if (unlikely(err)) {
			put_page(page);
			if (err == -EEXIST)
				goto repeat;
			return (struct page *)ERR_PTR(err);
		}
filler:
		if (filler)
			err = filler(data, page);
		else
			err = mapping->a_ops->readpage((struct file *)data, page);
		if (err < 0) {
			put_page(page);
			return (struct page *)ERR_PTR(err);
		}
		page = filemap_wait_page_read(page);
		if (IS_ERR(page))
			return page;
		goto out;
	}
	if (PageUptodate(page))
		goto out;

	// Being read, an earlier error, or truncation or reclaim in progress: wait for the
	// one who holds it before reading it again.
	wait_on_page_locked(page);
	if (PageUptodate(page))
		goto out;
	lock_page(page);
	if (!page->mapping) {
		unlock_page(page);
		put_page(page);
		goto repeat;
	}
	if (PageUptodate(page)) {
		unlock_page(page);
		goto out;
	}
	// The earlier failure may have been temporary.
	ClearPageError(page);
	goto filler;
out:
	mark_page_accessed(page);
	return page;
}

} // namespace

struct page *read_cache_page(struct address_space *mapping, pgoff_t index, filler_t *filler, void *data)
{
	return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	return do_read_cache_page(mapping, index, NULL, NULL, gfp);
}

int try_to_release_page(struct page *page, gfp_t gfp)
{
	struct address_space *const mapping = page->mapping;
	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	if (mapping && mapping->a_ops->releasepage)
		return mapping->a_ops->releasepage(page, gfp);
	// Buffer heads do not exist yet: private data of a file system without a release
	// operation cannot be dropped here.
	return !page_has_private(page);
}
