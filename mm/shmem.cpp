// The data side of tmpfs files: one page lookup (shmem_getpage_gfp) serves reads, writes,
// faults, fallocate and symlinks, allocating and accounting pages against the mount's size
// limit; hole punches and truncation take them away again. Under memory pressure reclaim
// writes a file's pages to swap: the page's slot in the file then holds its swap entry as a
// value, until the page is read back on access or swapoff brings it back (shmem_unuse).
#include <ombri/memcontrol.h>
#include <ombri/splice.h>
#include <ombri/shmem_fs.h>
#include <ombri/bug.h>
#include <ombri/file.h>
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/mman.h>
#include <ombri/mount.h>
#include <ombri/pagemap.h>
#include <ombri/pagevec.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/swap_slots.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>
#include <ombri/wait_bit.h>
#include <ombri/uio.h>
#include <ombri/vmstat.h>
#include <ombri/wait.h>
#include <ombri/writeback.h>
#include <ombri/xarray.h>
#include <asm/cacheflush.h>
#include <uapi/ombri/falloc.h>
#include "internal.h"
#include "shmem_internal.h"

// A running fallocate, published in the inode's i_private under i_lock. A hole punch sets
// waitq: faults into its range wait there rather than bring back pages being removed.
struct shmem_falloc {
	struct wait_queue_head *waitq;
	pgoff_t start;		/* the whole pages being worked on: [start, next) */
	pgoff_t next;
	pgoff_t nr_falloced;	/* pages this call allocated, not yet written */
	pgoff_t nr_unswapped;	/* pages write-out could not take from this call */
};

// The files that may have pages in swap, for swapoff's walk. The mutex also orders
// write-out (a file is listed before its page enters the swap cache) against that walk and
// against eviction.
LIST_HEAD(shmem_swaplist);
DEFINE_MUTEX(shmem_swaplist_mutex);

namespace {

inline unsigned long vm_acct(loff_t size) { return (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

// Files without VM_NORESERVE are charged for their whole size up front; the others, every
// tmpfs mount's files, page by page as pages are allocated.
int shmem_acct_size(unsigned long flags, loff_t size)
{
	if (flags & VM_NORESERVE)
		return 0;
	return security_vm_enough_memory_mm(current->mm, (long)vm_acct(size));
}

void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & VM_NORESERVE))
		vm_unacct_memory((long)vm_acct(size));
}

int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize)
{
	if (flags & VM_NORESERVE)
		return 0;
	if (vm_acct(newsize) > vm_acct(oldsize))
		return security_vm_enough_memory_mm(current->mm, (long)(vm_acct(newsize) - vm_acct(oldsize)));
	if (vm_acct(newsize) < vm_acct(oldsize))
		vm_unacct_memory((long)(vm_acct(oldsize) - vm_acct(newsize)));
	return 0;
}

int shmem_acct_block(unsigned long flags, long pages)
{
	if (!(flags & VM_NORESERVE))
		return 0;
	return security_vm_enough_memory_mm(current->mm, pages) ? -ENOSPC : 0;
}

void shmem_unacct_blocks(unsigned long flags, long pages)
{
	if (flags & VM_NORESERVE)
		vm_unacct_memory(pages);
}

// One page more for the inode: the commit charge, then the mount's limit.
int shmem_inode_acct_block(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	int error = shmem_acct_block(info->flags, pages);
	if (error)
		return error;
	if (sbinfo->max_blocks) {
		if (percpu_counter_compare(&sbinfo->used_blocks, (s64)(sbinfo->max_blocks - (unsigned long)pages)) > 0) {
			shmem_unacct_blocks(info->flags, pages);
			return -ENOSPC;
		}
		percpu_counter_add(&sbinfo->used_blocks, pages);
	}
	return 0;
}

void shmem_inode_unacct_blocks(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	if (sbinfo->max_blocks)
		percpu_counter_sub(&sbinfo->used_blocks, pages);
	shmem_unacct_blocks(info->flags, pages);
}

// Pages allocated to the file that are in neither the cache nor swap any more went behind
// the file system's back: give their accounting back. Called under info->lock.
void shmem_recalc_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	long freed = (long)(info->alloced - info->swapped - inode->i_mapping->nrpages);
	if (freed > 0) {
		info->alloced -= (unsigned long)freed;
		inode->i_blocks -= freed * (long)BLOCKS_PER_PAGE;
		shmem_inode_unacct_blocks(inode, freed);
	}
}

void shmem_recalc_locked(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	spin_lock_irq(&info->lock);
	shmem_recalc_inode(inode);
	spin_unlock_irq(&info->lock);
}

// Stores a new page in its slot, which must still hold `expected` (nothing, or the swap
// value the page replaces).
int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t index, void *expected,
			    gfp_t gfp)
{
	XA_STATE(xas, &mapping->i_pages, index);
	get_page(page);
	page->mapping = mapping;
	page->index = index;
	do {
		xas_lock_irq(&xas);
		void *entry = xas_load(&xas);
		if (entry != expected) {
			xas_set_err(&xas, -EEXIST);
		} else {
			xas_store(&xas, page);
			if (!xas_error(&xas)) {
				mapping->nrpages++;
				if (expected)
					mapping->nrexceptional--;
				__mod_node_page_state(page_pgdat(page), NR_FILE_PAGES, 1);
				__mod_node_page_state(page_pgdat(page), NR_SHMEM, 1);
			}
		}
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, gfp));
	int error = xas_error(&xas);
	if (error) {
		page->mapping = nullptr;
		put_page(page);
	}
	return error;
}

