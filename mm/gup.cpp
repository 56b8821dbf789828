// Pinning user pages, the slow path: under mmap_sem, area by area, looking each page up in
// the tables and faulting it in where it is missing; population of areas for mlock and
// MAP_POPULATE, and the retry of a single fault for callers that hold no pages.
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/reclaim.h>
#include <ombri/slab.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>
#include <ombri/pagemap.h>
#include <ombri/pgtable.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <ombri/wait.h>

#include "memory_internal.h"

namespace {

bool cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// Whether the access of gup_flags may go to the area at all.
int check_vma_flags(struct vm_area_struct *vma, unsigned int gup_flags)
{
	unsigned long vm_flags = vma->vm_flags;
	if (vm_flags & (VM_IO | VM_PFNMAP))
		return -EFAULT;
	if ((gup_flags & FOLL_ANON) && !vma_is_anonymous(vma))
		return -EFAULT;
	bool force = gup_flags & FOLL_FORCE;
	if (gup_flags & FOLL_WRITE) {
		if (!(vm_flags & VM_WRITE) && !(force && cow_mapping(vm_flags)))
			return -EFAULT;
	} else if (!(vm_flags & VM_READ) && !(force && (vm_flags & VM_MAYREAD))) {
		return -EFAULT;
	}
	return 0;
}

// A write may go through a read-only entry only when a forced write has just broken its
// copy-on-write and left it dirty.
bool can_follow_write_pte(u64 pte, unsigned int flags)
{
	return pte_write(pte) || ((flags & FOLL_FORCE) && (flags & FOLL_COW) && pte_dirty(pte));
}

struct page *follow_page_pte(struct vm_area_struct *vma, unsigned long address, u64 *pmd, unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
retry:
	u64 *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
	u64 pte = READ_ONCE(*ptep);
	struct page *page = nullptr;
	if (!pte_present(pte)) {
		// A page on the move is waited for when the caller asks; otherwise it is a miss,
		// and the fault waits. An empty entry is a missing table's case.
		pte_unmap_unlock(ptep, ptl);
		if ((flags & FOLL_MIGRATION) && pte_is_migration(pte)) {
			migration_entry_wait(mm, pmd, address);
			goto retry;
		}
		if (pte_none(pte) && (flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
			return (struct page *)ERR_PTR(-EFAULT);
		return nullptr;
	}
	if ((flags & FOLL_WRITE) && !can_follow_write_pte(pte, flags)) {
		pte_unmap_unlock(ptep, ptl);
		return nullptr;
	}
	page = _vm_normal_page(vma, address, pte, vma->vm_flags);
	if (!page) {
		if (flags & FOLL_DUMP) {
			page = (struct page *)ERR_PTR(-EFAULT);
		} else if (is_zero_pfn(pte_pfn(pte))) {
			page = pfn_to_page(pte_pfn(pte));
			if (flags & FOLL_GET)
				get_page(page);
		} else if (flags & FOLL_GET) {
			page = (struct page *)ERR_PTR(-EFAULT);
		} else {
			if (flags & FOLL_TOUCH) {
				u64 entry = pte_mkyoung(pte);
				if (flags & FOLL_WRITE)
					entry = pte_mkdirty(entry);
				ptep_set_access_flags(vma, address, ptep, entry, flags & FOLL_WRITE);
			}
			page = (struct page *)ERR_PTR(-EEXIST);
		}
		pte_unmap_unlock(ptep, ptl);
		return page;
	}
	if (flags & FOLL_GET) {
		if (WARN_ON_ONCE(page_ref_count(compound_head(page)) <= 0)) {
			pte_unmap_unlock(ptep, ptl);
			return (struct page *)ERR_PTR(-ENOMEM);
		}
		get_page(page);
	}
	if (flags & FOLL_TOUCH) {
		if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !test_bit(PG_dirty, &page->flags))
			set_page_dirty(page);
		mark_page_accessed(page);
	}
	// Population of a locked area: pages that were there before the lock are held in
	// memory from now on too. A page whose lock another holds is left to the lock's next
	// pass (reclaim finds it mapped in a locked area).
	if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED) && page->mapping && trylock_page(page)) {
		// Still queued for the LRU, the page could not be moved to the unevictable list.
		lru_add_drain();
		mlock_vma_page(page);
		unlock_page(page);
	}
	pte_unmap_unlock(ptep, ptl);
	return page;
}

} // namespace

struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	bool dump_hole = (foll_flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault);
	u64 *pud = pud_offset(pgd_offset(mm, address), address);
	u64 v = READ_ONCE(*pud);
	if (pud_none(v) || pud_bad(v))
		return dump_hole ? (struct page *)ERR_PTR(-EFAULT) : nullptr;
	u64 *pmd = pmd_offset(pud, address);
	v = READ_ONCE(*pmd);
	if (pmd_none(v) || pmd_bad(v))
		return dump_hole ? (struct page *)ERR_PTR(-EFAULT) : nullptr;
	return follow_page_pte(vma, address, pmd, foll_flags);
}

namespace {

// Faults one page in for the walk: 0 to look it up again, -EBUSY when mmap_sem was
// dropped (the walk stops), or the error.
int gup_fault_page(struct task_struct *tsk, struct vm_area_struct *vma, unsigned long address, unsigned int *flags,
		   int *nonblocking)
{
	unsigned int fault_flags = 0;
	if ((*flags & FOLL_MLOCK) && !(*flags & FOLL_POPULATE))
		return -ENOENT;
	if (*flags & FOLL_WRITE)
		fault_flags |= FAULT_FLAG_WRITE;
	if (*flags & FOLL_REMOTE)
		fault_flags |= FAULT_FLAG_REMOTE;
	if (nonblocking)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY;
	if (*flags & FOLL_NOWAIT)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
	if (*flags & FOLL_TRIED)
		fault_flags |= FAULT_FLAG_TRIED;
	vm_fault_t ret = handle_mm_fault(vma, address, fault_flags);
	if (ret & VM_FAULT_ERROR) {
		if (ret & VM_FAULT_OOM)
			return -ENOMEM;
		if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
			return (*flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
		return -EFAULT;
	}
	if (tsk) {
		if (ret & VM_FAULT_MAJOR)
			tsk->maj_flt++;
		else
			tsk->min_flt++;
	}
	if (ret & VM_FAULT_RETRY) {
		if (nonblocking && !(fault_flags & FAULT_FLAG_RETRY_NOWAIT))
			*nonblocking = 0;
		return -EBUSY;
	}
	// A broken copy-on-write in an area that is not writable (a forced write) leaves a
	// dirty read-only entry: accept it when looking again.
	if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
		*flags |= FOLL_COW;
	return 0;
}

} // namespace

long gup_walk(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
	      unsigned int gup_flags, struct page **pages, struct vm_area_struct **vmas, int *nonblocking)
{
	long done = 0;
	struct vm_area_struct *vma = nullptr;
	if (!nr_pages)
		return 0;
	start = untagged_addr(start);
	if (pages)
		gup_flags |= FOLL_GET;
	if (!(gup_flags & FOLL_FORCE))
		gup_flags |= FOLL_NUMA;
	do {
		unsigned int foll_flags = gup_flags;
		if (!vma || start >= vma->vm_end) {
			vma = find_extend_vma(mm, start);
			int err = vma ? check_vma_flags(vma, gup_flags) : -EFAULT;
			if (err)
				return done ? done : err;
		}
		if (fatal_signal_pending(current))
			return done ? done : -ERESTARTSYS;
		cond_resched();
		struct page *page;
		while (!(page = follow_page(vma, start, foll_flags))) {
			int ret = gup_fault_page(tsk, vma, start, &foll_flags, nonblocking);
			if (ret == -ENOENT)
				goto next_page;
			if (ret == -EBUSY)
				return done;
			if (ret)
				return done ? done : ret;
			cond_resched();
		}
		if (IS_ERR(page)) {
			if (PTR_ERR(page) == -EEXIST)
				goto next_page;
			return done ? done : PTR_ERR(page);
		}
		if (pages)
			pages[done] = page;
next_page:
		if (vmas)
			vmas[done] = vma;
		done++;
		start += PAGE_SIZE;
	} while (--nr_pages);
	return done;
}

namespace {

// The walk with a locked flag: a retry that dropped mmap_sem retakes it and redoes that one
// page once with FOLL_TRIED.
long gup_locked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
		struct page **pages, struct vm_area_struct **vmas, int *locked, unsigned int flags)
{
	if (locked)
		BUG_ON(vmas || *locked != 1);
	if (pages)
		flags |= FOLL_GET;
	long pages_done = 0;
	bool lock_dropped = false;
	for (;;) {
		long ret = gup_walk(tsk, mm, start, nr_pages, flags, pages, vmas, locked);
		if (!locked)
			return ret;
		if (ret > 0) {
			nr_pages -= ret;
			pages_done += ret;
			if (!nr_pages)
				break;
		}
		if (*locked) {
			if (!pages_done)
				pages_done = ret;
			break;
		}
		// The fault dropped mmap_sem: this page once more, then the rest.
		if (pages)
			pages += ret;
		start += ret << PAGE_SHIFT;
		lock_dropped = true;
		*locked = 1;
		down_read(&mm->mmap_sem);
		ret = gup_walk(tsk, mm, start, 1, flags | FOLL_TRIED, pages, nullptr, nullptr);
		if (ret != 1) {
			if (!pages_done)
				pages_done = ret;
			break;
		}
		nr_pages--;
		pages_done++;
		if (!nr_pages)
			break;
		if (pages)
			pages++;
		start += PAGE_SIZE;
	}
	if (lock_dropped && *locked) {
		up_read(&mm->mmap_sem);
		*locked = 0;
	}
	return pages_done;
}

} // namespace

