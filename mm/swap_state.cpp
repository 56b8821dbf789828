// The swap cache: pages being written to or read from swap, found by their swap entry in
// one address space per 64 MiB of an area, and the read-ahead around a faulting entry, by
// slot (cluster read-ahead) or by address (VMA read-ahead).
#include <ombri/swap.h>
#include <ombri/swap_slots.h>
#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include "internal.h"
#include "swap_internal.h"
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/kobject.h>
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/xarray.h>

// Keeps the index from swap entry to page and decides how much to read around a swap fault.
// Reclaim comes in through add_to_swap, which takes a slot and inserts the page;
// delete_from_swap_cache undoes both. A fault first tries lookup_swap_cache, whose hits are
// remembered and set the size of the next window, then swapin_readahead. Both read-ahead paths
// start reads for the neighbours through __read_swap_cache_async and finish with
// read_swap_cache_async for the faulting entry itself. While a page is in the cache its private
// field holds its entry, and the tree lock guards insertion and removal.
const struct address_space_operations swap_aops = {
	.writepage = swap_writepage,
	.set_page_dirty = swap_set_page_dirty,
	.migratepage = migrate_page,
};

// Indexed by swap type; null until init_swap_address_space has run for the type and again after
// exit_swap_address_space.
struct address_space *swapper_spaces[MAX_SWAPFILES];
unsigned int nr_swapper_spaces[MAX_SWAPFILES];
// For statistics only: the counters are bumped under different tree locks or under none, so they
// are approximate.
struct swap_cache_stats swap_cache_info;
bool enable_vma_readahead = true;

namespace {
// State of cluster read-ahead, shared by all areas and tasks; VMA read-ahead keeps its own state
// in each VMA instead.
atomic_t swapin_readahead_hits;
atomic_t last_readahead_pages;
unsigned long prev_offset;

// The per-VMA read-ahead word: the last fault's page address, the window and the hits.
constexpr unsigned long SWAP_RA_WIN_SHIFT = PAGE_SHIFT / 2;
// With 4 KiB pages the shift is 6: hits take bits 0-5, the window bits 6-11 and the address the
// rest. Address 0x7000, window 8 and 3 hits pack to 0x7000 + 0x200 + 3 = 0x7203.
constexpr unsigned long SWAP_RA_HITS_MASK = (1UL << SWAP_RA_WIN_SHIFT) - 1;
constexpr unsigned long SWAP_RA_WIN_MASK = ~PAGE_MASK & ~SWAP_RA_HITS_MASK;
constexpr unsigned long SWAP_RA_VAL_DEFAULT = 4; // no address, window 0, hits 4

unsigned long swap_ra_hits(unsigned long v) { return v & SWAP_RA_HITS_MASK; }
unsigned long swap_ra_win(unsigned long v) { return (v & SWAP_RA_WIN_MASK) >> SWAP_RA_WIN_SHIFT; }
unsigned long swap_ra_addr(unsigned long v) { return v & PAGE_MASK; }
unsigned long swap_ra_val(unsigned long addr, unsigned long win, unsigned long hits)
{
	return (addr & PAGE_MASK) | ((win << SWAP_RA_WIN_SHIFT) & SWAP_RA_WIN_MASK) | (hits & SWAP_RA_HITS_MASK);
}
// A zero word means no fault has been recorded yet. The default of 4 hits makes the first window 4
// + 2 = 6, rounded up to 8 pages, before the page_cluster limit.
unsigned long vma_ra_val(struct vm_area_struct *vma)
{
	unsigned long v = (unsigned long)atomic_long_read(&vma->swap_readahead_info);
	return v ? v : SWAP_RA_VAL_DEFAULT;
}

// Neighbours by address may lie in scattered slots, so one nonzero nr_rotate_swap sends every area
// to cluster read-ahead.
bool swap_use_vma_readahead(void) { return READ_ONCE(enable_vma_readahead) && !atomic_read(&nr_rotate_swap); }

} // namespace

// ---- address spaces ----