// Puts the swap value back where the page was: the page leaves the file for the swap cache.
void shmem_delete_from_page_cache(struct page *page, void *radswap)
{
	struct address_space *mapping = page->mapping;
	XA_STATE(xas, &mapping->i_pages, page->index);
	xas_lock_irq(&xas);
	void *old = xas_load(&xas);
	BUG_ON(old != page);
	xas_store(&xas, radswap);
	page->mapping = nullptr;
	mapping->nrpages--;
	mapping->nrexceptional++;
	__dec_node_page_state(page, NR_FILE_PAGES);
	__dec_node_page_state(page, NR_SHMEM);
	xas_unlock_irq(&xas);
	put_page(page);
}

// Whether the file's slot still holds the swap entry.
bool shmem_confirm_swap(struct address_space *mapping, pgoff_t index, swp_entry_t swap)
{
	return xa_load(&mapping->i_pages, index) == swp_to_radix_entry(swap);
}

// Takes the swap value out of its slot if it is still there: 0, or -ENOENT when the slot
// moved on (swapped in, or truncated by someone else).
int shmem_free_swap(struct address_space *mapping, pgoff_t index, void *radswap)
{
	XA_STATE(xas, &mapping->i_pages, index);
	xas_lock_irq(&xas);
	if (xas_load(&xas) != radswap) {
		xas_unlock_irq(&xas);
		return -ENOENT;
	}
	xas_store(&xas, nullptr);
	mapping->nrexceptional--;
	xas_unlock_irq(&xas);
	free_swap_and_cache(radix_to_swp_entry(radswap));
	return 0;
}

// Reads a swapped page back with read-ahead around its slot. The read-ahead wants an area;
// a file's page has none of its own, so it gets a stand-in placed at the page's offset.
struct page *shmem_swapin(swp_entry_t swap, gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
	struct vm_area_struct pvma;
	memset(&pvma, 0, sizeof(pvma));
	pvma.vm_pgoff = index + info->vfs_inode.i_ino;
	struct vm_fault vmf;
	memset(&vmf, 0, sizeof(vmf));
	vmf.vma = &pvma;
	vmf.address = 0;
	return swap_cluster_readahead(swap, gfp, &vmf);
}

// A page read ahead for another user may sit in a zone the file's own allocations may not
// use (a driver's file kept out of the movable zone, say): it is copied into one that fits.
bool shmem_should_replace_page(struct page *page, gfp_t gfp) { return page_zonenum(page) > gfp_zone(gfp); }

int shmem_replace_page(struct page **pagep, gfp_t gfp)
{
	struct page *oldpage = *pagep;
	swp_entry_t entry = {page_private(oldpage)};
	struct address_space *swap_mapping = swap_address_space(entry);
	struct page *newpage = alloc_pages(gfp, 0);
	if (!newpage)
		return -ENOMEM;
	// One reference for the swap cache, one for the caller.
	get_page(newpage);
	memcpy(page_address(newpage), page_address(oldpage), PAGE_SIZE);
	flush_dcache_page(newpage);
	__SetPageLocked(newpage);
	__SetPageSwapBacked(newpage);
	SetPageUptodate(newpage);
	set_page_private(newpage, entry.val);
	SetPageSwapCache(newpage);

	XA_STATE(xas, &swap_mapping->i_pages, swp_offset(entry));
	int error = 0;
	xas_lock_irq(&xas);
	if (xas_load(&xas) != oldpage) {
		error = -ENOENT;
	} else {
		xas_store(&xas, newpage);
		__inc_node_page_state(newpage, NR_FILE_PAGES);
		__dec_node_page_state(oldpage, NR_FILE_PAGES);
	}
	xas_unlock_irq(&xas);
	if (error) {
		// The old page left the cache meanwhile: the copy goes, the caller finds out.
		oldpage = newpage;
	} else {
		mem_cgroup_migrate(oldpage, newpage);
		lru_cache_add_anon(newpage);
		*pagep = newpage;
	}
	ClearPageSwapCache(oldpage);
	set_page_private(oldpage, 0);
	unlock_page(oldpage);
	put_page(oldpage);
	put_page(oldpage);
	return error;
}

void clear_page_contents(struct page *page)
{
	memset(page_address(page), 0, PAGE_SIZE);
	flush_dcache_page(page);
}

bool beyond_eof(struct inode *inode, pgoff_t index) { return ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode); }

void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

} // namespace

bool shmem_mapping(struct address_space *mapping) { return mapping->a_ops == &shmem_aops; }

