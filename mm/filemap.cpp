// The page-cache index of each mapping: insertion, removal, the lock-free look-ups, the
// page lock with the shared table of page wait queues, and the end-of-I/O helpers.
// Writeback starting, waiting and error reporting live in filemap_wb.cpp.
#include <ombri/memcontrol.h>
#include <ombri/pagemap.h>
#include <ombri/backing-dev.h>
#include <ombri/hash.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/pagevec.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>
#include <ombri/workingset.h>
#include <ombri/writeback.h>

#include "internal.h"

#include <ombri/cleancache.h>
#define TRACE_EVENT_CREATE
#include <trace/events/filemap.h>

struct wait_queue_head page_wait_table[PAGE_WAIT_TABLE_SIZE];

struct wait_queue_head *page_waitqueue(struct page *page)
{
	return &page_wait_table[hash_64((u64)(unsigned long)page, PAGE_WAIT_TABLE_BITS)];
}

/* ---- insertion ---- */

namespace {

// The one body of both insertions. shadowp, when given, receives the value entry the page
// replaced.
int add_to_page_cache_common(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp,
			     void **shadowp)
{
	XA_STATE(xas, &mapping->i_pages, offset);
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	mapping_set_update(&xas, mapping);

	struct mem_cgroup *memcg;
	int error = mem_cgroup_try_charge(page, current->mm, gfp & GFP_RECLAIM_MASK, &memcg, false);
	if (error)
		return error;
	get_page(page);
	page->mapping = mapping;
	page->index = offset;
	// Node allocations may reclaim as the page's own allocation could, nothing more.
	gfp &= GFP_RECLAIM_MASK;

	do {
		void *old, *shadow = NULL;
		xas_lock_irq(&xas);
		while ((old = xas_find_conflict(&xas))) {
			if (!xa_is_value(old)) {
				xas_set_err(&xas, -EEXIST);
				break;
			}
			shadow = old;
		}
		if (!xas_error(&xas)) {
			xas_store(&xas, page);
			// The counts change only with a store that happened: a retry after a
			// node allocation meets the same shadow again.
			if (!xas_error(&xas)) {
				if (shadow) {
					mapping->nrexceptional--;
					if (shadowp)
						*shadowp = shadow;
				}
				mapping->nrpages++;
				__mod_node_page_state(page_pgdat(page), NR_FILE_PAGES, 1);
			}
		}
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, gfp));

	error = xas_error(&xas);
	if (error) {
		page->mapping = NULL;
		mem_cgroup_cancel_charge(page, memcg, false);
		put_page(page);
		return error;
	}
	mem_cgroup_commit_charge(page, memcg, false, false);
	trace_mm_filemap_add_to_page_cache(page);
	return 0;
}

} // namespace

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp)
{
	return add_to_page_cache_common(page, mapping, offset, gfp, NULL);
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp)
{
	void *shadow = NULL;
	__SetPageLocked(page);
	int ret = add_to_page_cache_common(page, mapping, offset, gfp, &shadow);
	if (unlikely(ret)) {
		__ClearPageLocked(page);
		return ret;
	}
	WARN_ON_ONCE(PageActive(page));
	// A page written before it is read was never part of the working set: its shadow
	// says nothing about how soon it is read again.
	if (!(gfp & __GFP_WRITE) && shadow)
		workingset_refault(page, shadow);
	lru_cache_add(page);
	return 0;
}

