// Dirty accounting and the write-out of a mapping: the dirty and writeback transitions of
// a page with their counters and page-cache tags, and the walk that writes a mapping's
// dirty pages.
#include <ombri/writeback.h>
#include <ombri/blkdev.h>
#include <ombri/backing-dev.h>
#include <ombri/pagemap.h>
#include <ombri/pagevec.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/sched.h>

/* ---- accounting ---- */

void account_page_dirtied(struct page *page, struct address_space *mapping)
{
	// The double-underscore counter helpers need interrupts off; __set_page_dirty_nobuffers
	// provides that by calling here with the i_pages lock held and interrupts saved.
	struct inode *inode = mapping->host;
	if (!mapping_cap_account_dirty(mapping))
		return;
	if (!inode->i_wb)
		inode->i_wb = &inode_to_bdi(inode)->wb;
	struct bdi_writeback *wb = inode_to_wb(inode);
	__inc_lruvec_page_state(page, NR_FILE_DIRTY);
	__inc_zone_page_state(page, NR_ZONE_WRITE_PENDING);
	// NR_DIRTIED and WB_DIRTIED count events and are not lowered when the page is cleaned, whereas
	// the three other page counters here track how much is dirty right now.
	__inc_node_page_state(page, NR_DIRTIED);
	inc_wb_stat(wb, WB_RECLAIMABLE);
	inc_wb_stat(wb, WB_DIRTIED);
	current->write_bytes += PAGE_SIZE;
	current->nr_dirtied++;
	this_cpu_ptr(&cpu_dirtied_count)[0]++;
}

// Takes back the current-amount counters for a page whose dirty data is dropped unwritten. The
// caller must have cleared the dirty flag itself, or the same page could be subtracted twice.
// write_bytes was charged at dirtying time, so the bytes are booked as cancelled instead.
void account_page_cleaned(struct page *page, struct address_space *mapping, struct bdi_writeback *wb)
{
	if (!mapping_cap_account_dirty(mapping))
		return;
	dec_lruvec_page_state(page, NR_FILE_DIRTY);
	dec_zone_page_state(page, NR_ZONE_WRITE_PENDING);
	dec_wb_stat(wb, WB_RECLAIMABLE);
	current->cancelled_write_bytes += PAGE_SIZE;
}

// Returns 1 if this call made the page dirty and 0 if it already was. The atomic test-and-set
// picks one winner among racing callers, so the counters, the index mark and the inode's dirty
// state are updated once per change from clean to dirty.
int __set_page_dirty_nobuffers(struct page *page)
{
	if (TestSetPageDirty(page))
		return 0;
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return 1;
	unsigned long flags;
	xa_lock_irqsave(&mapping->i_pages, flags);
	// The mapping was read before the lock was taken. The caller must keep the page from leaving
	// it meanwhile, or the page would be counted and marked in the wrong index.
	BUG_ON(page_mapping(page) != mapping);
	WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
	account_page_dirtied(page, mapping);
	__xa_set_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_DIRTY);
	xa_unlock_irqrestore(&mapping->i_pages, flags);
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return 1;
}

// Cancels the event counts that the second dirtying of an unwritten page added. The current-amount
// counters stay raised, because the page really is dirty again.
void account_page_redirty(struct page *page)
{
	struct address_space *mapping = page->mapping;
	if (mapping && mapping_cap_account_dirty(mapping)) {
		struct bdi_writeback *wb = inode_to_wb(mapping->host);
		current->nr_dirtied--;
		dec_node_page_state(page, NR_DIRTIED);
		dec_wb_stat(wb, WB_DIRTIED);
	}
}

// For a writepage that cannot write the page now. clear_page_dirty_for_io has already dropped the
// dirty state, so it is set again here, otherwise the data would be forgotten.
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	wbc->pages_skipped++;
	int ret = __set_page_dirty_nobuffers(page);
	account_page_redirty(page);
	return ret;
}

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	page = compound_head(page);
	if (likely(mapping)) {
		// A page written back for reclaim and dirtied again is not reclaimed after all.
		if (PageReclaim(page))
			ClearPageReclaim(page);
		int (*spd)(struct page *) = mapping->a_ops->set_page_dirty;
		if (!spd)
			spd = __set_page_dirty_nobuffers;
		return spd(page);
	}
	// Without a mapping there is no index mark or counter to update. The plain read first spares
	// an already dirty page the atomic write.
	if (!PageDirty(page)) {
		if (!TestSetPageDirty(page))
			return 1;
	}
	return 0;
}

// Holding the page lock keeps truncation from detaching the mapping in the middle. It may sleep,
// and the caller must not hold the lock already.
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
	if (mapping_cap_account_dirty(mapping)) {
		struct bdi_writeback *wb = inode_to_wb(mapping->host);
		if (TestClearPageDirty(page))
			account_page_cleaned(page, mapping, wb);
	} else {
		ClearPageDirty(page);
	}
}

