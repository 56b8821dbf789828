// The LRU lists and the per-CPU page vectors that batch their changes: a page is queued
// with a reference in its CPU's vector, and a full vector (or a compound page, or a drain)
// applies every queued move under one acquisition of the node's lru_lock.
#include <ombri/swap.h>
#include <ombri/workingset.h>
#include <ombri/pagemap.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/gfp.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/uio.h>
#include <ombri/workqueue.h>

int page_cluster;

// The destructor of compound pages from the page allocator.
void free_compound_page(struct page *page);

namespace {

// Pages here are not on a list yet: PG_lru is set only when lru_add_fn runs, which may be as late
// as the next drain.
DEFINE_PER_CPU(struct pagevec, lru_add_pvec);
// Filled from interrupts too, so queueing and draining this vector need interrupts off, not just
// preemption.
DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
DEFINE_PER_CPU(struct pagevec, lru_deactivate_file_pvecs);
DEFINE_PER_CPU(struct pagevec, lru_deactivate_pvecs);
DEFINE_PER_CPU(struct pagevec, lru_lazyfree_pvecs);
DEFINE_PER_CPU(struct pagevec, activate_page_pvecs);
DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);

// lru_lock bounds interrupts-off time in release_pages to this many pages.
constexpr int SWAP_CLUSTER_MAX = 32;

using move_fn = void (*)(struct page *page, struct lruvec *lruvec, void *arg);

// One lock for the whole vector (this build has one node), then the queue references go.
void pagevec_lru_move_fn(struct pagevec *pvec, move_fn move, void *arg)
{
	struct pglist_data *pgdat = NULL;
	unsigned long flags = 0;
	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		struct pglist_data *pagepgdat = page_pgdat(page);
		// The lock is kept across neighbouring pages of one node and exchanged only when the node
		// changes. An empty vector never takes it.
		if (pagepgdat != pgdat) {
			if (pgdat)
				spin_unlock_irqrestore(&pgdat->lru_lock, flags);
			pgdat = pagepgdat;
			spin_lock_irqsave(&pgdat->lru_lock, flags);
		}
		move(page, mem_cgroup_page_lruvec(page, pgdat), arg);
	}
	if (pgdat)
		spin_unlock_irqrestore(&pgdat->lru_lock, flags);
	// Must follow the unlock, because release_pages takes lru_lock itself for a page whose last
	// reference this was.
	release_pages(pvec->pages, (int)pvec->nr);
	pagevec_reinit(pvec);
}

// Index 1 counts file cache and 0 the rest, matching page_is_file_cache. A rotated page raises
// both counters.
void update_page_reclaim_stat(struct lruvec *lruvec, int file, int rotated)
{
	lruvec->reclaim_stat.recent_scanned[file]++;
	if (rotated)
		lruvec->reclaim_stat.recent_rotated[file]++;
}

void lru_add_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	(void)arg;
	// The old state is remembered so that only changes are counted: rescued on leaving the
	// unevictable state, culled on entering it.
	bool was_unevictable = TestClearPageUnevictable(page);
	SetPageLRU(page);
	// Pairs with the mlock-clearing path, which tests PG_lru after clearing PG_mlocked:
	// an evictable page must never be left on the unevictable list.
	smp_mb__after_atomic();
	enum lru_list lru;
	if (page_evictable(page)) {
		lru = page_lru(page);
		update_page_reclaim_stat(lruvec, page_is_file_cache(page), PageActive(page));
		if (was_unevictable)
			__count_vm_event(UNEVICTABLE_PGRESCUED);
	} else {
		lru = LRU_UNEVICTABLE;
		// The flags must agree with the list chosen, since page_lru later reads them to find the
		// list to remove the page from.
		ClearPageActive(page);
		SetPageUnevictable(page);
		if (!was_unevictable)
			__count_vm_event(UNEVICTABLE_PGCULLED);
	}
	add_page_to_lru_list(page, lruvec, lru);
}

