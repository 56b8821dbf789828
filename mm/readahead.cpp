// Readahead: a reader's page-cache misses become larger, earlier reads. Each open file keeps
// a window (file_ra_state); a miss starts the synchronous entry, meeting the window's marker
// page the asynchronous one, and the engine sizes the next window from the old one and from
// what is cached already. Each batch is read under one plug, so that the bios a file system
// builds for it reach the driver together.
#include <ombri/pagemap.h>
#include <ombri/blkdev.h>
#include <ombri/task_io_accounting_ops.h>
#include <ombri/backing-dev.h>
#include <ombri/file.h>
#include <ombri/syscalls.h>
#include <uapi/ombri/fadvise.h>
#include <ombri/list.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/sched.h>
#include "internal.h"

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = (unsigned int)inode_to_bdi(mapping->host)->ra_pages;
	ra->prev_pos = -1;
}

namespace {

// A page allocated for readahead that never entered the cache. No buffer heads exist yet:
// a file system that put private data on such a page drops it in its invalidatepage.
void read_cache_pages_invalidate_page(struct address_space *mapping, struct page *page)
{
	if (page_has_private(page)) {
		if (!trylock_page(page))
			BUG();
		page->mapping = mapping;
		do_invalidatepage(page, 0, PAGE_SIZE);
		page->mapping = NULL;
		unlock_page(page);
	}
	put_page(page);
}

void read_cache_pages_invalidate_pages(struct address_space *mapping, struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = list_last_entry(pages, struct page, lru);
		list_del(&victim->lru);
		read_cache_pages_invalidate_page(mapping, victim);
	}
}

gfp_t readahead_gfp(struct address_space *mapping)
{
	gfp_t gfp = readahead_gfp_mask(mapping);
	// Readahead may use the contiguous-memory area where the mapping's pages may move.
	if (gfp & __GFP_MOVABLE)
		gfp |= __GFP_CMA;
	return gfp;
}

void ra_read_pages(struct address_space *mapping, struct file *filp, struct list_head *pages, unsigned int nr_pages,
		   gfp_t gfp)
{
	struct blk_plug plug;
	blk_start_plug(&plug);
	if (mapping->a_ops->readpages) {
		// The file system inserts the pages itself; what it leaves on the list goes.
		mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
		while (!list_empty(pages)) {
			struct page *page = list_last_entry(pages, struct page, lru);
			list_del(&page->lru);
			put_page(page);
		}
		goto out;
	}
	for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
		struct page *page = list_last_entry(pages, struct page, lru);
		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, gfp))
			mapping->a_ops->readpage(filp, page);
		put_page(page);
	}
out:
	blk_finish_plug(&plug);
}

// Submits the window [offset, offset + nr_to_read) with the marker lookahead_size pages
// before its end; the pages already cached split it into batches. Returns the number of
// pages submitted (read errors surface when the reader finds a page not up to date).
unsigned int ra_do_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			     unsigned long nr_to_read, unsigned long lookahead_size)
{
	struct inode *inode = mapping->host;
	LIST_HEAD(page_pool);
	loff_t isize = i_size_read(inode);
	gfp_t gfp = readahead_gfp(mapping);
	unsigned int nr_pages = 0, total = 0;

	if (isize == 0)
		return 0;
	pgoff_t end_index = (pgoff_t)(isize - 1) >> PAGE_SHIFT;

	for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
		pgoff_t page_offset = offset + page_idx;
		if (page_offset > end_index)
			break;
		struct page *page = (struct page *)xa_load(&mapping->i_pages, page_offset);
		if (page && !xa_is_value(page)) {
			// Cached already: what was collected before it is read now.
			if (nr_pages)
				ra_read_pages(mapping, filp, &page_pool, nr_pages, gfp);
			total += nr_pages;
			nr_pages = 0;
			continue;
		}
		page = __page_cache_alloc(gfp);
		if (!page)
			break;
		page->index = page_offset;
		list_add(&page->lru, &page_pool);
		if (page_idx == nr_to_read - lookahead_size)
			SetPageReadahead(page);
		nr_pages++;
	}
	if (nr_pages)
		ra_read_pages(mapping, filp, &page_pool, nr_pages, gfp);
	total += nr_pages;
	return total;
}

// The first window of a request of `size` pages.
unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
	unsigned long newsize = size <= 1 ? 1 : roundup_pow_of_two(size);
	if (newsize <= max / 32)
		newsize = newsize * 4;
	else if (newsize <= max / 4)
		newsize = newsize * 2;
	else
		newsize = max;
	return newsize;
}

// The window after one of `cur` pages.
unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max)
{
	unsigned long cur = ra->size;
	if (cur < max / 16)
		return 4 * cur;
	if (cur <= max / 2)
		return 2 * cur;
	return max;
}

} // namespace