namespace {

// Brings the page whose swap value *pagep holds back into the file at index: the locked
// page in *pagep, or an error; -EEXIST when the slot changed meanwhile (the caller looks
// again).
int shmem_swapin_page(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
		      struct vm_area_struct *vma, vm_fault_t *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct mm_struct *charge_mm = vma ? vma->vm_mm : current->mm;
	swp_entry_t swap = radix_to_swp_entry(*pagep);
	struct mem_cgroup *memcg;
	int error;
	*pagep = nullptr;

	struct page *page = lookup_swap_cache(swap, nullptr, 0);
	if (!page) {
		// Not in memory any more: a major fault for whoever waits for it.
		if (fault_type) {
			*fault_type |= VM_FAULT_MAJOR;
			count_vm_event(PGMAJFAULT);
			count_memcg_event_mm(charge_mm, PGMAJFAULT);
		}
		page = shmem_swapin(swap, gfp, info, index);
		if (!page) {
			error = -ENOMEM;
			goto failed;
		}
	}
	lock_page(page);
	// Freed and reused, or the file moved on, while we slept: look again.
	if (!PageSwapCache(page) || page_private(page) != swap.val || !shmem_confirm_swap(mapping, index, swap)) {
		error = -EEXIST;
		goto unlock;
	}
	if (!PageUptodate(page)) {
		error = -EIO;
		goto failed;
	}
	wait_on_page_writeback(page);
	if (shmem_should_replace_page(page, gfp)) {
		error = shmem_replace_page(&page, gfp);
		if (error)
			goto failed;
	}
	error = mem_cgroup_try_charge_delay(page, charge_mm, gfp, &memcg, false);
	if (!error) {
		error = shmem_add_to_page_cache(page, mapping, index, swp_to_radix_entry(swap), gfp & GFP_RECLAIM_MASK);
		if (error) {
			mem_cgroup_cancel_charge(page, memcg, false);
			delete_from_swap_cache(page);
		}
	}
	if (error)
		goto failed;
	mem_cgroup_commit_charge(page, memcg, true, false);

	spin_lock_irq(&info->lock);
	info->swapped--;
	shmem_recalc_inode(inode);
	spin_unlock_irq(&info->lock);
	if (sgp == SGP_WRITE)
		mark_page_accessed(page);
	// The file holds the only copy again: the slot goes, and the page must be written anew.
	delete_from_swap_cache(page);
	set_page_dirty(page);
	swap_free(swap);
	*pagep = page;
	return 0;

failed:
	if (!shmem_confirm_swap(mapping, index, swap))
		error = -EEXIST;
unlock:
	if (page) {
		unlock_page(page);
		put_page(page);
	}
	return error;
}

} // namespace

int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
		      struct vm_area_struct *vma, struct vm_fault *vmf, vm_fault_t *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct page *page;
	bool alloced;
	bool once = false;
	int error;

	if (index > (pgoff_t)(MAX_LFS_FILESIZE >> PAGE_SHIFT))
		return -EFBIG;
	// No huge pages here: the huge modes are the plain one.
	if (sgp == SGP_NOHUGE || sgp == SGP_HUGE)
		sgp = SGP_CACHE;
repeat:
	alloced = false;
	if (sgp <= SGP_CACHE && beyond_eof(inode, index))
		return -EINVAL;

	page = find_lock_entry(mapping, index);
	if (xa_is_value(page)) {
		error = shmem_swapin_page(inode, index, &page, sgp, gfp, vma, fault_type);
		if (error == -EEXIST)
			goto repeat;
		*pagep = page;
		return error;
	}
	if (page && sgp == SGP_WRITE)
		mark_page_accessed(page);
	if (page && !PageUptodate(page)) {
		// Allocated by fallocate and never written: a hole to readers, the writer's
		// own to fill, cleared for everyone else.
		if (sgp == SGP_READ) {
			unlock_page(page);
			put_page(page);
			page = nullptr;
		} else if (sgp != SGP_WRITE) {
			goto clear;
		}
	}
	if (page || sgp == SGP_READ) {
		*pagep = page;
		return 0;
	}

	error = shmem_inode_acct_block(inode, 1);
	if (error)
		goto failed;
	page = alloc_pages(gfp, 0);
	if (!page) {
		shmem_inode_unacct_blocks(inode, 1);
		error = -ENOMEM;
		goto failed;
	}
	__SetPageLocked(page);
	__SetPageSwapBacked(page);
	if (sgp == SGP_WRITE)
		__SetPageReferenced(page);
	{
		// The pages of a mapped file are the mapping process's; others the writer's.
		struct mm_struct *charge_mm = vma ? vma->vm_mm : current->mm;
		struct mem_cgroup *memcg;
		error = mem_cgroup_try_charge_delay(page, charge_mm, gfp, &memcg, false);
		if (!error) {
			error = shmem_add_to_page_cache(page, mapping, index, nullptr, gfp & GFP_RECLAIM_MASK);
			if (error)
				mem_cgroup_cancel_charge(page, memcg, false);
		}
		if (error) {
			__ClearPageLocked(page);
			put_page(page);
			shmem_inode_unacct_blocks(inode, 1);
			goto failed;
		}
		mem_cgroup_commit_charge(page, memcg, false, false);
	}
	lru_cache_add_anon(page);
	spin_lock_irq(&info->lock);
	info->alloced++;
	inode->i_blocks += BLOCKS_PER_PAGE;
	shmem_recalc_inode(inode);
	spin_unlock_irq(&info->lock);
	alloced = true;
	// fallocate's pages stay uncleared until first used; the writer fills its own.
	if (sgp == SGP_FALLOC || sgp == SGP_WRITE) {
		*pagep = page;
		return 0;
	}