int replace_page_cache_page(struct page *old, struct page *new_, gfp_t gfp)
{
	struct address_space *mapping = old->mapping;
	XA_STATE(xas, &mapping->i_pages, old->index);
	VM_BUG_ON_PAGE(!PageLocked(old), old);
	VM_BUG_ON_PAGE(!PageLocked(new_), new_);
	VM_BUG_ON_PAGE(new_->mapping, new_);

	get_page(new_);
	new_->mapping = mapping;
	new_->index = old->index;

	unsigned long flags;
	xas_lock_irqsave(&xas, flags);
	xas_store(&xas, new_);
	old->mapping = NULL;
	__mod_node_page_state(page_pgdat(old), NR_FILE_PAGES, -1);
	__mod_node_page_state(page_pgdat(new_), NR_FILE_PAGES, 1);
	if (PageSwapBacked(old))
		__mod_node_page_state(page_pgdat(old), NR_SHMEM, -1);
	if (PageSwapBacked(new_))
		__mod_node_page_state(page_pgdat(new_), NR_SHMEM, 1);
	xas_unlock_irqrestore(&xas, flags);
	mem_cgroup_migrate(old, new_);
	if (mapping->a_ops->freepage)
		mapping->a_ops->freepage(old);
	put_page(old);
	return 0;
}

/* ---- removal ---- */

namespace {

void filemap_unaccount_page(struct address_space *mapping, struct page *page)
{
	// A clean copy of what storage holds may live on in the cleancache; anything else the
	// backend may hold for this index is stale now.
	if (PageUptodate(page) && PageMappedToDisk(page)) {
		count_vm_event(PGPGOUTCLEAN);
		cleancache_put_page(page);
	} else {
		cleancache_invalidate_page(mapping, page);
	}

	if (unlikely(page_mapped(page))) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
		dump_page(page, "still mapped when deleted");
		dump_stack();
		add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
		// Every area is gone once the mapping exits: the page is unmapped, not leaked.
		int mapcount = page_mapcount(page);
		if (mapping_exiting(mapping) && page_count(page) >= mapcount + 2) {
			page_mapcount_reset(page);
			page_ref_sub(page, mapcount);
		}
	}

	__mod_node_page_state(page_pgdat(page), NR_FILE_PAGES, -1);
	if (PageSwapBacked(page))
		__mod_node_page_state(page_pgdat(page), NR_SHMEM, -1);

	// The counters must stay right even if a file system forgot to clean the page.
	if (WARN_ON_ONCE(PageDirty(page)))
		account_page_cleaned(page, mapping, inode_to_wb(mapping->host));
}

void page_cache_delete(struct address_space *mapping, struct page *page, void *shadow)
{
	XA_STATE(xas, &mapping->i_pages, page->index);
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	mapping_set_update(&xas, mapping);

	xas_store(&xas, shadow);
	xas_init_marks(&xas);
	page->mapping = NULL;
	// The index stays: truncation reads it after removal.
	if (shadow) {
		mapping->nrexceptional++;
		// A final truncation must never see both counts at zero while a shadow remains.
		smp_wmb();
	}
	mapping->nrpages--;
}

void page_cache_free_page(struct address_space *mapping, struct page *page)
{
	void (*freepage)(struct page *) = mapping->a_ops->freepage;
	if (freepage)
		freepage(page);
	put_page(page);
}

} // namespace

void __delete_from_page_cache(struct page *page, void *shadow)
{
	struct address_space *mapping = page->mapping;
	trace_mm_filemap_delete_from_page_cache(page);
	filemap_unaccount_page(mapping, page);
	page_cache_delete(mapping, page, shadow);
}

void delete_from_page_cache(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	unsigned long flags;
	BUG_ON(!PageLocked(page));
	xa_lock_irqsave(&mapping->i_pages, flags);
	__delete_from_page_cache(page, NULL);
	xa_unlock_irqrestore(&mapping->i_pages, flags);
	page_cache_free_page(mapping, page);
}