void activate_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	(void)arg;
	// activate_page made the same test without the lock. The page may have left its list or
	// changed state while queued, so it is tested again under lru_lock.
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		int file = page_is_file_cache(page);
		enum lru_list lru = page_lru_base_type(page);
		del_page_from_lru_list(page, lruvec, lru);
		SetPageActive(page);
		add_page_to_lru_list(page, lruvec, (enum lru_list)(lru + LRU_ACTIVE));
		__count_vm_event(PGACTIVATE);
		update_page_reclaim_stat(lruvec, file, 1);
	}
}

void move_to_tail_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	int *pgmoved = (int *)arg;
	if (PageLRU(page) && !PageUnevictable(page)) {
		// The two page_lru calls give different answers: for an active file page the first names
		// the active list it leaves, and the second, after the flag is cleared, the inactive list
		// it joins.
		del_page_from_lru_list(page, lruvec, page_lru(page));
		ClearPageActive(page);
		add_page_to_lru_list_tail(page, lruvec, page_lru(page));
		(*pgmoved)++;
	}
}

void deactivate_file_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	(void)arg;
	// The page may have been mapped since it was queued; a mapped page is in use and stays where
	// it is.
	if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page))
		return;
	bool active = PageActive(page);
	int file = page_is_file_cache(page);
	enum lru_list lru = page_lru_base_type(page);
	del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + (active ? LRU_ACTIVE : 0)));
	ClearPageActive(page);
	ClearPageReferenced(page);
	if (PageWriteback(page) || PageDirty(page)) {
		// Reclaim could not take it now: it goes to the tail when its writeback ends.
		add_page_to_lru_list(page, lruvec, lru);
		SetPageReclaim(page);
	} else {
		add_page_to_lru_list_tail(page, lruvec, lru);
		__count_vm_event(PGROTATED);
	}
	if (active)
		__count_vm_event(PGDEACTIVATE);
	update_page_reclaim_stat(lruvec, file, 0);
}

void deactivate_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	(void)arg;
	if (PageLRU(page) && PageActive(page) && !PageUnevictable(page)) {
		int file = page_is_file_cache(page);
		enum lru_list lru = page_lru_base_type(page);
		// The test above admits only active pages, so the source list needs no check. The page
		// restarts at the head of the inactive list with its referenced mark gone.
		del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + LRU_ACTIVE));
		ClearPageActive(page);
		ClearPageReferenced(page);
		add_page_to_lru_list(page, lruvec, lru);
		__count_vm_event(PGDEACTIVATE);
		update_page_reclaim_stat(lruvec, file, 0);
	}
}

// Asked twice, without the lock in mark_page_lazyfree and under it in lazyfree_fn. A page already
// converted is no longer swap-backed and fails the test, so it is not moved again.
bool lazyfree_candidate(struct page *page)
{
	return PageLRU(page) && PageAnon(page) && PageSwapBacked(page) && !PageSwapCache(page) &&
	       !PageUnevictable(page);
}

void lazyfree_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	(void)arg;
	if (!lazyfree_candidate(page))
		return;
	bool active = PageActive(page);
	// Candidates are anonymous and swap-backed, so the source is one of the anonymous lists. It is
	// worked out from the saved active state, before the flags change.
	del_page_from_lru_list(page, lruvec, (enum lru_list)(LRU_INACTIVE_ANON + (active ? LRU_ACTIVE : 0)));
	ClearPageActive(page);
	ClearPageReferenced(page);
	// A lazily freeable page is clean and no longer swap-backed: it ages as file cache.
	ClearPageSwapBacked(page);
	add_page_to_lru_list(page, lruvec, LRU_INACTIVE_FILE);
	__count_vm_events(PGLAZYFREE, 1);
	update_page_reclaim_stat(lruvec, 1, 0);
}

void rotate_drain(struct pagevec *pvec)
{
	int pgmoved = 0;
	pagevec_lru_move_fn(pvec, move_to_tail_fn, &pgmoved);
	// Counts pages moved, not pages queued: if 10 were queued and move_to_tail_fn skipped 3,
	// PGROTATED rises by 7.
	__count_vm_events(PGROTATED, pgmoved);
}