// Returns 1 if the page was dirty, and the caller must then write it or dirty it again. The DIRTY
// mark stays in the index on purpose: __test_set_page_writeback removes it later, once it sees
// that the page is still clean.
int clear_page_dirty_for_io(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	BUG_ON(!PageLocked(page));
	if (mapping && mapping_cap_account_dirty(mapping)) {
		// No user mapping of a page cache page can write to it yet (file mappings come
		// with the fault work), so there is no pte dirt to move into the flag here.
		struct bdi_writeback *wb = inode_to_wb(mapping->host);
		if (TestClearPageDirty(page)) {
			dec_lruvec_page_state(page, NR_FILE_DIRTY);
			dec_zone_page_state(page, NR_ZONE_WRITE_PENDING);
			dec_wb_stat(wb, WB_RECLAIMABLE);
			return 1;
		}
		return 0;
	}
	return TestClearPageDirty(page);
}

int test_clear_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	int ret;
	if (mapping && mapping_use_writeback_tags(mapping)) {
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);
		unsigned long flags;
		xa_lock_irqsave(&mapping->i_pages, flags);
		ret = TestClearPageWriteback(page);
		if (ret) {
			__xa_clear_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(bdi)) {
				struct bdi_writeback *wb = inode_to_wb(inode);
				dec_wb_stat(wb, WB_WRITEBACK);
				__wb_writeout_inc(wb);
			}
		}
		// When the last WRITEBACK mark is gone the inode leaves its superblock's list. Doing this
		// under the lock keeps it ordered against the first-page test in
		// __test_set_page_writeback.
		if (mapping->host && !mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK))
			sb_clear_inode_writeback(mapping->host);
		xa_unlock_irqrestore(&mapping->i_pages, flags);
	} else {
		ret = TestClearPageWriteback(page);
	}
	if (ret) {
		dec_lruvec_page_state(page, NR_WRITEBACK);
		dec_zone_page_state(page, NR_ZONE_WRITE_PENDING);
		inc_node_page_state(page, NR_WRITTEN);
	}
	return ret;
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
	struct address_space *mapping = page_mapping(page);
	int ret;
	if (mapping && mapping_use_writeback_tags(mapping)) {
		XA_STATE(xas, &mapping->i_pages, page->index);
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);
		unsigned long flags;
		xas_lock_irqsave(&xas, flags);
		xas_load(&xas);
		ret = TestSetPageWriteback(page);
		if (!ret) {
			// Must be read before the mark is set below, since afterwards the mapping always looks
			// tagged.
			bool on_wblist = mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK);
			xas_set_mark(&xas, PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(bdi))
				inc_wb_stat(inode_to_wb(inode), WB_WRITEBACK);
			// The first page under writeback puts the inode on its superblock's list.
			if (mapping->host && !on_wblist)
				sb_mark_inode_writeback(mapping->host);
		}
		// A page dirtied again since clear_page_dirty_for_io keeps its DIRTY mark, so that a later
		// walk finds it.
		if (!PageDirty(page))
			xas_clear_mark(&xas, PAGECACHE_TAG_DIRTY);
		// With keep_write the TOWRITE mark survives, and a walk by that tag can still find the
		// page.
		if (!keep_write)
			xas_clear_mark(&xas, PAGECACHE_TAG_TOWRITE);
		xas_unlock_irqrestore(&xas, flags);
	} else {
		ret = TestSetPageWriteback(page);
	}
	if (!ret) {
		inc_lruvec_page_state(page, NR_WRITEBACK);
		inc_zone_page_state(page, NR_ZONE_WRITE_PENDING);
	}
	return ret;
}

void wait_for_stable_page(struct page *page)
{
	if (inode_to_bdi(page->mapping->host)->capabilities & BDI_CAP_STABLE_WRITES)
		wait_on_page_writeback(page);
}

/* ---- writing a mapping ---- */

