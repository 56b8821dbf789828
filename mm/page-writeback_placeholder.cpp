// PLACEHOLDER for dirty accounting, mapping write-out and dirty throttling, until that work
// lands (it deletes this file; see include/ombri/writeback.h). The page state changes move
// the flag, the index mark and the node counters together, as they must; the write-out walk
// writes every dirty page of the range once, without cycling or livelock tagging. No dirty
// limit exists yet, so nobody is throttled.
#include <ombri/pagemap.h>
#include <ombri/backing-dev.h>
#include <ombri/pagevec.h>
#include <ombri/sched.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>

// Moves a page through dirty, cleaned for I/O, under writeback and clean again, and writes out the
// dirty pages of a mapping's range. Dirtying sets the page flag, raises the node counter and marks
// the page index; do_writepages then finds pages by that mark, clears the dirty flag under the
// page lock and passes them to the filesystem. Starting writeback removes the stale dirty mark.
// The atomic flag operations decide which caller adjusts a counter, so racing callers count a page
// once.
void page_writeback_init(void) {}

void balance_dirty_pages_ratelimited(struct address_space *mapping) {}

// The caller must just have cleared the dirty flag itself, as __cancel_dirty_page does; calling it
// for a clean page would push the counter too low.
void account_page_cleaned(struct page *page, struct address_space *mapping)
{
	if (mapping_cap_account_dirty(mapping))
		mod_node_page_state(page_pgdat(page), NR_FILE_DIRTY, -1);
}

int __set_page_dirty_nobuffers(struct page *page)
{
	if (TestSetPageDirty(page))
		return 0;
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return 1;
	unsigned long flags;
	// The irq-saving lock covers both the mapping check and the mark, and lets the
	// double-underscore counter update run with interrupts off.
	xa_lock_irqsave(&mapping->i_pages, flags);
	// Truncated meanwhile: nothing to account.
	if (page->mapping == mapping) {
		if (mapping_cap_account_dirty(mapping))
			__mod_node_page_state(page_pgdat(page), NR_FILE_DIRTY, 1);
		__xa_set_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_DIRTY);
	}
	xa_unlock_irqrestore(&mapping->i_pages, flags);
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return 1;
}

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (mapping) {
		if (mapping->a_ops->set_page_dirty)
			return mapping->a_ops->set_page_dirty(page);
		return __set_page_dirty_nobuffers(page);
	}
	// Returns 1 only if this call set the flag; the plain read avoids an atomic write on an
	// already dirty page.
	if (!PageDirty(page))
		return !TestSetPageDirty(page);
	return 0;
}

int set_page_dirty_lock(struct page *page)
{
	lock_page(page);
	int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}

void __cancel_dirty_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping_cap_account_dirty(mapping)) {
		if (TestClearPageDirty(page))
			account_page_cleaned(page, mapping);
	} else {
		ClearPageDirty(page);
	}
}

// Needs the page lock. It leaves the DIRTY mark in the index, which test_set_page_writeback clears
// once writeback begins; a return of 1 obliges the caller to write or redirty the page.
int clear_page_dirty_for_io(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	if (mapping && mapping_cap_account_dirty(mapping)) {
		if (TestClearPageDirty(page)) {
			mod_node_page_state(page_pgdat(page), NR_FILE_DIRTY, -1);
			return 1;
		}
		return 0;
	}
	return TestClearPageDirty(page);
}

int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	wbc->pages_skipped++;
	return __set_page_dirty_nobuffers(page);
}

// Returns the previous flag, so 0 means that this call started the writeback and raised
// NR_WRITEBACK.
int test_set_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	int ret;
	if (mapping && mapping_use_writeback_tags(mapping)) {
		unsigned long flags;
		xa_lock_irqsave(&mapping->i_pages, flags);
		ret = TestSetPageWriteback(page);
		if (!ret)
			__xa_set_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_WRITEBACK);
		// If the page was dirtied again before writeback began, the mark has to stay or the new
		// data would not be found.
		if (!PageDirty(page))
			__xa_clear_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_DIRTY);
		__xa_clear_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_TOWRITE);
		xa_unlock_irqrestore(&mapping->i_pages, flags);
	} else {
		ret = TestSetPageWriteback(page);
	}
	if (!ret)
		mod_node_page_state(page_pgdat(page), NR_WRITEBACK, 1);
	return ret;
}

int test_clear_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	int ret;
	if (mapping && mapping_use_writeback_tags(mapping)) {
		unsigned long flags;
		xa_lock_irqsave(&mapping->i_pages, flags);
		ret = TestClearPageWriteback(page);
		if (ret)
			__xa_clear_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_WRITEBACK);
		xa_unlock_irqrestore(&mapping->i_pages, flags);
	} else {
		ret = TestClearPageWriteback(page);
	}
	// Only the call that really ended the writeback lowers the counter; a second call sees 0 and
	// changes nothing.
	if (ret)
		mod_node_page_state(page_pgdat(page), NR_WRITEBACK, -1);
	return ret;
}

void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	XA_STATE(xas, &mapping->i_pages, start);
	void *page;
	xas_lock_irq(&xas);
	while ((page = xas_find_marked(&xas, end, PAGECACHE_TAG_DIRTY)))
		xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
	xas_unlock_irq(&xas);
}

void wait_for_stable_page(struct page *page)
{
	if (inode_to_bdi(page->mapping->host)->capabilities & BDI_CAP_STABLE_WRITES)
		wait_on_page_writeback(page);
}

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->a_ops->writepage)
		return 0;
	// Both ends are inclusive page indexes: with 4 KiB pages, bytes 0 to 8191 give pages 0 and 1.
	pgoff_t index = (pgoff_t)wbc->range_start >> PAGE_SHIFT;
	pgoff_t end = (pgoff_t)wbc->range_end >> PAGE_SHIFT;
	struct pagevec pvec;
	int ret = 0;
	pagevec_init(&pvec);
	while (index <= end) {
		unsigned nr = pagevec_lookup_range_tag(&pvec, mapping, &index, end, PAGECACHE_TAG_DIRTY);
		if (!nr)
			break;
		for (unsigned i = 0; i < nr; i++) {
			struct page *page = pvec.pages[i];
			lock_page(page);
			// The page may have been truncated or cleaned between the lookup and the lock, so its
			// state is checked again here.
			if (page->mapping != mapping || !PageDirty(page)) {
				unlock_page(page);
				continue;
			}
			// WB_SYNC_NONE skips a busy page. Other modes wait, because the write in flight may
			// not hold the newest data.
			if (PageWriteback(page)) {
				if (wbc->sync_mode == WB_SYNC_NONE) {
					unlock_page(page);
					continue;
				}
				wait_on_page_writeback(page);
			}
			if (!clear_page_dirty_for_io(page)) {
				unlock_page(page);
				continue;
			}
			// writepage releases the page lock itself, except when it returns
			// AOP_WRITEPAGE_ACTIVATE, which means not written and still locked.
			int err = mapping->a_ops->writepage(page, wbc);
			if (err == AOP_WRITEPAGE_ACTIVATE) {
				unlock_page(page);
				err = 0;
			}
			// The first error is kept and the walk carries on with the remaining pages.
			if (err && !ret)
				ret = err;
			wbc->nr_to_write--;
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	return ret;
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return generic_writepages(mapping, wbc);
}
