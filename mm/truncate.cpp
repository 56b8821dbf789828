// Taking pages out of the page cache: truncation (everything in the range goes, partial
// pages are zeroed), invalidation of clean pages (a hint: busy pages stay), and forced
// invalidation with laundering (every page goes or the caller hears -EBUSY). Work is done in
// page vectors with one index lock per vector.
#include <ombri/buffer_head.h>
#include <ombri/pagemap.h>
#include <ombri/cleancache.h>
#include <ombri/mm.h>
#include <ombri/pagevec.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/workingset.h>
#include <ombri/writeback.h>
#include <ombri/page_alloc.h>
#include <ombri/shmem_fs.h>

namespace {

void truncate_clear_shadow(struct address_space *mapping, pgoff_t index, void *entry)
{
	XA_STATE(xas, &mapping->i_pages, index);
	mapping_set_update(&xas, mapping);
	if (xas_load(&xas) != entry)
		return;
	xas_store(&xas, NULL);
	mapping->nrexceptional--;
}

// Takes the value entries before end out of the index (one lock for the vector) and out of
// the vector, which keeps only its pages.
void truncate_clear_shadows_pvec(struct address_space *mapping, struct pagevec *pvec, pgoff_t *indices,
				 pgoff_t end)
{
	if (shmem_mapping(mapping))
		return;
	unsigned j;
	for (j = 0; j < pagevec_count(pvec); j++)
		if (xa_is_value(pvec->pages[j]))
			break;
	if (j == pagevec_count(pvec))
		return;
	bool lock = indices[j] < end;
	if (lock)
		xa_lock_irq(&mapping->i_pages);
	for (unsigned i = j; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		if (!xa_is_value(page)) {
			pvec->pages[j++] = page;
			continue;
		}
		if (indices[i] >= end)
			continue;
		truncate_clear_shadow(mapping, indices[i], page);
	}
	if (lock)
		xa_unlock_irq(&mapping->i_pages);
	pvec->nr = (unsigned char)j;
}

void truncate_prepare_page(struct address_space *mapping, struct page *page)
{
	if (page_mapped(page))
		unmap_mapping_page(page);
	if (page_has_private(page))
		do_invalidatepage(page, 0, PAGE_SIZE);
	// After the invalidation: some file systems re-dirty pages there.
	cancel_dirty_page(page);
	ClearPageMappedToDisk(page);
}

int truncate_remove_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return -EIO;
	truncate_prepare_page(mapping, page);
	delete_from_page_cache(page);
	return 0;
}

void zero_page_range(struct page *page, unsigned from, unsigned to)
{
	memset((char *)page_address(page) + from, 0, to - from);
}

// Partial edge page: zero [from, to) of the page at index, waiting for its writeback first.
void truncate_partial_page(struct address_space *mapping, pgoff_t index, unsigned from, unsigned to)
{
	struct page *page = find_lock_page(mapping, index);
	if (!page)
		return;
	wait_on_page_writeback(page);
	zero_page_range(page, from, to);
	if (page_has_private(page))
		do_invalidatepage(page, from, to - from);
	unlock_page(page);
	put_page(page);
}

} // namespace