// Queues a page into one of this CPU's vectors; a full vector or a compound page drains it.
void queue_page(struct pagevec *pvec, struct page *page, void (*drain)(struct pagevec *))
{
	// This reference keeps the page from being freed while it waits; release_pages drops it at the
	// end of the drain.
	get_page(page);
	// pagevec_add returns the room left, so 0 means that this page took the last slot. A compound
	// page is drained at once instead of being pinned as a whole while it waits.
	if (!pagevec_add(pvec, page) || PageCompound(page))
		drain(pvec);
}

void drain_add(struct pagevec *pvec) { __pagevec_lru_add(pvec); }
void drain_activate(struct pagevec *pvec) { pagevec_lru_move_fn(pvec, activate_fn, NULL); }
void drain_deactivate_file(struct pagevec *pvec) { pagevec_lru_move_fn(pvec, deactivate_file_fn, NULL); }
void drain_deactivate(struct pagevec *pvec) { pagevec_lru_move_fn(pvec, deactivate_fn, NULL); }
void drain_lazyfree(struct pagevec *pvec) { pagevec_lru_move_fn(pvec, lazyfree_fn, NULL); }

void queue_on_this_cpu(struct pagevec *percpu_vec, struct page *page, void (*drain)(struct pagevec *))
{
	// Preemption stays off from picking the vector until any drain is over; otherwise the task
	// could migrate and two CPUs could change one vector.
	preempt_disable();
	queue_page(raw_cpu_ptr(percpu_vec), page, drain);
	preempt_enable();
}

// Takes a page off its LRU list before it is freed.
void __page_cache_release(struct page *page)
{
	if (PageLRU(page)) {
		struct pglist_data *pgdat = page_pgdat(page);
		unsigned long flags;
		spin_lock_irqsave(&pgdat->lru_lock, flags);
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
		__ClearPageLRU(page);
		// page_lru needs the active and unevictable flags to name the list, so __put_page clears
		// them only after this function.
		del_page_from_lru_list(page, lruvec, page_lru(page));
		spin_unlock_irqrestore(&pgdat->lru_lock, flags);
	}
	__ClearPageWaiters(page);
}

void lru_add_drain_per_cpu(struct work_struct *work)
{
	(void)work;
	lru_add_drain();
}

bool cpu_has_lru_pages(unsigned int cpu)
{
	// Another CPU's counts are read without a lock, so the answer is only a snapshot.
	return pagevec_count(&per_cpu(lru_add_pvec, cpu)) || pagevec_count(&per_cpu(lru_rotate_pvecs, cpu)) ||
	       pagevec_count(&per_cpu(lru_deactivate_file_pvecs, cpu)) ||
	       pagevec_count(&per_cpu(lru_deactivate_pvecs, cpu)) ||
	       pagevec_count(&per_cpu(lru_lazyfree_pvecs, cpu)) || pagevec_count(&per_cpu(activate_page_pvecs, cpu));
}

} // namespace


void lruvec_init(struct lruvec *lruvec)
{
	// The back pointer has to survive the memset, so the caller must set pgdat before calling.
	struct pglist_data *pgdat = lruvec->pgdat;
	memset(lruvec, 0, sizeof(*lruvec));
	lruvec->pgdat = pgdat;
	for (auto &list : lruvec->lists)
		INIT_LIST_HEAD(&list);
}

void __pagevec_lru_add(struct pagevec *pvec) { pagevec_lru_move_fn(pvec, lru_add_fn, NULL); }

void lru_cache_add(struct page *page)
{
	WARN_ON_ONCE(PageLRU(page));
	queue_on_this_cpu(&lru_add_pvec, page, drain_add);
}

void lru_cache_add_anon(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	lru_cache_add(page);
}

void lru_cache_add_file(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	lru_cache_add(page);
}

void __lru_cache_add_active_or_unevictable(struct page *page, unsigned long vma_flags)
{
	// Only VM_LOCKED without any VM_SPECIAL bit reaches the mlock branch; a locked special mapping
	// gets an active page like an unlocked one. TestSetPageMlocked lets only the first caller
	// count the page.
	if (likely((vma_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED)) {
		SetPageActive(page);
	} else if (!TestSetPageMlocked(page)) {
		__mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
		count_vm_event(UNEVICTABLE_PGMLOCKED);
	}
	lru_cache_add(page);
}

void activate_page(struct page *page)
{
	page = compound_head(page);
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page))
		queue_on_this_cpu(&activate_page_pvecs, page, drain_activate);
}