clear:
	if (!PageUptodate(page)) {
		clear_page_contents(page);
		SetPageUptodate(page);
	}
	// Truncated below us while we allocated: the page must not outlive the size.
	if (sgp <= SGP_CACHE && beyond_eof(inode, index)) {
		if (alloced) {
			ClearPageDirty(page);
			delete_from_page_cache(page);
			shmem_recalc_locked(inode);
		}
		unlock_page(page);
		put_page(page);
		return -EINVAL;
	}
	*pagep = page;
	return 0;

failed:
	// Pages freed behind our back may have left room: look once more.
	if (error == -ENOSPC && !once) {
		shmem_recalc_locked(inode);
		once = true;
		goto repeat;
	}
	if (error == -EEXIST)
		goto repeat;
	return error;
}

int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp)
{
	return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping), nullptr, nullptr,
				 nullptr);
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	struct inode *inode = mapping->host;
	struct page *page;
	BUG_ON(!shmem_mapping(mapping));
	int error = shmem_getpage_gfp(inode, index, &page, SGP_CACHE, gfp, nullptr, nullptr, nullptr);
	if (error)
		return (struct page *)ERR_PTR(error);
	unlock_page(page);
	return page;
}

// ---- write-out ----

namespace {

// Reclaim's write-out of a file page: it goes to a swap slot, and the slot's entry takes
// its place in the file. A page that cannot go stays dirty in memory, and reclaim is told
// to keep it active.
int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
	struct address_space *mapping = page->mapping;
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	pgoff_t index = page->index;
	BUG_ON(!PageLocked(page));
	// Locked files never swap, and without an area there is nowhere to go.
	if ((info->flags & VM_LOCKED) || !total_swap_pages)
		goto redirty;
	// Only reclaim may take a page out of the file.
	if (WARN_ON_ONCE(!wbc->for_reclaim))
		goto redirty;
	if (!PageUptodate(page)) {
		// Allocated by fallocate and never written. While that fallocate runs, its pages
		// stay (it counts them, and gives up when more go than it makes); otherwise the
		// page is a hole that now holds zeros.
		if (inode->i_private) {
			spin_lock(&inode->i_lock);
			auto *falloc = (struct shmem_falloc *)inode->i_private;
			if (falloc && !falloc->waitq && index >= falloc->start && index < falloc->next)
				falloc->nr_unswapped++;
			else
				falloc = nullptr;
			spin_unlock(&inode->i_lock);
			if (falloc)
				goto redirty;
		}
		clear_page_contents(page);
		SetPageUptodate(page);
	}
	{
		swp_entry_t swap = get_swap_page(page);
		if (!swap.val)
			goto redirty;
		// Listed before the page enters the swap cache: swapoff must find the file.
		mutex_lock(&shmem_swaplist_mutex);
		if (list_empty(&info->swaplist))
			list_add(&info->swaplist, &shmem_swaplist);
		if (add_to_swap_cache(page, swap, GFP_ATOMIC) == 0) {
			spin_lock_irq(&info->lock);
			shmem_recalc_inode(inode);
			info->swapped++;
			spin_unlock_irq(&info->lock);
			swap_shmem_alloc(swap);
			shmem_delete_from_page_cache(page, swp_to_radix_entry(swap));
			mutex_unlock(&shmem_swaplist_mutex);
			// Reclaim unmapped it first: a mapped page here would be lost to its users.
			BUG_ON(page_mapped(page));
			swap_writepage(page, wbc);
			return 0;
		}
		mutex_unlock(&shmem_swaplist_mutex);
		put_swap_page(page, swap);
	}
redirty:
	set_page_dirty(page);
	if (wbc->for_reclaim)
		return AOP_WRITEPAGE_ACTIVATE;
	unlock_page(page);
	return 0;
}

int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		      struct page **pagep, void **fsdata)
{
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
		return -EPERM;
	if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
		return -EPERM;
	return shmem_getpage(inode, (pgoff_t)(pos >> PAGE_SHIFT), pagep, SGP_WRITE);
}

int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		    struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	if (!PageUptodate(page)) {
		// A fresh page: what the write did not cover reads as zeros.
		if (copied < PAGE_SIZE) {
			unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
			char *kaddr = (char *)page_address(page);
			memset(kaddr, 0, from);
			memset(kaddr + from + copied, 0, PAGE_SIZE - from - copied);
		}
		SetPageUptodate(page);
	}
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

} // namespace

const struct address_space_operations shmem_aops = {
	.writepage = shmem_writepage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
	// Shared memory has no storage to write to first: its pages move as they are.
	.migratepage = migrate_page,
	.error_remove_page = generic_error_remove_page,
};

// ---- faults and mappings ----

namespace {

// Waiters of a hole punch leave the queue when woken, whether or not they slept yet: the
// queue lives on the punch's stack and is gone once it returns.
int synchronous_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);
	list_del_init(&wait->entry);
	return ret;
}