namespace {

bool is_migrate_cma_page(struct page *page) { return is_migrate_cma(get_pageblock_migratetype(page)); }

struct page *new_non_cma_page(struct page *page, unsigned long private_)
{
	return alloc_pages(GFP_USER | __GFP_NOWARN, 0);
}

// A long-term pin must not hold pages of contiguous-memory blocks, which have to stay
// allocatable: such pages are moved out and the range pinned again. Pages that cannot be
// moved stay pinned where they are.
long check_and_migrate_cma_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
				 unsigned long nr_pages, struct page **pages, struct vm_area_struct **vmas,
				 unsigned int gup_flags, long nr_pinned)
{
	bool drain_allow = true;
	bool migrate_allow = true;
	LIST_HEAD(cma_page_list);
check_again:
	for (long i = 0; i < nr_pinned; i++) {
		struct page *head = compound_head(pages[i]);
		if (!is_migrate_cma_page(head))
			continue;
		if (!PageLRU(head) && drain_allow) {
			lru_add_drain_all();
			drain_allow = false;
		}
		if (!isolate_lru_page(head)) {
			list_add_tail(&head->lru, &cma_page_list);
			mod_node_page_state(page_pgdat(head),
					    (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(head)), 1);
		}
	}
	if (list_empty(&cma_page_list))
		return nr_pinned;
	for (long i = 0; i < nr_pinned; i++)
		put_page(pages[i]);
	if (migrate_pages(&cma_page_list, new_non_cma_page, nullptr, 0, MIGRATE_SYNC, MR_CONTIG_RANGE)) {
		migrate_allow = false;
		if (!list_empty(&cma_page_list))
			putback_movable_pages(&cma_page_list);
	}
	nr_pinned = gup_locked(tsk, mm, start, nr_pages, pages, vmas, nullptr, gup_flags);
	if (nr_pinned > 0 && migrate_allow) {
		drain_allow = true;
		goto check_again;
	}
	return nr_pinned;
}

long gup_longterm_locked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			 unsigned long nr_pages, struct page **pages, struct vm_area_struct **vmas,
			 unsigned int gup_flags)
{
	struct vm_area_struct **vmas_tmp = vmas;
	if (!pages)
		return -EINVAL;
	if (!vmas_tmp) {
		vmas_tmp = (struct vm_area_struct **)kcalloc(nr_pages, sizeof(struct vm_area_struct *), GFP_KERNEL);
		if (!vmas_tmp)
			return -ENOMEM;
	}
	// The pinned pages must not come from contiguous memory in the first place.
	auto saved = current->flags & PF_MEMALLOC_NOCMA;
	current->flags |= PF_MEMALLOC_NOCMA;
	long rc = gup_locked(tsk, mm, start, nr_pages, pages, vmas_tmp, nullptr, gup_flags);
	current->flags = (current->flags & ~PF_MEMALLOC_NOCMA) | saved;
	if (rc > 0)
		rc = check_and_migrate_cma_pages(tsk, mm, start, nr_pages, pages, vmas_tmp, gup_flags, rc);
	if (vmas_tmp != vmas)
		kfree(vmas_tmp);
	return rc;
}

} // namespace

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		    struct vm_area_struct **vmas)
{
	if (gup_flags & FOLL_LONGTERM)
		return gup_longterm_locked(current, current->mm, start, nr_pages, pages, vmas, gup_flags | FOLL_TOUCH);
	return gup_locked(current, current->mm, start, nr_pages, pages, vmas, nullptr, gup_flags | FOLL_TOUCH);
}