// Shared with the fault path's read-around.
unsigned int ra_submit(struct file_ra_state *ra, struct address_space *mapping, struct file *filp)
{
	return ra_do_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

namespace {

// How many pages before index are cached, up to max.
pgoff_t count_history_pages(struct address_space *mapping, pgoff_t index, unsigned long max)
{
	rcu_read_lock();
	pgoff_t head = page_cache_prev_miss(mapping, index - 1, max);
	rcu_read_unlock();
	return index - 1 - head;
}

// Context readahead: a read that follows cached pages is treated as sequential.
bool try_context_readahead(struct address_space *mapping, struct file_ra_state *ra, pgoff_t index,
			   unsigned long req_size, unsigned long max)
{
	pgoff_t size = count_history_pages(mapping, index, max);
	// Too little history: a random read.
	if (size <= req_size)
		return false;
	// Cached from the very start: a whole-file reader.
	if (size >= index)
		size *= 2;
	ra->start = index;
	ra->size = (unsigned int)min(size + req_size, max);
	ra->async_size = 1;
	return true;
}

void ra_ondemand(struct address_space *mapping, struct file_ra_state *ra, struct file *filp, bool hit_readahead_marker,
		 pgoff_t offset, unsigned long req_size)
{
	struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
	unsigned long max_pages = ra->ra_pages;
	pgoff_t prev_offset;

	// One large request may go up to the device's optimal size.
	if (req_size > max_pages && bdi->io_pages > max_pages)
		max_pages = min(req_size, bdi->io_pages);

	if (!offset)
		goto initial_readahead;

	if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
		ra->start += ra->size;
		ra->size = (unsigned int)get_next_ra_size(ra, max_pages);
		ra->async_size = ra->size;
		goto readit;
	}

	// A marker of another stream on this file: find where the cached run ends.
	if (hit_readahead_marker) {
		rcu_read_lock();
		pgoff_t start = page_cache_next_miss(mapping, offset + 1, max_pages);
		rcu_read_unlock();
		if (!start || start - offset > max_pages)
			return;
		ra->start = start;
		ra->size = (unsigned int)(start - offset);
		ra->size += (unsigned int)req_size;
		ra->size = (unsigned int)get_next_ra_size(ra, max_pages);
		ra->async_size = ra->size;
		goto readit;
	}

	if (req_size > max_pages)
		goto initial_readahead;

	// A sequential miss, or an unaligned re-read of the same page.
	prev_offset = (pgoff_t)ra->prev_pos >> PAGE_SHIFT;
	if (offset - prev_offset <= 1UL)
		goto initial_readahead;

	if (try_context_readahead(mapping, ra, offset, req_size, max_pages))
		goto readit;

	// A random read: exactly what was asked, the window untouched.
	ra_do_readahead(mapping, filp, offset, req_size, 0);
	return;

initial_readahead:
	ra->start = offset;
	ra->size = (unsigned int)get_init_ra_size(req_size, max_pages);
	ra->async_size = ra->size > req_size ? (unsigned int)(ra->size - req_size) : ra->size;

readit:
	// The marker would sit on the very page being read: take the next window now.
	if (offset == ra->start && ra->size == ra->async_size) {
		unsigned long add_pages = get_next_ra_size(ra, max_pages);
		if (ra->size + add_pages <= max_pages) {
			ra->async_size = (unsigned int)add_pages;
			ra->size += (unsigned int)add_pages;
		} else {
			ra->size = (unsigned int)max_pages;
			ra->async_size = (unsigned int)(max_pages >> 1);
		}
	}
	ra_submit(ra, mapping, filp);
}

} // namespace

int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			       unsigned long nr_to_read)
{
	struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
	struct file_ra_state *ra = &filp->f_ra;

	if (unlikely(!mapping->a_ops->readpage && !mapping->a_ops->readpages))
		return -EINVAL;
	unsigned long max_pages = max(bdi->io_pages, (unsigned long)ra->ra_pages);
	nr_to_read = min(nr_to_read, max_pages);
	while (nr_to_read) {
		// Chunks of 2 MiB at most.
		unsigned long this_chunk = (2 * 1024 * 1024) / PAGE_SIZE;
		if (this_chunk > nr_to_read)
			this_chunk = nr_to_read;
		ra_do_readahead(mapping, filp, offset, this_chunk, 0);
		offset += this_chunk;
		nr_to_read -= this_chunk;
	}
	return 0;
}

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
			       pgoff_t offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	// No I/O control groups exist, so none reports congestion.
	if (filp && (filp->f_mode & FMODE_RANDOM)) {
		force_page_cache_readahead(mapping, filp, offset, req_size);
		return;
	}
	ra_ondemand(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				struct page *page, pgoff_t offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	// Under writeback the shared bit means reclaim, not readahead.
	if (PageWriteback(page))
		return;
	ClearPageReadahead(page);
	if (inode_read_congested(mapping->host))
		return;
	ra_ondemand(mapping, ra, filp, true, offset, req_size);
}

int read_cache_pages(struct address_space *mapping, struct list_head *pages, filler_t *filler, void *data)
{
	int ret = 0;
	while (!list_empty(pages)) {
		struct page *page = list_last_entry(pages, struct page, lru);
		list_del(&page->lru);
		if (add_to_page_cache_lru(page, mapping, page->index, readahead_gfp_mask(mapping))) {
			read_cache_pages_invalidate_page(mapping, page);
			continue;
		}
		put_page(page);
		ret = filler(data, page);
		if (unlikely(ret)) {
			read_cache_pages_invalidate_pages(mapping, pages);
			break;
		}
		task_io_account_read(PAGE_SIZE);
	}
	return ret;
}

ssize_t ksys_readahead(int fd, loff_t offset, size_t count)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file || !(f.file->f_mode & FMODE_READ)) {
		fdput(f);
		return -EBADF;
	}
	// Only regular files with cache operations have anything to read ahead into.
	ssize_t ret = -EINVAL;
	if (f.file->f_mapping && f.file->f_mapping->a_ops && S_ISREG(file_inode(f.file)->i_mode))
		ret = vfs_fadvise(f.file, offset, (loff_t)count, POSIX_FADV_WILLNEED);
	fdput(f);
	return ret;
}

SYSCALL_DEFINE3(readahead, int, fd, loff_t, offset, size_t, count)
{
	return ksys_readahead(fd, offset, count);
}