// A fault into a range being hole-punched waits for the punch instead of bringing pages
// back behind it; returns 0 when no punch covers the index.
vm_fault_t shmem_fault_wait_for_punch(struct vm_fault *vmf, struct inode *inode)
{
	vm_fault_t ret = 0;
	spin_lock(&inode->i_lock);
	auto *falloc = (struct shmem_falloc *)inode->i_private;
	if (falloc && falloc->waitq && vmf->pgoff >= falloc->start && vmf->pgoff < falloc->next) {
		struct wait_queue_head *waitq = falloc->waitq;
		struct file *fpin = nullptr;
		struct wait_queue_entry wait = {
			.flags = 0,
			.private_ = current,
			.func = synchronous_wake_function,
			.entry = LIST_HEAD_INIT(wait.entry),
		};
		ret = VM_FAULT_NOPAGE;
		if ((vmf->flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT)) == FAULT_FLAG_ALLOW_RETRY) {
			// The area may go while we sleep without the lock: pin its file.
			fpin = vmf->vma->vm_file;
			atomic_long_inc(&fpin->f_count);
			up_read(&vmf->vma->vm_mm->mmap_sem);
			ret = VM_FAULT_RETRY;
		}
		prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&inode->i_lock);
		schedule();
		// The queue may be gone: the punch's i_lock tells us when it is safe to look.
		spin_lock(&inode->i_lock);
		finish_wait(waitq, &wait);
		spin_unlock(&inode->i_lock);
		if (fpin)
			fput(fpin);
		return ret;
	}
	spin_unlock(&inode->i_lock);
	return 0;
}

vm_fault_t shmem_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct inode *inode = file_inode(vma->vm_file);
	vm_fault_t ret = 0;
	if (unlikely(READ_ONCE(inode->i_private))) {
		ret = shmem_fault_wait_for_punch(vmf, inode);
		if (ret)
			return ret;
	}
	int error = shmem_getpage_gfp(inode, vmf->pgoff, &vmf->page, SGP_CACHE, mapping_gfp_mask(inode->i_mapping),
				      vma, vmf, &ret);
	if (error)
		return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	return ret | VM_FAULT_LOCKED;
}

int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct shmem_inode_info *info = SHMEM_I(file_inode(file));
	if (info->seals & F_SEAL_FUTURE_WRITE) {
		// Writers that mapped before the seal keep their mappings; nobody gets a new one,
		// nor a shared one made writable later.
		if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_WRITE))
			return -EPERM;
		if (vma->vm_flags & VM_SHARED)
			vma->vm_flags &= ~VM_MAYWRITE;
	}
	file_accessed(file);
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

} // namespace

// Without huge pages nothing about an object's offset makes one address better than
// another: shared memory goes where the process places any mapping.
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				      unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	auto get_area = mm->get_unmapped_area ? mm->get_unmapped_area : arch_get_unmapped_area;
	return get_area(file, addr, len, pgoff, flags);
}

const struct vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
};

// ---- truncation and hole punching ----

namespace {

// Zeroes [from, to) of the page at index if the file has one there (brought back from swap
// first), and marks it dirty.
void shmem_zero_partial(struct inode *inode, pgoff_t index, unsigned int from, unsigned int to)
{
	struct page *page = nullptr;
	shmem_getpage(inode, index, &page, SGP_READ);
	if (!page)
		return;
	memset((char *)page_address(page) + from, 0, to - from);
	flush_dcache_page(page);
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
}

// Drops the references a look-up of entries took on its pages from entry i on.
void put_entries(struct page **entries, unsigned int i, unsigned int n)
{
	for (; i < n; i++)
		if (!xa_is_value(entries[i]))
			put_page(entries[i]);
}

} // namespace