void deactivate_page(struct page *page)
{
	if (PageLRU(page) && PageActive(page) && !PageUnevictable(page))
		queue_on_this_cpu(&lru_deactivate_pvecs, page, drain_deactivate);
}

void deactivate_file_page(struct page *page)
{
	if (PageUnevictable(page))
		return;
	// A page already being freed is left alone.
	if (!atomic_inc_not_zero(&page->_refcount))
		return;
	// queue_page is not used here because it would take a second reference, while the drain drops
	// only one.
	preempt_disable();
	struct pagevec *pvec = raw_cpu_ptr(&lru_deactivate_file_pvecs);
	if (!pagevec_add(pvec, page) || PageCompound(page))
		drain_deactivate_file(pvec);
	preempt_enable();
}

void mark_page_lazyfree(struct page *page)
{
	if (lazyfree_candidate(page))
		queue_on_this_cpu(&lru_lazyfree_pvecs, page, drain_lazyfree);
}

void rotate_reclaimable_page(struct page *page)
{
	if (PageLocked(page) || PageDirty(page) || PageUnevictable(page) || !PageLRU(page))
		return;
	// Writeback completion calls this from interrupts: keep them out of the vector.
	unsigned long flags;
	local_irq_save(flags);
	queue_page(raw_cpu_ptr(&lru_rotate_pvecs), page, rotate_drain);
	local_irq_restore(flags);
}

namespace {

// A page still waiting in this CPU's add vector is activated where it waits.
void __lru_cache_activate_page(struct page *page)
{
	preempt_disable();
	struct pagevec *pvec = raw_cpu_ptr(&lru_add_pvec);
	// Searches from the newest entry back. lru_add_fn later sees the flag and files the page as
	// active. A page waiting in another CPU's vector is not found and gets no flag.
	for (int i = (int)pagevec_count(pvec) - 1; i >= 0; i--) {
		if (pvec->pages[i] == page) {
			SetPageActive(page);
			break;
		}
	}
	preempt_enable();
}

} // namespace

void mark_page_accessed(struct page *page)
{
	page = compound_head(page);
	// Each access moves a page one step: inactive and unreferenced becomes referenced, and
	// inactive and referenced becomes active and unreferenced. An active or unevictable page only
	// gains the referenced mark.
	if (!PageActive(page) && !PageUnevictable(page) && PageReferenced(page)) {
		// The second use: activate.
		if (PageLRU(page))
			activate_page(page);
		else
			__lru_cache_activate_page(page);
		ClearPageReferenced(page);
		// An activation moves the eviction clock as an eviction does: the refault
		// distance measures the pressure on the inactive list from both sides.
		workingset_activation(page);
	} else if (!PageReferenced(page)) {
		SetPageReferenced(page);
	}
}

// The vectors have no lock of their own, so the caller must make sure that nothing else is using
// this CPU's set, as lru_add_drain does by disabling preemption.
void lru_add_drain_cpu(int cpu)
{
	struct pagevec *pvec = &per_cpu(lru_add_pvec, cpu);
	if (pagevec_count(pvec))
		__pagevec_lru_add(pvec);
	pvec = &per_cpu(lru_rotate_pvecs, cpu);
	if (pagevec_count(pvec)) {
		unsigned long flags;
		// Matches rotate_reclaimable_page: a writeback interrupt could otherwise add a page in the
		// middle of the drain.
		local_irq_save(flags);
		rotate_drain(pvec);
		local_irq_restore(flags);
	}
	pvec = &per_cpu(lru_deactivate_file_pvecs, cpu);
	if (pagevec_count(pvec))
		drain_deactivate_file(pvec);
	pvec = &per_cpu(lru_deactivate_pvecs, cpu);
	if (pagevec_count(pvec))
		drain_deactivate(pvec);
	pvec = &per_cpu(lru_lazyfree_pvecs, cpu);
	if (pagevec_count(pvec))
		drain_lazyfree(pvec);
	pvec = &per_cpu(activate_page_pvecs, cpu);
	if (pagevec_count(pvec))
		drain_activate(pvec);
}