int init_swap_address_space(unsigned int type, unsigned long nr_pages)
{
	// Rounds up, so a last partial stretch of the area gets a space of its own.
	unsigned int nr = (unsigned int)DIV_ROUND_UP(nr_pages, SWAP_ADDRESS_SPACE_PAGES);
	struct address_space *spaces = (struct address_space *)kvzalloc(sizeof(struct address_space) * nr, GFP_KERNEL);
	if (!spaces)
		return -ENOMEM;
	for (unsigned int i = 0; i < nr; i++) {
		struct address_space *space = spaces + i;
		address_space_init_once(space);
		// The write completion deletes from the tree in interrupt context.
		xa_init_flags(&space->i_pages, XA_FLAGS_LOCK_IRQ);
		atomic_set(&space->i_mmap_writable, 0);
		space->a_ops = &swap_aops;
		space->gfp_mask = GFP_HIGHUSER_MOVABLE;
		mapping_set_no_writeback_tags(space);
	}
	nr_swapper_spaces[type] = nr;
	// The pointer is written last, after the count and after every space has been set up.
	WRITE_ONCE(swapper_spaces[type], spaces);
	return 0;
}

// Neither waits for users nor looks for pages left in the trees: the area must be out of use and
// its cache empty before this is called.
void exit_swap_address_space(unsigned int type)
{
	kvfree(swapper_spaces[type]);
	nr_swapper_spaces[type] = 0;
	swapper_spaces[type] = nullptr;
}

// Valid only while the page is in the swap cache, since the private field is cleared on removal.
struct address_space *swapcache_mapping(struct page *page)
{
	swp_entry_t entry = {page_private(page)};
	return swap_address_space(entry);
}

// ---- insertion and removal ----

int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp)
{
	struct address_space *address_space = swap_address_space(entry);
	pgoff_t idx = swp_offset(entry);
	XA_STATE(xas, &address_space->i_pages, idx);

	// The cache's own reference and the flag come before the store, because a look-up can find the
	// page as soon as it is in the tree.
	page_ref_add(page, 1);
	SetPageSwapCache(page);
	// Tree nodes cannot be allocated with the lock held and interrupts off. When the store runs
	// out of memory, xas_nomem allocates after the unlock and the insertion is tried again; any
	// other error ends the loop.
	do {
		xas_lock_irq(&xas);
		void *old = xas_load(&xas);
		// A value entry is not a page and may be overwritten, which takes it out of nrexceptional;
		// a real page in the slot means -EEXIST.
		if (old && !xa_is_value(old)) {
			xas_set_err(&xas, -EEXIST);
		} else {
			set_page_private(page, entry.val);
			xas_store(&xas, page);
			if (!xas_error(&xas)) {
				if (old)
					address_space->nrexceptional--;
				address_space->nrpages++;
				__inc_node_page_state(page, NR_FILE_PAGES);
				swap_cache_info.add_total++;
			}
		}
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, gfp));

	if (!xas_error(&xas))
		return 0;
	// Failure leaves the page as it came in. The slot is still claimed, and giving it back is the
	// caller's job.
	set_page_private(page, 0);
	ClearPageSwapCache(page);
	page_ref_sub(page, 1);
	return xas_error(&xas);
}

// The caller holds the tree lock with interrupts off and passes the entry, which the page no
// longer knows afterwards. The slot and the cache's page reference are left for the caller to
// drop.
void __delete_from_swap_cache(struct page *page, swp_entry_t entry)
{
	struct address_space *address_space = swap_address_space(entry);
	XA_STATE(xas, &address_space->i_pages, swp_offset(entry));
	void *old = xas_store(&xas, nullptr);
	WARN_ON_ONCE(old != page);
	set_page_private(page, 0);
	ClearPageSwapCache(page);
	address_space->nrpages--;
	__dec_node_page_state(page, NR_FILE_PAGES);
	swap_cache_info.del_total++;
}

void delete_from_swap_cache(struct page *page)
{
	// Read the entry now: the removal below clears the private field, and put_swap_page still
	// needs it.
	swp_entry_t entry = {page_private(page)};
	struct address_space *address_space = swap_address_space(entry);
	xa_lock_irq(&address_space->i_pages);
	__delete_from_swap_cache(page, entry);
	xa_unlock_irq(&address_space->i_pages);
	// The slot is released only after the tree has lost the page; otherwise a new user of the slot
	// could meet the old page. The caller needs a reference of its own, as page_ref_sub does not
	// free the page.
	put_swap_page(page, entry);
	page_ref_sub(page, 1);
}