void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	// The whole pages of the range: [start, end).
	pgoff_t start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	pgoff_t end = lend == -1 ? (pgoff_t)-1 : (pgoff_t)((lend + 1) >> PAGE_SHIFT);
	unsigned int partial_start = (unsigned int)(lstart & (PAGE_SIZE - 1));
	unsigned int partial_end = (unsigned int)((lend + 1) & (PAGE_SIZE - 1));
	struct page *entries[PAGEVEC_SIZE];
	pgoff_t indices[PAGEVEC_SIZE];
	long nr_swaps_freed = 0;
	pgoff_t index;

	// First pass: swap values, and the pages that can be locked without waiting. Undoing a
	// failed fallocate takes only the pages it left unwritten; swap values are written data.
	index = start;
	while (index < end) {
		unsigned int n = find_get_entries(mapping, index, (unsigned int)min(end - index, (pgoff_t)PAGEVEC_SIZE),
						  entries, indices);
		if (!n)
			break;
		// A page just added may still be held by this CPU's batch of pages on their way to
		// the LRU: let it go there first, so that the last reference goes with the file's.
		lru_add_drain();
		unsigned int i;
		for (i = 0; i < n; i++) {
			struct page *page = entries[i];
			index = indices[i];
			if (index >= end)
				break;
			if (xa_is_value(page)) {
				if (!unfalloc && !shmem_free_swap(mapping, index, page))
					nr_swaps_freed++;
				continue;
			}
			if (trylock_page(page)) {
				if (page->mapping == mapping && (!unfalloc || !PageUptodate(page)))
					truncate_inode_page(mapping, page);
				unlock_page(page);
			}
			put_page(page);
		}
		put_entries(entries, i, n);
		if (i < n || index == (pgoff_t)-1)
			break;
		index++;
		cond_resched();
	}

	// The partial pages at either end are zeroed where the range covers them, read back
	// from swap first if they are out: the rest of their data stays.
	if (partial_start) {
		unsigned int top = PAGE_SIZE;
		if (start > end) {
			top = partial_end;
			partial_end = 0;
		}
		shmem_zero_partial(inode, start - 1, partial_start, top);
	}
	if (partial_end)
		shmem_zero_partial(inode, end, 0, partial_end);

	// Second pass, waiting for page locks, until the range is empty. A truncation to the end
	// of the file looks once more from the start; an entry that changed between page and
	// swap value under us is looked at again.
	index = start;
	while (start < end && index < end) {
		cond_resched();
		unsigned int n = find_get_entries(mapping, index, (unsigned int)min(end - index, (pgoff_t)PAGEVEC_SIZE),
						  entries, indices);
		if (!n) {
			if (index == start || lend != -1)
				break;
			index = start;
			continue;
		}
		lru_add_drain();
		unsigned int i;
		bool again = false;
		for (i = 0; i < n; i++) {
			struct page *page = entries[i];
			index = indices[i];
			if (index >= end)
				break;
			if (xa_is_value(page)) {
				if (unfalloc)
					continue;
				if (shmem_free_swap(mapping, index, page)) {
					// Swapped back in meanwhile: the page is there now.
					again = true;
					i++;
					break;
				}
				nr_swaps_freed++;
				continue;
			}
			lock_page(page);
			if (!unfalloc || !PageUptodate(page)) {
				if (page->mapping != mapping) {
					// Written out to swap meanwhile: its value is there now.
					unlock_page(page);
					put_page(page);
					again = true;
					i++;
					break;
				}
				truncate_inode_page(mapping, page);
			}
			unlock_page(page);
			put_page(page);
		}
		put_entries(entries, i, n);
		if (again)
			continue;
		if (i < n && indices[i] >= end) {
			if (lend != -1)
				break;
			index = start;
			continue;
		}
		if (index == (pgoff_t)-1)
			break;
		index++;
	}

	spin_lock_irq(&info->lock);
	info->swapped -= (unsigned long)nr_swaps_freed;
	shmem_recalc_inode(inode);
	spin_unlock_irq(&info->lock);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_undo_range(inode, lstart, lend, false);
	inode->i_ctime = inode->i_mtime = current_time(inode);
}

namespace {

long shmem_punch_hole(struct inode *inode, loff_t offset, loff_t len)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct address_space *mapping = inode->i_mapping;
	if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
		return -EPERM;
	loff_t unmap_start = (loff_t)round_up((unsigned long)offset, PAGE_SIZE);
	loff_t unmap_end = (loff_t)round_down((unsigned long)(offset + len), PAGE_SIZE) - 1;
	struct wait_queue_head waitq;
	init_waitqueue_head(&waitq);
	struct shmem_falloc falloc = {
		.waitq = &waitq,
		.start = (pgoff_t)(unmap_start >> PAGE_SHIFT),
		.next = (pgoff_t)((unmap_end + 1) >> PAGE_SHIFT),
		.nr_falloced = 0,
		.nr_unswapped = 0,
	};
	spin_lock(&inode->i_lock);
	inode->i_private = &falloc;
	spin_unlock(&inode->i_lock);

	// Shared mappings lose the pages; private copies stay.
	if (unmap_end > unmap_start)
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	shmem_truncate_range(inode, offset, offset + len - 1);

	spin_lock(&inode->i_lock);
	inode->i_private = nullptr;
	wake_up_all(&waitq);
	WARN_ON_ONCE(!list_empty(&waitq.head));
	spin_unlock(&inode->i_lock);
	return 0;
}

long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode_info *info = SHMEM_I(inode);
	long error;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;
	inode_lock(inode);
	if (mode & FALLOC_FL_PUNCH_HOLE) {
		error = shmem_punch_hole(inode, offset, len);
		goto out;
	}
	error = inode_newsize_ok(inode, offset + len);
	if (error)
		goto out;
	if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
		error = -EPERM;
		goto out;
	}
	{
		pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
		pgoff_t end = (pgoff_t)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
		// A request that could never fit fails before it allocates anything.
		if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
			error = -ENOSPC;
			goto out;
		}
		struct shmem_falloc falloc = {
			.waitq = nullptr, .start = start, .next = start, .nr_falloced = 0, .nr_unswapped = 0};
		spin_lock(&inode->i_lock);
		inode->i_private = &falloc;
		spin_unlock(&inode->i_lock);

		for (pgoff_t index = start; index < end; index++) {
			struct page *page;
			if (signal_pending(current))
				error = -EINTR;
			else if (falloc.nr_unswapped > falloc.nr_falloced)
				error = -ENOMEM;
			else
				error = shmem_getpage(inode, index, &page, SGP_FALLOC);
			if (error) {
				// Whatever this call allocated and nobody wrote goes again.
				if (index > start)
					shmem_undo_range(inode, (loff_t)start << PAGE_SHIFT,
							 ((loff_t)index << PAGE_SHIFT) - 1, true);
				goto undone;
			}
			falloc.next = index + 1;
			if (!PageUptodate(page))
				falloc.nr_falloced++;
			// Dirty, so that reclaim keeps the page rather than drops it.
			set_page_dirty(page);
			unlock_page(page);
			put_page(page);
			cond_resched();
		}
		if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
			i_size_write(inode, offset + len);
		inode->i_ctime = current_time(inode);
	undone:
		spin_lock(&inode->i_lock);
		inode->i_private = nullptr;
		spin_unlock(&inode->i_lock);
	}