void lru_add_drain(void)
{
	lru_add_drain_cpu((int)get_cpu());
	put_cpu();
}

// Has each CPU with queued pages drain its own vectors through a work item, and returns when those
// are done. Pages queued after a CPU was checked may remain.
void lru_add_drain_all(void)
{
	static DEFINE_MUTEX(lock);
	static struct cpumask has_work;
	if (WARN_ON(!mm_percpu_wq))
		return;
	// has_work and the per-CPU work items are shared by all callers; without the mutex a second
	// caller could reinitialise an item still queued.
	mutex_lock(&lock);
	cpumask_clear(&has_work);
	unsigned int cpu;
	// Keeps the CPUs found online from going offline until their work has been flushed.
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		if (cpu_has_lru_pages(cpu)) {
			struct work_struct *work = &per_cpu(lru_add_drain_work, cpu);
			INIT_WORK(work, lru_add_drain_per_cpu);
			queue_work_on((int)cpu, mm_percpu_wq, work);
			cpumask_set_cpu(cpu, &has_work);
		}
	}
	for_each_cpu(cpu, &has_work)
		flush_work(&per_cpu(lru_add_drain_work, cpu));
	cpus_read_unlock();
	mutex_unlock(&lock);
}

void release_pages(struct page **pages, int nr)
{
	LIST_HEAD(pages_to_free);
	struct pglist_data *locked_pgdat = NULL;
	unsigned long flags = 0;
	int lock_batch = 0;
	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];
		// Interrupts stay off for a bounded run of pages.
		if (locked_pgdat && ++lock_batch == SWAP_CLUSTER_MAX) {
			// The next page that needs the lock takes it again and restarts the count at 0.
			spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
			locked_pgdat = NULL;
		}
		page = compound_head(page);
		// A page that still has other holders only loses this reference; the rest of the loop is
		// for pages nobody holds any more.
		if (!put_page_testzero(page))
			continue;
		if (PageCompound(page)) {
			// __put_page takes lru_lock itself when the page is on a list, so keeping it here
			// would deadlock.
			if (locked_pgdat) {
				spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
				locked_pgdat = NULL;
			}
			__put_page(page);
			continue;
		}
		if (PageLRU(page)) {
			struct pglist_data *pgdat = page_pgdat(page);
			if (pgdat != locked_pgdat) {
				if (locked_pgdat)
					spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
				lock_batch = 0;
				locked_pgdat = pgdat;
				spin_lock_irqsave(&locked_pgdat->lru_lock, flags);
			}
			struct lruvec *lruvec = mem_cgroup_page_lruvec(page, locked_pgdat);
			__ClearPageLRU(page);
			del_page_from_lru_list(page, lruvec, page_lru(page));
			__ClearPageUnevictable(page);
		}
		__ClearPageActive(page);
		__ClearPageWaiters(page);
		// Off its LRU list, the page has its lru link free to chain it for the batch release after
		// the loop.
		list_add(&page->lru, &pages_to_free);
	}
	if (locked_pgdat)
		spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
	mem_cgroup_uncharge_list(&pages_to_free);
	free_unref_page_list(&pages_to_free);
}

void __pagevec_release(struct pagevec *pvec)
{
	// Pages waiting in this CPU's vectors hold a queue reference that would keep them from being
	// freed below. The flag spares later releases of the same vector another drain.
	if (!pvec->percpu_pvec_drained) {
		lru_add_drain();
		pvec->percpu_pvec_drained = true;
	}
	release_pages(pvec->pages, (int)pagevec_count(pvec));
	pagevec_reinit(pvec);
}