void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	void (*invalidatepage)(struct page *, unsigned int, unsigned int) = page->mapping->a_ops->invalidatepage;
	// Without an operation of its own, private data means buffer heads.
	if (!invalidatepage)
		invalidatepage = block_invalidatepage;
	invalidatepage(page, offset, length);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	pgoff_t start, end, index;
	unsigned partial_start, partial_end;
	pgoff_t indices[PAGEVEC_SIZE];
	struct pagevec pvec;

	// Whatever the backend keeps of the file is stale from here on.
	cleancache_invalidate_inode(mapping);
	if (mapping_empty_of_entries(mapping))
		return;

	partial_start = (unsigned)(lstart & (PAGE_SIZE - 1));
	partial_end = (unsigned)((lend + 1) & (PAGE_SIZE - 1));
	start = (pgoff_t)(lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
	end = lend == -1 ? (pgoff_t)-1 : (pgoff_t)(lend + 1) >> PAGE_SHIFT;

	// First pass: what can be taken without sleeping.
	pagevec_init(&pvec);
	index = start;
	while (index < end &&
	       pagevec_lookup_entries(&pvec, mapping, index, (unsigned)min(end - index, (pgoff_t)PAGEVEC_SIZE),
				      indices)) {
		struct pagevec locked_pvec;
		pagevec_init(&locked_pvec);
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			index = indices[i];
			if (index >= end)
				break;
			if (xa_is_value(page))
				continue;
			if (!trylock_page(page))
				continue;
			WARN_ON(page->index != index);
			if (PageWriteback(page) || page->mapping != mapping) {
				unlock_page(page);
				continue;
			}
			pagevec_add(&locked_pvec, page);
		}
		for (unsigned i = 0; i < pagevec_count(&locked_pvec); i++)
			truncate_prepare_page(mapping, locked_pvec.pages[i]);
		delete_from_page_cache_batch(mapping, &locked_pvec);
		for (unsigned i = 0; i < pagevec_count(&locked_pvec); i++)
			unlock_page(locked_pvec.pages[i]);
		truncate_clear_shadows_pvec(mapping, &pvec, indices, end);
		pagevec_release(&pvec);
		cond_resched();
		// The top index is never inside the range: the walk must not wrap to 0 there.
		if (index == (pgoff_t)-1)
			break;
		index++;
	}

	if (partial_start) {
		unsigned top = PAGE_SIZE;
		if (start > end) {
			// The whole range lies inside this one page.
			top = partial_end;
			partial_end = 0;
		}
		truncate_partial_page(mapping, start - 1, partial_start, top);
	}
	if (partial_end)
		truncate_partial_page(mapping, end, 0, partial_end);

	if (start >= end)
		goto out;

	// Second pass: sleep for what was busy, until nothing is left.
	index = start;
	for (;;) {
		cond_resched();
		if (!pagevec_lookup_entries(&pvec, mapping, index, (unsigned)min(end - index, (pgoff_t)PAGEVEC_SIZE),
					    indices)) {
			if (index == start)
				break;
			index = start;
			continue;
		}
		if (index == start && indices[0] >= end) {
			pagevec_remove_exceptionals(&pvec);
			pagevec_release(&pvec);
			break;
		}
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			index = indices[i];
			if (index >= end) {
				// Past the range: look again from the start after this vector.
				index = start - 1;
				break;
			}
			if (xa_is_value(page))
				continue;
			lock_page(page);
			WARN_ON(page->index != index);
			wait_on_page_writeback(page);
			truncate_remove_page(mapping, page);
			unlock_page(page);
		}
		truncate_clear_shadows_pvec(mapping, &pvec, indices, end);
		pagevec_release(&pvec);
		index++;
	}
out:
	// Pages deleted above went to the backend as clean copies: forget them too.
	cleancache_invalidate_inode(mapping);
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
	mapping_set_exiting(mapping);
	// Reclaim raises nrexceptional before it lowers nrpages: read in the other order.
	unsigned long nrpages = mapping->nrpages;
	smp_rmb();
	unsigned long nrexceptional = mapping->nrexceptional;
	if (nrpages || nrexceptional) {
		// A store that began before AS_EXITING was visible has finished after this.
		xa_lock_irq(&mapping->i_pages);
		xa_unlock_irq(&mapping->i_pages);
	}
	truncate_inode_pages(mapping, 0);
}

namespace {

int invalidate_clean_page(struct address_space *mapping, struct page *page)
{
	struct address_space *m = page_mapping(page);
	if (!m)
		return 0;
	if (PageDirty(page) || PageWriteback(page) || page_mapped(page))
		return 0;
	if (page->mapping != mapping)
		return 0;
	if (page_has_private(page) && !try_to_release_page(page, 0))
		return 0;
	return remove_mapping(mapping, page);
}

bool clear_value_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
	if (shmem_mapping(mapping))
		return false;
	xa_lock_irq(&mapping->i_pages);
	truncate_clear_shadow(mapping, index, entry);
	xa_unlock_irq(&mapping->i_pages);
	return true;
}

} // namespace

namespace {

// The walk of both invalidations: every entry from start to end inclusive, a page vector at
// a time; value entries are cleared on the way, each page goes to page_fn with its index.
template <typename PageFn>
void invalidate_walk(struct address_space *mapping, pgoff_t start, pgoff_t end, PageFn page_fn)
{
	pgoff_t indices[PAGEVEC_SIZE];
	struct pagevec pvec;
	pgoff_t index = start;

	pagevec_init(&pvec);
	while (index <= end &&
	       pagevec_lookup_entries(&pvec, mapping, index, (unsigned)min(end - index, (pgoff_t)PAGEVEC_SIZE - 1) + 1,
				      indices)) {
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			index = indices[i];
			if (index > end)
				break;
			if (xa_is_value(page)) {
				clear_value_entry(mapping, index, page);
				continue;
			}
			page_fn(page, index);
		}
		pagevec_remove_exceptionals(&pvec);
		pagevec_release(&pvec);
		cond_resched();
		if (index == (pgoff_t)-1)
			break;
		index++;
	}
}

} // namespace

unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	unsigned long count = 0;
	invalidate_walk(mapping, start, end, [&](struct page *page, pgoff_t index) {
		if (!trylock_page(page))
			return;
		WARN_ON(page->index != index);
		int ret = invalidate_clean_page(mapping, page);
		unlock_page(page);
		// The request says the page is no longer of interest.
		if (!ret)
			deactivate_file_page(page);
		count += (unsigned long)ret;
	});
	return count;
}

namespace {

int invalidate_page_forced(struct address_space *mapping, struct page *page)
{
	unsigned long flags;
	if (page->mapping != mapping)
		return 0;
	if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL))
		return 0;
	xa_lock_irqsave(&mapping->i_pages, flags);
	// Re-dirtied meanwhile?
	if (PageDirty(page)) {
		xa_unlock_irqrestore(&mapping->i_pages, flags);
		return 0;
	}
	__delete_from_page_cache(page, NULL);
	xa_unlock_irqrestore(&mapping->i_pages, flags);
	if (mapping->a_ops->freepage)
		mapping->a_ops->freepage(page);
	put_page(page); // the cache's reference
	return 1;
}

int do_launder_page(struct address_space *mapping, struct page *page)
{
	if (!PageDirty(page))
		return 0;
	if (page->mapping != mapping || !mapping->a_ops->launder_page)
		return 0;
	return mapping->a_ops->launder_page(page);
}

} // namespace

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	int ret = 0;
	bool did_range_unmap = false;

	cleancache_invalidate_inode(mapping);
	if (mapping_empty_of_entries(mapping))
		return 0;
	invalidate_walk(mapping, start, end, [&](struct page *page, pgoff_t index) {
		lock_page(page);
		WARN_ON(page->index != index);
		if (page->mapping != mapping) {
			unlock_page(page);
			return;
		}
		wait_on_page_writeback(page);
		if (page_mapped(page)) {
			if (!did_range_unmap) {
				// The rest of the range in one go, private copies kept.
				unmap_mapping_pages(mapping, index, end - index + 1, false);
				did_range_unmap = true;
			} else {
				unmap_mapping_pages(mapping, index, 1, false);
			}
		}
		BUG_ON(page_mapped(page));
		int ret2 = do_launder_page(mapping, page);
		if (ret2 == 0 && !invalidate_page_forced(mapping, page))
			ret2 = -EBUSY;
		if (ret2 < 0)
			ret = ret2;
		unlock_page(page);
	});
	return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, (pgoff_t)-1);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t holebegin = (loff_t)round_up((unsigned long)newsize, PAGE_SIZE);
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	// A private page may have been copied on write from a cached one in between.
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	loff_t oldsize = inode->i_size;
	i_size_write(inode, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	unsigned bsize = 1U << inode->i_blkbits;
	WARN_ON(to > inode->i_size);
	if (from >= to || bsize == PAGE_SIZE)
		return;
	loff_t rounded_from = (loff_t)round_up((unsigned long)from, bsize);
	if (to <= rounded_from || !(rounded_from & (PAGE_SIZE - 1)))
		return;
	pgoff_t index = (pgoff_t)from >> PAGE_SHIFT;
	struct page *page = find_lock_page(inode->i_mapping, index);
	if (!page)
		return;
	// Writable mappings of the page fault again on their next write, so that the file
	// system can allocate the blocks the larger size now exposes.
	if (page_mkclean(page))
		set_page_dirty(page);
	unlock_page(page);
	put_page(page);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t unmap_start = (loff_t)round_up((unsigned long)lstart, PAGE_SIZE);
	loff_t unmap_end = (loff_t)round_down((unsigned long)(lend + 1), PAGE_SIZE) - 1;
	// A hole punch keeps private copies.
	if (unmap_end > unmap_start)
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	truncate_inode_pages_range(mapping, lstart, lend);
}

int truncate_inode_page(struct address_space *mapping, struct page *page) { return truncate_remove_page(mapping, page); }

int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
	if (!mapping)
		return -EINVAL;
	// Only regular files are handled here.
	if (!S_ISREG(mapping->host->i_mode))
		return -EIO;
	return truncate_remove_page(mapping, page);
}