void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	// Tags in batches, so that interrupts are not kept off for the whole file.
	constexpr unsigned int WRITEBACK_TAG_BATCH = 4096;
	XA_STATE(xas, &mapping->i_pages, start);
	unsigned int tagged = 0;
	xas_lock_irq(&xas);
	// TOWRITE is a snapshot of what is dirty now. A walk by that tag ends even if writers keep
	// dirtying pages behind it.
	while (xas_find_marked(&xas, end, PAGECACHE_TAG_DIRTY)) {
		xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
		if (++tagged % WRITEBACK_TAG_BATCH)
			continue;
		// The pause makes the walk resume after the current index, as the tree may change while
		// the lock is dropped. It comes at the 4096th, 8192nd and so on tagged page.
		xas_pause(&xas);
		xas_unlock_irq(&xas);
		cond_resched();
		xas_lock_irq(&xas);
	}
	xas_unlock_irq(&xas);
}

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data)
{
	int ret = 0;
	int done = 0;
	struct pagevec pvec;
	pgoff_t index, end, done_index;
	int range_whole = 0;
	int tag;

	pagevec_init(&pvec);
	if (wbc->range_cyclic) {
		index = mapping->writeback_index;
		end = (pgoff_t)-1;
	} else {
		// Byte offsets become page indexes, and the end is inclusive: with 4 KiB pages, bytes
		// 0x1800 to 0x2fff give pages 1 to 2.
		index = (pgoff_t)(wbc->range_start >> PAGE_SHIFT);
		end = (pgoff_t)(wbc->range_end >> PAGE_SHIFT);
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
			range_whole = 1;
	}
	if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) {
		tag_pages_for_writeback(mapping, index, end);
		tag = PAGECACHE_TAG_TOWRITE;
	} else {
		tag = PAGECACHE_TAG_DIRTY;
	}
	done_index = index;
	while (!done && index <= end) {
		unsigned nr_pages = pagevec_lookup_range_tag(&pvec, mapping, &index, end, tag);
		if (nr_pages == 0)
			break;
		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pvec.pages[i];
			done_index = page->index;
			// Only under the page lock are the mapping and the dirty flag settled; the lookup took
			// neither into account beyond the tag, so both are checked again.
			lock_page(page);
			// Truncated, or cleaned by someone else meanwhile.
			if (unlikely(page->mapping != mapping) || !PageDirty(page)) {
				unlock_page(page);
				continue;
			}
			if (PageWriteback(page)) {
				if (wbc->sync_mode != WB_SYNC_NONE) {
					wait_on_page_writeback(page);
				} else {
					unlock_page(page);
					continue;
				}
			}
			if (!clear_page_dirty_for_io(page)) {
				unlock_page(page);
				continue;
			}
			// From here writepage owns the page lock and releases it, except when it returns
			// AOP_WRITEPAGE_ACTIVATE.
			int error = writepage(page, wbc, data);
			if (unlikely(error)) {
				if (error == AOP_WRITEPAGE_ACTIVATE) {
					// Not written and still locked: that is no failure.
					unlock_page(page);
					error = 0;
				} else if (wbc->sync_mode != WB_SYNC_ALL) {
					ret = error;
					done_index = page->index + 1;
					done = 1;
					break;
				}
				// A WB_SYNC_ALL walk goes on past errors to write as much as it can, and reports
				// the first one.
				if (!ret)
					ret = error;
			}
			// The budget only stops WB_SYNC_NONE. With nr_to_write at 1, the first page written
			// brings it to 0 and ends the walk.
			if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
				done = 1;
				break;
			}
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	// A cyclic walk that reached the end starts at the beginning next time.
	if (wbc->range_cyclic && !done)
		done_index = 0;
	if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;
	return ret;
}

namespace {

// data is the mapping that generic_writepages passed. The result is also recorded there, so that a
// later filemap_check_errors can report it.
int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	struct address_space *mapping = (struct address_space *)data;
	int ret = mapping->a_ops->writepage(page, wbc);
	mapping_set_error(mapping, ret);
	return ret;
}

} // namespace

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->a_ops->writepage)
		return 0;
	// One plug for the whole walk, so that the pages' bios reach the driver together.
	struct blk_plug plug;
	blk_start_plug(&plug);
	int ret = write_cache_pages(mapping, wbc, __writepage, mapping);
	blk_finish_plug(&plug);
	return ret;
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	for (;;) {
		int ret = mapping->a_ops->writepages ? mapping->a_ops->writepages(mapping, wbc)
						     : generic_writepages(mapping, wbc);
		if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
			return ret;
		// A data-integrity write may not give up for lack of memory, so it waits up to a fiftieth
		// of a second and tries again.
		congestion_wait(BLK_RW_ASYNC, HZ / 50);
	}
}

// Takes a locked page and returns with it unlocked, either by writepage or by the else branch.
int write_one_page(struct page *page)
{
	struct address_space *mapping = page->mapping;
	int ret = 0;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	BUG_ON(!PageLocked(page));
	wait_on_page_writeback(page);
	if (clear_page_dirty_for_io(page)) {
		// Once writepage unlocks the page others may drop it, so the extra reference keeps it
		// valid for the wait.
		get_page(page);
		ret = mapping->a_ops->writepage(page, &wbc);
		if (ret == 0)
			wait_on_page_writeback(page);
		put_page(page);
	} else {
		unlock_page(page);
	}
	// An error found when the I/O completes does not come back from writepage; it is picked up
	// from the mapping.
	if (!ret)
		ret = filemap_check_errors(mapping);
	return ret;
}

int test_set_page_writeback(struct page *page) { return __test_set_page_writeback(page, false); }