void __put_page(struct page *page)
{
	// Comes first because it finds the page's list from the flags cleared below.
	__page_cache_release(page);
	mem_cgroup_uncharge(page);
	if (PageCompound(page)) {
		__ClearPageActive(page);
		__ClearPageUnevictable(page);
		free_compound_page(page);
	} else {
		__ClearPageActive(page);
		__ClearPageUnevictable(page);
		free_unref_page(page);
	}
}

void put_pages_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = list_entry(pages->prev, struct page, lru);
		// Unlinked before put_page, which may free the page and with it the link the list runs
		// through.
		list_del(&victim->lru);
		put_page(victim);
	}
}

// Returns how many pages were taken. If segment 2 is not exactly one page long, the result is 2,
// and pages[0] and pages[1] hold references that the caller must drop.
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages)
{
	(void)write;
	for (int seg = 0; seg < nr_segs; seg++) {
		if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE))
			return seg;
		pages[seg] = virt_to_page(kiov[seg].iov_base);
		get_page(pages[seg]);
	}
	return nr_segs;
}

int get_kernel_page(unsigned long start, int write, struct page **pages)
{
	const struct kvec kiov = {(void *)start, PAGE_SIZE};
	return get_kernel_pages(&kiov, 1, write, pages);
}

// Empties the vectors without draining them: no page is moved and no queue reference is dropped.
void lru_pvecs_forget(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct pagevec *pvecs[] = {&per_cpu(lru_add_pvec, cpu), &per_cpu(lru_rotate_pvecs, cpu),
					   &per_cpu(lru_deactivate_file_pvecs, cpu), &per_cpu(lru_deactivate_pvecs, cpu),
					   &per_cpu(lru_lazyfree_pvecs, cpu), &per_cpu(activate_page_pvecs, cpu)};
		for (struct pagevec *pvec : pvecs)
			pagevec_init(pvec);
	}
}

// page_cluster is an exponent, so 2 means 4 pages and 3 means 8. With 4 KiB pages the threshold is
// 16 << 8 = 4096 pages.
void swap_setup(void)
{
	// Read 8 pages around a swap-in once there are 16 MiB of memory, else 4.
	page_cluster = totalram_pages() < (16 << (20 - PAGE_SHIFT)) ? 2 : 3;
}

/* ---- look-ups that fill a vector ---- */

unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
				unsigned nr_entries, pgoff_t *indices)
{
	// The request is capped at what the vector's array can hold. The result may contain value
	// entries, which are not pages; pagevec_remove_exceptionals takes them out before the vector
	// is released.
	pvec->nr = (unsigned char)find_get_entries(mapping, start, min(nr_entries, (unsigned)PAGEVEC_SIZE), pvec->pages,
						   indices);
	return pagevec_count(pvec);
}

// Keeps the pages in order and drops the value entries.
void pagevec_remove_exceptionals(struct pagevec *pvec)
{
	// j never passes i, so the array can be packed in place: page, value, page becomes two pages
	// with nr at 2. An indices array filled by pagevec_lookup_entries is not packed along with it.
	unsigned j = 0;
	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		if (!xa_is_value(page))
			pvec->pages[j++] = page;
	}
	pvec->nr = (unsigned char)j;
}

unsigned pagevec_lookup_range(struct pagevec *pvec, struct address_space *mapping, pgoff_t *start, pgoff_t end)
{
	// find_get_pages_range moves *start past the last page found, so a caller can repeat the call
	// until it returns 0.
	pvec->nr = (unsigned char)find_get_pages_range(mapping, start, end, PAGEVEC_SIZE, pvec->pages);
	return pagevec_count(pvec);
}

unsigned pagevec_lookup_range_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index,
				  pgoff_t end, xa_mark_t tag)
{
	return pagevec_lookup_range_nr_tag(pvec, mapping, index, end, tag, PAGEVEC_SIZE);
}

unsigned pagevec_lookup_range_nr_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index,
				     pgoff_t end, xa_mark_t tag, unsigned max_pages)
{
	pvec->nr = (unsigned char)find_get_pages_range_tag(mapping, index, end, tag,
							   min(max_pages, (unsigned)PAGEVEC_SIZE), pvec->pages);
	return pagevec_count(pvec);
}