void delete_from_page_cache_batch(struct address_space *mapping, struct pagevec *pvec)
{
	if (!pagevec_count(pvec))
		return;
	unsigned long flags;
	xa_lock_irqsave(&mapping->i_pages, flags);
	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		trace_mm_filemap_delete_from_page_cache(pvec->pages[i]);
		filemap_unaccount_page(mapping, pvec->pages[i]);
	}
	// One walk of the index clears the slots of the vector's pages, in their order;
	// entries in between that are not the next page of the vector stay.
	XA_STATE(xas, &mapping->i_pages, pvec->pages[0]->index);
	unsigned i = 0, total = 0;
	void *entry;
	mapping_set_update(&xas, mapping);
	while ((entry = xas_find(&xas, ULONG_MAX)) && i < pagevec_count(pvec)) {
		if (xa_is_value(entry))
			continue;
		struct page *page = (struct page *)entry;
		if (page != pvec->pages[i]) {
			VM_BUG_ON_PAGE(page->index > pvec->pages[i]->index, page);
			continue;
		}
		WARN_ON_ONCE(!PageLocked(page));
		page->mapping = NULL;
		i++;
		xas_store(&xas, NULL);
		xas_init_marks(&xas);
		total++;
	}
	mapping->nrpages -= total;
	xa_unlock_irqrestore(&mapping->i_pages, flags);

	for (i = 0; i < pagevec_count(pvec); i++)
		page_cache_free_page(mapping, pvec->pages[i]);
}

/* ---- look-ups ---- */

struct page *find_get_entry(struct address_space *mapping, pgoff_t offset)
{
	XA_STATE(xas, &mapping->i_pages, offset);
	struct page *page;

	rcu_read_lock();
repeat:
	xas_reset(&xas);
	page = (struct page *)xas_load(&xas);
	if (xas_retry(&xas, page))
		goto repeat;
	// NULL or a value entry goes back as it is.
	if (!page || xa_is_value(page))
		goto out;
	if (!page_cache_get_speculative(page))
		goto repeat;
	// The page may have been freed and reused since the load: the slot must still hold it.
	xas_reset(&xas);
	if (unlikely(page != xas_load(&xas))) {
		put_page(page);
		goto repeat;
	}
out:
	rcu_read_unlock();
	return page;
}

struct page *find_lock_entry(struct address_space *mapping, pgoff_t offset)
{
	struct page *page;
repeat:
	page = find_get_entry(mapping, offset);
	if (page && !xa_is_value(page)) {
		lock_page(page);
		// Truncated meanwhile?
		if (unlikely(page_mapping(page) != mapping)) {
			unlock_page(page);
			put_page(page);
			goto repeat;
		}
		VM_BUG_ON_PAGE(page->index != offset, page);
	}
	return page;
}

struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags, gfp_t gfp)
{
	struct page *page;
repeat:
	page = find_get_entry(mapping, offset);
	if (xa_is_value(page))
		page = NULL;
	if (!page)
		goto no_page;

	if (fgp_flags & FGP_LOCK) {
		if (fgp_flags & FGP_NOWAIT) {
			if (!trylock_page(page)) {
				put_page(page);
				return NULL;
			}
		} else {
			lock_page(page);
		}
		// Truncated meanwhile?
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			goto repeat;
		}
		VM_BUG_ON_PAGE(page->index != offset, page);
	}
	if (fgp_flags & FGP_ACCESSED)
		mark_page_accessed(page);

no_page:
	if (!page && (fgp_flags & FGP_CREAT)) {
		if ((fgp_flags & FGP_WRITE) && mapping_cap_account_dirty(mapping))
			gfp |= __GFP_WRITE;
		if (fgp_flags & FGP_NOFS)
			gfp &= ~__GFP_FS;
		page = __page_cache_alloc(gfp);
		if (!page)
			return NULL;
		// A created page always comes back locked, unless the fault path locks it itself.
		if (WARN_ON_ONCE(!(fgp_flags & (FGP_LOCK | FGP_FOR_MMAP))))
			fgp_flags |= FGP_LOCK;
		if (fgp_flags & FGP_ACCESSED)
			__SetPageReferenced(page);
		int err = add_to_page_cache_lru(page, mapping, offset, gfp);
		if (unlikely(err)) {
			put_page(page);
			page = NULL;
			if (err == -EEXIST)
				goto repeat;
		}
		// add_to_page_cache_lru locked the page; the fault path wants it unlocked.
		if (page && (fgp_flags & FGP_FOR_MMAP))
			unlock_page(page);
	}
	return page;
}