out:
	inode_unlock(inode);
	return error;
}

// ---- reading and seeking ----

ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct address_space *mapping = inode->i_mapping;
	loff_t *ppos = &iocb->ki_pos;
	// A reader that is not a user buffer (a stacked file system) gets real pages for holes.
	enum sgp_type sgp = iter_is_iovec(to) ? SGP_READ : SGP_CACHE;
	pgoff_t index = (pgoff_t)(*ppos >> PAGE_SHIFT);
	unsigned long offset = (unsigned long)(*ppos & (PAGE_SIZE - 1));
	ssize_t retval = 0;
	int error = 0;

	for (;;) {
		struct page *page = nullptr;
		loff_t isize = i_size_read(inode);
		pgoff_t end_index = (pgoff_t)(isize >> PAGE_SHIFT);
		unsigned long nr;
		if (index > end_index)
			break;
		if (index == end_index && (unsigned long)(isize & (PAGE_SIZE - 1)) <= offset)
			break;
		error = shmem_getpage(inode, index, &page, sgp);
		if (error) {
			// Truncated under us: the read simply ends.
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (page) {
			if (sgp == SGP_CACHE)
				set_page_dirty(page);
			unlock_page(page);
		}
		// The size may have moved while the page was looked up.
		nr = PAGE_SIZE;
		isize = i_size_read(inode);
		end_index = (pgoff_t)(isize >> PAGE_SHIFT);
		if (index == end_index) {
			nr = (unsigned long)(isize & (PAGE_SIZE - 1));
			if (nr <= offset) {
				if (page)
					put_page(page);
				break;
			}
		} else if (index > end_index) {
			if (page)
				put_page(page);
			break;
		}
		nr -= offset;
		size_t ret;
		if (page) {
			if (mapping_writably_mapped(mapping))
				flush_dcache_page(page);
			if (!offset)
				mark_page_accessed(page);
			ret = copy_page_to_iter(page, offset, nr, to);
			put_page(page);
		} else {
			// A hole reads as zeros and allocates nothing.
			ret = iov_iter_zero(nr, to);
		}
		retval += (ssize_t)ret;
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}
	*ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
	file_accessed(file);
	return retval ? retval : error;
}

// The first index from start whose page is data (an uptodate page or a swapped one) for
// SEEK_DATA, or a hole (nothing, or a page fallocate left unwritten) for SEEK_HOLE; end if
// none is.
pgoff_t shmem_seek_hole_data(struct address_space *mapping, pgoff_t index, pgoff_t end, int whence)
{
	for (; index < end; index++) {
		struct page *page = find_get_entry(mapping, index);
		bool data = page && (xa_is_value(page) || PageUptodate(page));
		if (page && !xa_is_value(page))
			put_page(page);
		if (data == (whence == SEEK_DATA))
			break;
		cond_resched();
	}
	return index;
}

loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, MAX_LFS_FILESIZE, i_size_read(inode));
	inode_lock(inode);
	if (offset < 0 || offset >= inode->i_size) {
		offset = -ENXIO;
	} else {
		pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
		pgoff_t end = (pgoff_t)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		loff_t found = (loff_t)shmem_seek_hole_data(mapping, start, end, whence) << PAGE_SHIFT;
		if (found > offset) {
			if (found < inode->i_size)
				offset = found;
			else if (whence == SEEK_DATA)
				offset = -ENXIO;
			else
				offset = inode->i_size;
		}
	}
	if (offset >= 0)
		offset = vfs_setpos(file, offset, MAX_LFS_FILESIZE);
	inode_unlock(inode);
	return offset;
}

} // namespace

// ---- attributes ----

int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);
	int error = setattr_prepare(dentry, attr);
	if (error)
		return error;
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		loff_t oldsize = inode->i_size;
		loff_t newsize = attr->ia_size;
		if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & F_SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			error = shmem_reacct_size(info->flags, oldsize, newsize);
			if (error)
				return error;
			i_size_write(inode, newsize);
			inode->i_ctime = inode->i_mtime = current_time(inode);
		}
		// Also for an unchanged size: pages fallocate put beyond the end go.
		if (newsize <= oldsize) {
			loff_t holebegin = (loff_t)round_up((unsigned long)newsize, PAGE_SIZE);
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			if (info->alloced)
				shmem_truncate_range(inode, newsize, (loff_t)-1);
			// Private copies made meanwhile go too.
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}
	setattr_copy(inode, attr);
	return 0;
}

int shmem_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (info->alloced - info->swapped != inode->i_mapping->nrpages)
		shmem_recalc_locked(inode);
	generic_fillattr(inode, stat);
	return 0;
}

void shmem_release_size_charge(struct inode *inode)
{
	shmem_unacct_size(SHMEM_I(inode)->flags, inode->i_size);
}

const struct file_operations shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read_iter = shmem_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = shmem_mmap,
	.get_unmapped_area = shmem_get_unmapped_area,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
	.fallocate = shmem_fallocate,
};

const struct inode_operations shmem_inode_operations = {
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.listxattr = shmem_listxattr,
};

// ---- files for kernel users ----