// Returns 1 when the page is in the swap cache and dirty, 0 when it has no slot and stays as it
// was.
int add_to_swap(struct page *page)
{
	// The entry is zero both when no slot is free and when the memory cgroup refuses the swap
	// charge.
	swp_entry_t entry = get_swap_page(page);
	if (!entry.val)
		return 0;
	// Reclaim may not dip into reserves for the tree: it is freeing memory.
	int err = add_to_swap_cache(page, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN);
	if (err) {
		put_swap_page(page, entry);
		return 0;
	}
	// A clean lazily freed page must still be written: it is dirty to the cache now.
	set_page_dirty(page);
	return 1;
}

// ---- look-up ----

namespace {
struct page *swap_cache_find(swp_entry_t entry) { return find_get_page(swap_address_space(entry), swp_offset(entry)); }
} // namespace

// Returns the page with a reference the caller must drop, or null. The page may still be locked
// for its read. The area is held only across the tree look-up.
struct page *lookup_swap_cache(swp_entry_t entry, struct vm_area_struct *vma, unsigned long addr)
{
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si)
		return nullptr;
	struct page *page = swap_cache_find(entry);
	put_swap_device(si);
	swap_cache_info.find_total++;
	if (!page)
		return nullptr;
	swap_cache_info.find_success++;
	bool vma_ra = swap_use_vma_readahead();
	// Test and clear, so that a page read ahead counts as a hit once, however often it is looked
	// up.
	bool readahead = TestClearPageReadahead(page);
	if (vma && vma_ra) {
		unsigned long ra_val = vma_ra_val(vma);
		unsigned long win = swap_ra_win(ra_val), hits = swap_ra_hits(ra_val);
		if (readahead)
			hits = hits + 1 < SWAP_RA_HITS_MAX ? hits + 1 : SWAP_RA_HITS_MAX;
		// The address moves to this fault even without a hit, so the next fault is compared with
		// the latest access; the window is kept.
		atomic_long_set(&vma->swap_readahead_info, (long)swap_ra_val(addr, win, hits));
	}
	if (readahead) {
		count_vm_event(SWAP_RA_HIT);
		if (!vma || !vma_ra)
			atomic_inc(&swapin_readahead_hits);
	}
	return page;
}

// The reference from the look-up is dropped before returning, so the answer may be out of date by
// the time the caller acts on it.
bool swap_entry_cached(swp_entry_t entry)
{
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si)
		return false;
	struct page *page = swap_cache_find(entry);
	put_swap_device(si);
	if (page)
		put_page(page);
	return page != nullptr;
}

// Finds the entry's page or inserts a fresh one, returned with a reference. When
// *new_page_allocated is true the page is locked and holds no data yet, and the caller must start
// the read. Null means the area is gone, the slot is unused, or memory or the slot claim failed.
struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma, unsigned long addr,
				     bool *new_page_allocated)
{
	struct page *new_page = nullptr;
	*new_page_allocated = false;
	// A page allocated in one round is kept for the next, and dropped if another task's page turns
	// up or the loop gives up.
	for (;;) {
		struct swap_info_struct *si = get_swap_device(entry);
		if (!si)
			break;
		struct page *found = swap_cache_find(entry);
		put_swap_device(si);
		if (found) {
			if (new_page)
				put_page(new_page);
			return found;
		}
		// A slot nobody holds is not read ahead: it may be reused under us.
		if (!__swp_swapcount(entry) && swap_slot_cache_enabled)
			break;
		if (!new_page) {
			new_page = alloc_page(gfp_mask);
			if (!new_page)
				break;
		}
		// Claims the slot for the cache, so only one of several racing tasks goes on to insert a
		// page.
		int err = swapcache_prepare(entry);
		if (err == -EEXIST) {
			// Another task is adding the page for this slot right now.
			cond_resched();
			continue;
		}
		if (err)
			break;
		// Locked before it can be found, so that other tasks wait for the read instead of using an
		// empty page.
		__SetPageLocked(new_page);
		__SetPageSwapBacked(new_page);
		err = add_to_swap_cache(new_page, entry, gfp_mask & GFP_RECLAIM_MASK);
		if (likely(!err)) {
			SetPageWorkingset(new_page);
			lru_cache_add_anon(new_page);
			*new_page_allocated = true;
			return new_page;
		}
		__ClearPageLocked(new_page);
		// Gives back the claim from swapcache_prepare; without this, later rounds would keep
		// getting -EEXIST. Errors other than -ENOMEM start over.
		put_swap_page(new_page, entry);
		if (err == -ENOMEM)
			break;
	}
	if (new_page)
		put_page(new_page);
	return nullptr;
}

struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma, unsigned long addr,
				   bool do_poll)
{
	bool page_was_allocated;
	struct page *retpage = __read_swap_cache_async(entry, gfp_mask, vma, addr, &page_was_allocated);
	// Only the task that inserted the page starts the read. A page found in the cache has been
	// read or is being read by another task.
	if (page_was_allocated)
		swap_readpage(retpage, do_poll);
	return retpage;
}

// ---- read-ahead windows ----

unsigned int __swapin_nr_pages(unsigned long prev_offset_, unsigned long offset, int hits, int max_pages, int prev_win)
{
	// Example with max_pages 8: 1 or 2 hits give 4 pages, 3 hits give 5, rounded up to 8. After a
	// window of 8, far-apart faults without hits get 4, then 2, then 1.
	unsigned int pages = (unsigned int)hits + 2;
	if (pages == 2) {
		// No hits: a fault next to the last one suggests a sequential pass.
		if (offset != prev_offset_ + 1 && offset != prev_offset_ - 1)
			pages = 1;
	} else {
		// Keeps the result a power of two, which swap_cluster_window needs for its mask.
		unsigned int roundup = 4;
		while (roundup < pages)
			roundup <<= 1;
		pages = roundup;
	}
	if (pages > (unsigned int)max_pages)
		pages = (unsigned int)max_pages;
	// Shrink slowly: at most by half per fault.
	if (pages < (unsigned int)(prev_win / 2))
		pages = (unsigned int)(prev_win / 2);
	return pages;
}

unsigned int swapin_nr_pages(unsigned long offset)
{
	int max_pages = 1 << READ_ONCE(page_cluster);
	if (max_pages == 1)
		return 1;
	// Taking the hits resets them, so each window is judged by the hits since the previous one.
	int hits = atomic_xchg(&swapin_readahead_hits, 0);
	unsigned int pages = __swapin_nr_pages(prev_offset, offset, hits, max_pages, atomic_read(&last_readahead_pages));
	if (!hits)
		prev_offset = offset;
	atomic_set(&last_readahead_pages, (int)pages);
	return pages;
}

// Gives the aligned block of slots around offset, both ends inclusive; pages must be a power of
// two. With 8 pages, offset 13 gives 8 to 15, and offset 5 gives 1 to 7.
void swap_cluster_window(struct swap_info_struct *si, unsigned long offset, unsigned int pages, unsigned long *start,
			 unsigned long *end)
{
	unsigned long mask = pages - 1;
	*start = offset & ~mask;
	*end = offset | mask;
	// Slot 0 is the header; the last slot is max - 1.
	if (!*start)
		*start = 1;
	if (*end >= si->max)
		*end = si->max - 1;
}

namespace {
// Only file-system backed areas are asked; others always count as not congested.
bool read_congested(struct swap_info_struct *si)
{
	if (si->flags & SWP_FS) {
		struct inode *inode = si->swap_file->f_mapping->host;
		return inode_read_congested(inode);
	}
	return false;
}
} // namespace

struct page *swap_cluster_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_fault *vmf)
{
	unsigned long entry_offset = swp_offset(entry);
	struct swap_info_struct *si = swp_swap_info(entry);
	struct vm_area_struct *vma = vmf->vma;
	unsigned long addr = vmf->address;
	bool do_poll = true;
	unsigned int pages = swapin_nr_pages(entry_offset);
	unsigned long mask = pages - 1;
	// A window of one page, or a congested device, leaves just the faulting slot to read, and that
	// read may poll.
	if (!mask || read_congested(si))
		goto skip;
	{
		do_poll = false;
		unsigned long start_offset, end_offset;
		swap_cluster_window(si, entry_offset, pages, &start_offset, &end_offset);
		struct blk_plug plug;
		blk_start_plug(&plug);
		for (unsigned long offset = start_offset; offset <= end_offset; offset++) {
			bool page_allocated;
			struct page *page =
				__read_swap_cache_async(swp_entry(swp_type(entry), offset), gfp_mask, vma, addr, &page_allocated);
			if (!page)
				continue;
			if (page_allocated) {
				swap_readpage(page, false);
				// The faulting slot is wanted anyway; marking it would later count as a read-ahead
				// hit and inflate the window.
				if (offset != entry_offset) {
					SetPageReadahead(page);
					count_vm_event(SWAP_RA);
				}
			}
			// Drops only the reference from the look-up; the cache keeps the page.
			put_page(page);
		}
		// Ending the plug submits the gathered reads together, before the faulting page is fetched
		// below.
		blk_finish_plug(&plug);
		lru_add_drain();
	}
skip:
	return read_swap_cache_async(entry, gfp_mask, vma, addr, do_poll);
}