namespace {

// The common walk of the page-vector look-ups: each entry from start to end, with a
// speculative reference taken and the slot re-checked. visit gets the entry and its index
// and answers whether to go on; a page it does not keep is dropped by it.
template <typename Visit>
void walk_entries(struct address_space *mapping, pgoff_t start, pgoff_t end, xa_mark_t mark, Visit visit)
{
	XA_STATE(xas, &mapping->i_pages, start);
	void *entry;
	rcu_read_lock();
	for (;;) {
		entry = mark == XA_PRESENT ? xas_find(&xas, end) : xas_find_marked(&xas, end, mark);
		if (!entry)
			break;
		if (xas_retry(&xas, entry))
			continue;
		if (xa_is_value(entry)) {
			if (!visit(entry, xas.xa_index))
				break;
			continue;
		}
		struct page *page = (struct page *)entry;
		if (!page_cache_get_speculative(page)) {
			xas_reset(&xas);
			continue;
		}
		pgoff_t index = xas.xa_index;
		XA_STATE(check, &mapping->i_pages, index);
		if (unlikely(page != xas_load(&check))) {
			put_page(page);
			xas_reset(&xas);
			continue;
		}
		if (!visit(entry, index))
			break;
	}
	rcu_read_unlock();
}

} // namespace

unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
			  struct page **entries, pgoff_t *indices)
{
	unsigned ret = 0;
	if (!nr_entries)
		return 0;
	walk_entries(mapping, start, ULONG_MAX, XA_PRESENT, [&](void *entry, pgoff_t index) {
		indices[ret] = index;
		entries[ret] = (struct page *)entry;
		return ++ret < nr_entries;
	});
	return ret;
}

namespace {

// Up to nr pages from *index to end (those carrying mark, or all), value entries skipped.
// Cut short by nr: *index goes past the last page returned. Otherwise the whole range was
// looked at and *index goes past end, except that at the top of the index it stays there,
// so that callers cannot wrap around to 0.
unsigned find_pages_in_range(struct address_space *mapping, pgoff_t *index, pgoff_t end, xa_mark_t mark,
			     unsigned int nr_pages, struct page **pages)
{
	unsigned ret = 0;
	if (unlikely(!nr_pages))
		return 0;
	walk_entries(mapping, *index, end, mark, [&](void *entry, pgoff_t at) {
		if (xa_is_value(entry))
			return true;
		pages[ret++] = (struct page *)entry;
		if (ret == nr_pages) {
			*index = at + 1;
			return false;
		}
		return true;
	});
	if (ret < nr_pages)
		*index = end == (pgoff_t)-1 ? (pgoff_t)-1 : end + 1;
	return ret;
}

} // namespace

unsigned find_get_pages_range(struct address_space *mapping, pgoff_t *start, pgoff_t end, unsigned int nr_pages,
			      struct page **pages)
{
	return find_pages_in_range(mapping, start, end, XA_PRESENT, nr_pages, pages);
}

unsigned find_get_pages_range_tag(struct address_space *mapping, pgoff_t *index, pgoff_t end, xa_mark_t tag,
				  unsigned int nr_pages, struct page **pages)
{
	return find_pages_in_range(mapping, index, end, tag, nr_pages, pages);
}

unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index, unsigned int nr_pages,
			       struct page **pages)
{
	unsigned ret = 0;
	if (unlikely(!nr_pages))
		return 0;
	pgoff_t next = index;
	walk_entries(mapping, index, ULONG_MAX, XA_PRESENT, [&](void *entry, pgoff_t at) {
		// A hole or a value entry ends the run.
		if (at != next || xa_is_value(entry)) {
			if (!xa_is_value(entry))
				put_page((struct page *)entry);
			return false;
		}
		pages[ret++] = (struct page *)entry;
		next++;
		return ret < nr_pages;
	});
	return ret;
}

namespace {

bool slot_holds_page(struct address_space *mapping, pgoff_t index)
{
	void *entry = xa_load(&mapping->i_pages, index);
	return entry && !xa_is_value(entry);
}

} // namespace

pgoff_t page_cache_next_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	while (max_scan--) {
		if (!slot_holds_page(mapping, index))
			break;
		index++;
		if (index == 0)
			break;
	}
	return index;
}