namespace {

struct file *__shmem_file_setup(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags,
				unsigned int i_flags)
{
	// Before start-up there is no mount to put files on.
	if (!mnt)
		return (struct file *)ERR_PTR(-ENODEV);
	if (IS_ERR(mnt))
		return (struct file *)mnt;
	if (size < 0 || size > MAX_LFS_FILESIZE)
		return (struct file *)ERR_PTR(-EINVAL);
	if (shmem_acct_size(flags, size))
		return (struct file *)ERR_PTR(-ENOMEM);
	struct inode *inode = shmem_get_inode(mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
	if (!inode) {
		shmem_unacct_size(flags, size);
		return (struct file *)ERR_PTR(-ENOSPC);
	}
	inode->i_flags |= i_flags;
	inode->i_size = size;
	// Unlinked from birth: the file goes with its last reference.
	clear_nlink(inode);
	struct file *file = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_operations);
	if (IS_ERR(file))
		iput(inode);
	return file;
}

} // namespace

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, 0);
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, S_PRIVATE);
}

struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(mnt, name, size, flags, 0);
}

int shmem_zero_setup(struct vm_area_struct *vma)
{
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
	struct file *file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

// ---- swap reports and swapoff ----

unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	unsigned long index, swapped = 0, seen = 0;
	void *entry;
	if (end <= start)
		return 0;
	xa_for_each_range(&mapping->i_pages, index, entry, start, end - 1) {
		if (xa_is_value(entry))
			swapped++;
		// A large file is long to walk: let others run now and then.
		if (++seen % 4096 == 0)
			cond_resched();
	}
	return swapped << PAGE_SHIFT;
}

unsigned long shmem_swap_usage(struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(vma->vm_file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct address_space *mapping = inode->i_mapping;
	unsigned long swapped = READ_ONCE(info->swapped);
	if (!swapped)
		return 0;
	// An area over the whole file from its start has all of its swap; no need to count.
	if (!vma->vm_pgoff && vma->vm_end - vma->vm_start >= (unsigned long)i_size_read(inode))
		return swapped << PAGE_SHIFT;
	return shmem_partial_swap_usage(mapping, vma->vm_pgoff,
					vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT));
}

namespace {

// Up to max swap values of area type from index start on: their entries and indices.
unsigned int shmem_find_swap_entries(struct address_space *mapping, pgoff_t start, unsigned int max,
				     unsigned int type, void **values, pgoff_t *indices)
{
	unsigned long index;
	void *entry;
	unsigned int n = 0;
	xa_for_each_range(&mapping->i_pages, index, entry, start, ULONG_MAX) {
		if (!xa_is_value(entry) || swp_type(radix_to_swp_entry(entry)) != type)
			continue;
		values[n] = entry;
		indices[n] = index;
		if (++n == max)
			break;
	}
	return n;
}

// Brings every page of one file that lives in area type back into the file: 0, or -ENOMEM.
// A page that cannot come back for another reason (the slot changed, a read error) is left
// for the next round of swapoff.
int shmem_unuse_inode(struct inode *inode, unsigned int type)
{
	struct address_space *mapping = inode->i_mapping;
	pgoff_t start = 0;
	for (;;) {
		void *values[PAGEVEC_SIZE];
		pgoff_t indices[PAGEVEC_SIZE];
		unsigned int n = shmem_find_swap_entries(mapping, start, PAGEVEC_SIZE, type, values, indices);
		if (!n)
			return 0;
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = (struct page *)values[i];
			int error = shmem_swapin_page(inode, indices[i], &page, SGP_CACHE, mapping_gfp_mask(mapping),
						      nullptr, nullptr);
			if (!error) {
				unlock_page(page);
				put_page(page);
			} else if (error == -ENOMEM) {
				return error;
			}
		}
		start = indices[n - 1] + 1;
		cond_resched();
	}
}

} // namespace

int shmem_unuse(unsigned int type, bool frontswap, unsigned long *fs_pages_to_unuse)
{
	// Only a partial unuse for frontswap limits the pages, and there is no frontswap.
	(void)frontswap;
	(void)fs_pages_to_unuse;
	int error = 0;
	if (list_empty(&shmem_swaplist))
		return 0;
	mutex_lock(&shmem_swaplist_mutex);
	struct shmem_inode_info *info = list_first_entry(&shmem_swaplist, struct shmem_inode_info, swaplist);
	while (&info->swaplist != &shmem_swaplist) {
		struct shmem_inode_info *next;
		if (!info->swapped) {
			next = list_next_entry(info, swaplist);
			list_del_init(&info->swaplist);
			info = next;
			continue;
		}
		// Eviction waits for us, so the file and its place in the list stay while the
		// mutex is down.
		atomic_inc(&info->stop_eviction);
		mutex_unlock(&shmem_swaplist_mutex);
		error = shmem_unuse_inode(&info->vfs_inode, type);
		cond_resched();
		mutex_lock(&shmem_swaplist_mutex);
		next = list_next_entry(info, swaplist);
		if (!info->swapped)
			list_del_init(&info->swaplist);
		if (atomic_dec_and_test(&info->stop_eviction))
			wake_up_var(&info->stop_eviction);
		if (error)
			break;
		info = next;
	}
	mutex_unlock(&shmem_swaplist_mutex);
	return error;
}