long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			   unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
			   struct vm_area_struct **vmas, int *locked)
{
	if (WARN_ON_ONCE(gup_flags & FOLL_LONGTERM))
		return -EINVAL;
	return gup_locked(tsk, mm, start, nr_pages, pages, vmas, locked, gup_flags | FOLL_TOUCH | FOLL_REMOTE);
}

long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked)
{
	if (WARN_ON_ONCE(gup_flags & FOLL_LONGTERM))
		return -EINVAL;
	return gup_locked(current, current->mm, start, nr_pages, pages, nullptr, locked, gup_flags | FOLL_TOUCH);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags)
{
	if (WARN_ON_ONCE(gup_flags & FOLL_LONGTERM))
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	int locked = 1;
	down_read(&mm->mmap_sem);
	long ret = gup_locked(current, mm, start, nr_pages, pages, nullptr, &locked, gup_flags | FOLL_TOUCH);
	if (locked)
		up_read(&mm->mmap_sem);
	return ret;
}

int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
		     unsigned int fault_flags, bool *unlocked)
{
	address = untagged_addr(address);
	if (unlocked)
		fault_flags |= FAULT_FLAG_ALLOW_RETRY;
	for (;;) {
		struct vm_area_struct *vma = find_extend_vma(mm, address);
		if (!vma || address < vma->vm_start)
			return -EFAULT;
		unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
		if (!(vma->vm_flags & need))
			return -EFAULT;
		vm_fault_t ret = handle_mm_fault(vma, address, fault_flags);
		if (ret & VM_FAULT_ERROR)
			return (ret & VM_FAULT_OOM) ? -ENOMEM : -EFAULT;
		if (ret & VM_FAULT_RETRY) {
			down_read(&mm->mmap_sem);
			if (!(fault_flags & FAULT_FLAG_TRIED)) {
				*unlocked = true;
				fault_flags &= ~FAULT_FLAG_ALLOW_RETRY;
				fault_flags |= FAULT_FLAG_TRIED;
				continue;
			}
		}
		if (tsk) {
			if (ret & VM_FAULT_MAJOR)
				tsk->maj_flt++;
			else
				tsk->min_flt++;
		}
		return 0;
	}
}

long vma_populate_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking)
{
	unsigned int gup_flags = FOLL_TOUCH | FOLL_POPULATE | FOLL_MLOCK;
	if (vma->vm_flags & VM_LOCKONFAULT)
		gup_flags &= ~FOLL_POPULATE;
	// Private writable memory breaks its copy-on-write now; shared memory is not dirtied.
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
		gup_flags |= FOLL_WRITE;
	if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
		gup_flags |= FOLL_FORCE;
	return gup_walk(nullptr, vma->vm_mm, start, (end - start) >> PAGE_SHIFT, gup_flags, nullptr, nullptr,
			nonblocking);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len, nstart, nend;
	struct vm_area_struct *vma = nullptr;
	int locked = 0;
	long ret = 0;
	for (nstart = start; nstart < end; nstart = nend) {
		// The lock may have been dropped by a fault: look the area up again.
		if (!locked) {
			locked = 1;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, nstart);
		} else if (nstart >= vma->vm_end) {
			vma = vma->vm_next;
		}
		if (!vma || vma->vm_start >= end)
			break;
		nend = min(end, vma->vm_end);
		if (vma->vm_flags & (VM_IO | VM_PFNMAP))
			continue;
		if (nstart < vma->vm_start)
			nstart = vma->vm_start;
		ret = vma_populate_range(vma, nstart, nend, &locked);
		if (ret < 0) {
			if (ignore_errors) {
				ret = 0;
				continue;
			}
			break;
		}
		nend = nstart + ret * PAGE_SIZE;
		ret = 0;
	}
	if (locked)
		up_read(&mm->mmap_sem);
	return (int)ret;
}

struct page *get_dump_page(unsigned long addr)
{
	struct vm_area_struct *vma;
	struct page *page;
	if (gup_walk(current, current->mm, addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &page, &vma, nullptr) < 1)
		return nullptr;
	return page;
}

void put_user_pages(struct page **pages, unsigned long npages)
{
	for (unsigned long i = 0; i < npages; i++)
		put_page(pages[i]);
}

void put_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty)
{
	for (unsigned long i = 0; i < npages; i++) {
		struct page *page = compound_head(pages[i]);
		if (make_dirty && !test_bit(PG_dirty, &page->flags)) {
			lock_page(page);
			set_page_dirty(page);
			unlock_page(page);
		}
		put_page(page);
	}
}