pgoff_t page_cache_prev_miss(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	while (max_scan--) {
		if (!slot_holds_page(mapping, index))
			break;
		index--;
		if (index == ULONG_MAX)
			break;
	}
	return index;
}

bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	if (end_byte < start_byte)
		return false;
	XA_STATE(xas, &mapping->i_pages, (pgoff_t)start_byte >> PAGE_SHIFT);
	pgoff_t max = (pgoff_t)end_byte >> PAGE_SHIFT;
	void *page;
	rcu_read_lock();
	for (;;) {
		page = xas_find(&xas, max);
		if (xas_retry(&xas, page))
			continue;
		// Shadow entries hold no data.
		if (xa_is_value(page))
			continue;
		break;
	}
	rcu_read_unlock();
	return page != NULL;
}

/* ---- the page lock and page waits ---- */

namespace {

enum behavior {
	EXCLUSIVE, // take the bit once it is clear; only one waiter is woken per clearing
	SHARED,	   // wait for the bit to be clear
	DROP,	   // drop the page reference and sleep once
};

int filemap_wake_page_fn(struct wait_queue_entry *wait, unsigned mode, int sync, void *arg)
{
	auto *key = (struct page_wait_key *)arg;
	struct page_wait_entry *wait_page = container_of(wait, struct page_wait_entry, wait);
	if (wait_page->page != key->page)
		return 0;
	key->page_match = 1;
	if (wait_page->bit_nr != key->bit_nr)
		return 0;
	// Someone took the bit again: waking more exclusive waiters would be for nothing.
	if (test_bit((unsigned long)key->bit_nr, &key->page->flags))
		return -1;
	return autoremove_wake_function(wait, mode, sync, key);
}

void filemap_wake_page_bit(struct page *page, int bit_nr)
{
	struct wait_queue_head *q = page_waitqueue(page);
	struct page_wait_key key = {page, bit_nr, 0};
	struct wait_queue_entry bookmark;
	unsigned long flags;

	bookmark.flags = 0;
	bookmark.private_ = NULL;
	bookmark.func = NULL;
	INIT_LIST_HEAD(&bookmark.entry);

	spin_lock_irqsave(&q->lock, flags);
	__wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
	// A long queue is walked in steps, with the lock given up between them.
	while (bookmark.flags & WQ_FLAG_BOOKMARK) {
		spin_unlock_irqrestore(&q->lock, flags);
		cpu_relax();
		spin_lock_irqsave(&q->lock, flags);
		__wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
	}
	// Nobody else waits on this page: later unlocks may skip the table.
	if (!waitqueue_active(q) || !key.page_match)
		ClearPageWaiters(page);
	spin_unlock_irqrestore(&q->lock, flags);
}

inline void wake_up_page(struct page *page, int bit)
{
	if (!PageWaiters(page))
		return;
	filemap_wake_page_bit(page, bit);
}

int filemap_wait_page_bit(struct wait_queue_head *q, struct page *page, int bit_nr, int state,
			  enum behavior behavior)
{
	struct page_wait_entry wait_page;
	struct wait_queue_entry *wait = &wait_page.wait;
	bool bit_is_set;
	int ret = 0;

	init_wait_entry(wait, behavior == EXCLUSIVE ? WQ_FLAG_EXCLUSIVE : 0);
	wait->func = filemap_wake_page_fn;
	wait_page.page = page;
	wait_page.bit_nr = bit_nr;

	for (;;) {
		spin_lock_irq(&q->lock);
		if (likely(list_empty(&wait->entry))) {
			__add_wait_queue_entry_tail(q, wait);
			SetPageWaiters(page);
		}
		set_current_state(state);
		spin_unlock_irq(&q->lock);

		bit_is_set = test_bit((unsigned long)bit_nr, &page->flags);
		// The page may be freed while we sleep: nothing of it is touched after this.
		if (behavior == DROP)
			put_page(page);
		if (likely(bit_is_set))
			io_schedule();

		if (behavior == EXCLUSIVE) {
			if (!(__atomic_fetch_or(&page->flags, 1UL << bit_nr, __ATOMIC_ACQUIRE) & (1UL << bit_nr)))
				break;
		} else if (behavior == SHARED) {
			if (!test_bit((unsigned long)bit_nr, &page->flags))
				break;
		}
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			break;
		}
		if (behavior == DROP)
			break;
	}
	finish_wait(q, wait);
	return ret;
}

} // namespace