namespace {
// Works out which page-table entries around the fault to read ahead. A window of 1 means none, and
// the other fields then stay zero from the caller.
void swap_ra_info(struct vm_fault *vmf, struct vma_swap_readahead *ra_info)
{
	struct vm_area_struct *vma = vmf->vma;
	unsigned int max_win = 1U << (READ_ONCE(page_cluster) < 5 ? READ_ONCE(page_cluster) : 5);
	ra_info->win = 1;
	if (max_win == 1)
		return;
	u64 pte = READ_ONCE(*vmf->pte);
	if (pte_is_migration(pte))
		return;
	unsigned long faddr = vmf->address;
	unsigned long ra_val = vma_ra_val(vma);
	unsigned long fpfn = PFN_DOWN(faddr);
	unsigned long pfn = PFN_DOWN(swap_ra_addr(ra_val));
	unsigned long prev_win = swap_ra_win(ra_val);
	unsigned long hits = swap_ra_hits(ra_val);
	unsigned int win = __swapin_nr_pages(pfn, fpfn, (int)hits, (int)max_win, (int)prev_win);
	ra_info->win = (unsigned short)win;
	// Stores this fault and its window with the hits back at 0; lookup_swap_cache counts them up
	// again.
	atomic_long_set(&vma->swap_readahead_info, (long)swap_ra_val(faddr, win, 0));
	if (win == 1)
		return;
	unsigned long start, end;
	// Faults going up read forward from the fault, faults going down read backward to it, and
	// others read around it. With a window of 8, left is 3: from 3 pages before the fault to 4
	// after. The end is exclusive.
	if (fpfn == pfn + 1) {
		start = fpfn;
		end = fpfn + win;
	} else if (pfn == fpfn + 1) {
		start = fpfn - win + 1;
		end = fpfn + 1;
	} else {
		unsigned long left = (win - 1) / 2;
		start = fpfn - left;
		end = fpfn + win - left;
	}
	// Within the area and within the page-table page of the fault.
	unsigned long lo = PFN_DOWN(faddr & PMD_MASK), hi = PFN_DOWN((faddr & PMD_MASK) + PMD_SIZE);
	if (lo < PFN_DOWN(vma->vm_start))
		lo = PFN_DOWN(vma->vm_start);
	if (hi > PFN_DOWN(vma->vm_end))
		hi = PFN_DOWN(vma->vm_end);
	// The second test catches a subtraction that wrapped below page 0, which would give a huge
	// start.
	if (start < lo || start > fpfn)
		start = lo;
	if (end > hi || end <= fpfn)
		end = hi;
	ra_info->nr_pte = (unsigned short)(end - start);
	ra_info->offset = (unsigned short)(fpfn - start);
	// The clamping keeps the range in one page-table page, so stepping back from the fault's entry
	// stays inside that table.
	ra_info->ptes = vmf->pte - (fpfn - start);
}
} // namespace

struct page *swap_vma_readahead(swp_entry_t fentry, gfp_t gfp_mask, struct vm_fault *vmf)
{
	struct vma_swap_readahead ra_info = {};
	swap_ra_info(vmf, &ra_info);
	if (ra_info.win != 1) {
		struct blk_plug plug;
		blk_start_plug(&plug);
		u64 *pte = ra_info.ptes;
		for (unsigned int i = 0; i < ra_info.nr_pte; i++, pte++) {
			// No page-table lock is taken here, so each entry is read once and judged by that
			// copy. If its slot has been freed meanwhile, __read_swap_cache_async can return null
			// and the entry is skipped.
			u64 pentry = READ_ONCE(*pte);
			if (pte_none(pentry) || pte_present(pentry) || pte_is_migration(pentry))
				continue;
			swp_entry_t entry = pte_to_swp_entry(pentry);
			bool page_allocated;
			struct page *page = __read_swap_cache_async(entry, gfp_mask, vmf->vma, vmf->address, &page_allocated);
			if (!page)
				continue;
			if (page_allocated) {
				swap_readpage(page, false);
				if (i != ra_info.offset) {
					SetPageReadahead(page);
					count_vm_event(SWAP_RA);
				}
			}
			put_page(page);
		}
		blk_finish_plug(&plug);
		lru_add_drain();
	}
	// Usually finds the page the loop has just started reading. Polling is allowed only when this
	// is the sole read.
	return read_swap_cache_async(fentry, gfp_mask, vmf->vma, vmf->address, ra_info.win == 1);
}

struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_fault *vmf)
{
	return swap_use_vma_readahead() ? swap_vma_readahead(entry, gfp_mask, vmf)
					: swap_cluster_readahead(entry, gfp_mask, vmf);
}

// ---- freeing pages with their swap copies ----

namespace {
void free_swap_cache(struct page *page)
{
	// The page lock is only tried: if someone else holds it, the page simply stays in the swap
	// cache. Pages still mapped elsewhere are left alone.
	if (PageSwapCache(page) && !page_mapped(page) && trylock_page(page)) {
		try_to_free_swap(page);
		unlock_page(page);
	}
}
} // namespace

void free_page_and_swap_cache(struct page *page)
{
	// Must come before put_page, which may drop the last reference and free the page.
	free_swap_cache(page);
	put_page(page);
}

void free_pages_and_swap_cache(struct page **pages, int nr)
{
	// Pages waiting in this CPU's LRU batches carry an extra reference, which would keep them from
	// being freed below.
	lru_add_drain();
	for (int i = 0; i < nr; i++)
		free_swap_cache(pages[i]);
	release_pages(pages, nr);
}

unsigned long total_swapcache_pages(void)
{
	unsigned long ret = 0;
	for (unsigned int i = 0; i < MAX_SWAPFILES; i++) {
		// Probes with slot 1, as slot 0 is the header. Holding the area keeps its spaces in place
		// during the sum; the counts are read without the tree locks, so the total is a snapshot.
		struct swap_info_struct *si = get_swap_device(swp_entry(i, 1));
		if (!si)
			continue;
		struct address_space *spaces = swapper_spaces[i];
		for (unsigned int j = 0; spaces && j < nr_swapper_spaces[i]; j++)
			ret += spaces[j].nrpages;
		put_swap_device(si);
	}
	return ret;
}

void show_swap_cache_info(void)
{
	printk("%lu pages in swap cache\n", total_swapcache_pages());
	printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
	       swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
	// Pages to kB: with 4 KiB pages the shift is 2, so 100 pages print as 400kB.
	printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", total_swap_pages << (PAGE_SHIFT - 10));
}

// ---- /sys/kernel/mm/swap ----

namespace {
ssize_t vma_ra_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", READ_ONCE(enable_vma_readahead) ? "true" : "false");
}
ssize_t vma_ra_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	// Only the beginning is compared, so the newline that echo adds does no harm; "10" also counts
	// as "1".
	if (!strncmp(buf, "true", 4) || !strncmp(buf, "1", 1))
		WRITE_ONCE(enable_vma_readahead, true);
	else if (!strncmp(buf, "false", 5) || !strncmp(buf, "0", 1))
		WRITE_ONCE(enable_vma_readahead, false);
	else
		return -EINVAL;
	return (ssize_t)count;
}
} // namespace
// Outside the unnamed namespaces because swap_internal.h declares it for other files.
struct kobj_attribute vma_ra_enabled_attr = __ATTR(vma_ra_enabled, 0644, vma_ra_enabled_show, vma_ra_enabled_store);
namespace {
struct attribute *swap_attrs[] = {&vma_ra_enabled_attr.attr, nullptr};
const struct attribute_group swap_attr_group = {.attrs = swap_attrs};
struct kobject *swap_kobj;
} // namespace

int swap_readahead_sysfs_init(void)
{
	// The "swap" directory goes under mm_kobj, which must have been created first.
	if (!mm_kobj)
		return -ENOMEM;
	swap_kobj = kobject_create_and_add("swap", mm_kobj);
	if (!swap_kobj) {
		pr_err("failed to create swap kobject\n");
		return -ENOMEM;
	}
	int err = sysfs_create_group(swap_kobj, &swap_attr_group);
	if (err) {
		pr_err("failed to register swap group\n");
		// Dropping the reference removes the directory again, and the cleared pointer leaves
		// nothing stale behind.
		kobject_put(swap_kobj);
		swap_kobj = nullptr;
	}
	return err;
}