void wait_on_page_bit(struct page *page, int bit_nr)
{
	filemap_wait_page_bit(page_waitqueue(page), page, bit_nr, TASK_UNINTERRUPTIBLE, SHARED);
}

int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
	return filemap_wait_page_bit(page_waitqueue(page), page, bit_nr, TASK_KILLABLE, SHARED);
}

void put_and_wait_on_page_locked(struct page *page)
{
	page = compound_head(page);
	filemap_wait_page_bit(page_waitqueue(page), page, PG_locked, TASK_UNINTERRUPTIBLE, DROP);
}

void add_page_wait_queue(struct page *page, struct wait_queue_entry *waiter)
{
	struct wait_queue_head *q = page_waitqueue(page);
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue_entry_tail(q, waiter);
	SetPageWaiters(page);
	spin_unlock_irqrestore(&q->lock, flags);
}

void unlock_page(struct page *page)
{
	page = compound_head(page);
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	// The release orders the critical section before the bit; the old word says whether
	// anyone sleeps on the page, so an unlock nobody waits for never touches the table.
	unsigned long old = __atomic_fetch_and(&page->flags, ~(1UL << PG_locked), __ATOMIC_RELEASE);
	if (old & (1UL << PG_waiters))
		filemap_wake_page_bit(page, PG_locked);
}

void __lock_page(struct page *page)
{
	struct page *head = compound_head(page);
	filemap_wait_page_bit(page_waitqueue(head), head, PG_locked, TASK_UNINTERRUPTIBLE, EXCLUSIVE);
}

int __lock_page_killable(struct page *page)
{
	struct page *head = compound_head(page);
	return filemap_wait_page_bit(page_waitqueue(head), head, PG_locked, TASK_KILLABLE, EXCLUSIVE);
}

int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	if (flags & FAULT_FLAG_ALLOW_RETRY) {
		// The caller asked not to sleep: the mmap_sem stays held.
		if (flags & FAULT_FLAG_RETRY_NOWAIT)
			return 0;
		up_read(&mm->mmap_sem);
		if (flags & FAULT_FLAG_KILLABLE)
			wait_on_page_locked_killable(page);
		else
			wait_on_page_locked(page);
		return 0;
	}
	if (flags & FAULT_FLAG_KILLABLE) {
		if (__lock_page_killable(page)) {
			up_read(&mm->mmap_sem);
			return 0;
		}
	} else {
		__lock_page(page);
	}
	return 1;
}

void end_page_writeback(struct page *page)
{
	// Reclaim wanted this page: now that it is clean it goes to the tail of its list.
	if (PageReclaim(page)) {
		ClearPageReclaim(page);
		rotate_reclaimable_page(page);
	}
	if (!test_clear_page_writeback(page))
		BUG();
	smp_mb__after_atomic();
	wake_up_page(page, PG_writeback);
}

void page_endio(struct page *page, bool is_write, int err)
{
	if (!is_write) {
		if (!err) {
			SetPageUptodate(page);
		} else {
			ClearPageUptodate(page);
			SetPageError(page);
		}
		unlock_page(page);
	} else {
		if (err) {
			SetPageError(page);
			struct address_space *mapping = page_mapping(page);
			if (mapping)
				mapping_set_error(mapping, err);
		}
		end_page_writeback(page);
	}
}

/* ---- start-up ---- */

void pagecache_init(void)
{
	for (int i = 0; i < PAGE_WAIT_TABLE_SIZE; i++)
		__init_waitqueue_head(&page_wait_table[i], "&page_wait_table[i]", NULL);
	page_writeback_setup();
}
