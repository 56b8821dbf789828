// Locking memory: the mlock family of calls and the lock state of areas.
#include <ombri/mm.h>
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/mman.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/resource.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/tlb.h>
#include <ombri/reclaim.h>
#include <ombri/vmstat.h>
#include <ombri/err.h>
#include <ombri/pagemap.h>
#include <ombri/swap.h>
#include "memory_internal.h"
#include "mmap_internal.h"

bool can_do_mlock(void)
{
	return rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK);
}

void munlock_range_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	vm_write_begin(vma);
	WRITE_ONCE(vma->vm_flags, vma->vm_flags & VM_LOCKED_CLEAR_MASK);
	vm_write_end(vma);
	// Pages still queued for the LRU could not be isolated from it.
	lru_add_drain();
	// Page by page: the rmap walk that asks whether another locked area maps a page
	// sleeps, so it cannot run under a table's lock. A locked area is populated, so few of
	// these lookups find nothing.
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		struct page *page = follow_page(vma, addr, FOLL_GET | FOLL_DUMP);
		if (!page || IS_ERR(page))
			continue;
		if (PageMlocked(page)) {
			lock_page(page);
			munlock_vma_page(page);
			unlock_page(page);
		}
		put_page(page);
		cond_resched();
	}
}

void mlock_vma_page(struct page *page)
{
	if (TestSetPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
	count_vm_event(UNEVICTABLE_PGMLOCKED);
	// Off its list and back through the add move, which files it as unevictable.
	if (!isolate_lru_page(page))
		putback_lru_page(page);
}

void munlock_vma_page(struct page *page)
{
	if (!TestClearPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
	if (isolate_lru_page(page)) {
		count_vm_event(UNEVICTABLE_PGSTRANDED);
		return;
	}
	// Another locked area that maps the page marks it again (and counts it).
	if (page_mapcount(page) > 1)
		try_to_munlock(page);
	if (!PageMlocked(page))
		count_vm_event(UNEVICTABLE_PGMUNLOCKED);
	putback_lru_page(page);
}

void page_mlock_drop(struct page *page)
{
	if (!TestClearPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
	count_vm_event(UNEVICTABLE_PGCLEARED);
	// Off the unevictable list and back through the add move, which files it by its flags.
	if (!isolate_lru_page(page))
		putback_lru_page(page);
	else if (PageUnevictable(page))
		count_vm_event(UNEVICTABLE_PGSTRANDED);
}

namespace {

constexpr unsigned long kLockBits = VM_LOCKED | VM_LOCKONFAULT;

int mlock_update_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	// Special areas never count as locked.
	if (newflags == vma->vm_flags || (vma->vm_flags & VM_SPECIAL)) {
		*prev = vma;
		return 0;
	}
	// The count follows the range's own state: a merge may join it to a neighbour that
	// already has the new one.
	bool was_locked = vma->vm_flags & VM_LOCKED;
	pgoff_t pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	*prev = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff, nullptr, nullptr,
			  vma->vm_file ? nullptr : vma->anon_name);
	if (*prev) {
		vma = *prev;
	} else {
		if (start != vma->vm_start) {
			int ret = split_vma(mm, vma, start, 1);
			if (ret)
				return ret;
		}
		if (end != vma->vm_end) {
			int ret = split_vma(mm, vma, end, 0);
			if (ret)
				return ret;
		}
		*prev = vma;
	}
	unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
	if (newflags & VM_LOCKED) {
		if (!was_locked)
			mm->locked_vm += nr_pages;
	} else {
		if (was_locked)
			mm->locked_vm -= nr_pages;
		munlock_range_pages(vma, start, end);
	}
	vm_write_begin(vma);
	WRITE_ONCE(vma->vm_flags, newflags);
	vm_write_end(vma);
	return 0;
}

int mlock_update_range(unsigned long start, size_t len, unsigned long flags)
{
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	struct vm_area_struct *vma = find_vma(current->mm, start);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	struct vm_area_struct *prev = vma->vm_prev;
	if (start > vma->vm_start)
		prev = vma;
	for (unsigned long nstart = start;;) {
		unsigned long newflags = (vma->vm_flags & ~kLockBits) | flags;
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		int error = mlock_update_vma(vma, &prev, nstart, tmp, newflags);
		if (error)
			return error;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			return 0;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart)
			return -ENOMEM;
	}
}

// Pages of [start, start + len) already in locked areas: locking them again costs nothing.
unsigned long count_locked_pages(struct mm_struct *mm, unsigned long start, size_t len)
{
	unsigned long end = start + len, count = 0;
	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end; vma = vma->vm_next) {
		if (!(vma->vm_flags & VM_LOCKED))
			continue;
		unsigned long s = vma->vm_start > start ? vma->vm_start : start;
		unsigned long e = vma->vm_end < end ? vma->vm_end : end;
		count += e - s;
	}
	return count >> PAGE_SHIFT;
}

// Length rounded to pages from start's page.
void page_range(unsigned long *start, size_t *len)
{
	*start = untagged_addr(*start);
	*len = PAGE_ALIGN(*len + offset_in_page(*start));
	*start &= PAGE_MASK;
}

int mlock_common(unsigned long start, size_t len, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	if (!can_do_mlock())
		return -EPERM;
	page_range(&start, &len);
	unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
	if (locked > lock_limit && !capable(CAP_IPC_LOCK))
		locked -= count_locked_pages(mm, start, len);
	int error = -ENOMEM;
	if (locked <= lock_limit || capable(CAP_IPC_LOCK))
		error = mlock_update_range(start, len, flags);
	up_write(&mm->mmap_sem);
	if (error)
		return error;
	error = __mm_populate(start, len, 0);
	if (error == -ENOMEM)
		return -EAGAIN;
	if (error == -EFAULT)
		return -ENOMEM;
	return error;
}

int mlockall_update(int flags)
{
	struct mm_struct *mm = current->mm;
	mm->def_flags &= ~kLockBits;
	unsigned long to_add = 0;
	if (flags & MCL_FUTURE) {
		mm->def_flags |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			mm->def_flags |= VM_LOCKONFAULT;
		if (!(flags & MCL_CURRENT))
			return 0;
	}
	if (flags & MCL_CURRENT) {
		to_add |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			to_add |= VM_LOCKONFAULT;
	}
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
		unsigned long newflags = (vma->vm_flags & ~kLockBits) | to_add;
		// Errors leave the rest as they were: mlockall does its best.
		mlock_update_vma(vma, &prev, vma->vm_start, vma->vm_end, newflags);
	}
	return 0;
}

} // namespace

int do_mlock(unsigned long start, size_t len, unsigned long flags)
{
	return mlock_common(start, len, flags);
}

int do_munlock(unsigned long start, size_t len)
{
	struct mm_struct *mm = current->mm;
	page_range(&start, &len);
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = mlock_update_range(start, len, 0);
	up_write(&mm->mmap_sem);
	return ret;
}

int do_mlockall(int flags)
{
	struct mm_struct *mm = current->mm;
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = -ENOMEM;
	if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
		ret = mlockall_update(flags);
	up_write(&mm->mmap_sem);
	if (!ret && (flags & MCL_CURRENT))
		__mm_populate(0, mm_task_size(mm), 1);
	return ret;
}

int do_munlockall(void)
{
	struct mm_struct *mm = current->mm;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = mlockall_update(0);
	up_write(&mm->mmap_sem);
	return ret;
}

SYSCALL_DEFINE2(mlock, unsigned long, start, size_t, len)
{
	return do_mlock(start, len, VM_LOCKED);
}

SYSCALL_DEFINE3(mlock2, unsigned long, start, size_t, len, int, flags)
{
	if (flags & ~MLOCK_ONFAULT)
		return -EINVAL;
	return do_mlock(start, len, VM_LOCKED | ((flags & MLOCK_ONFAULT) ? VM_LOCKONFAULT : 0));
}

SYSCALL_DEFINE2(munlock, unsigned long, start, size_t, len)
{
	return do_munlock(start, len);
}

SYSCALL_DEFINE1(mlockall, int, flags)
{
	return do_mlockall(flags);
}

SYSCALL_DEFINE0(munlockall)
{
	return do_munlockall();
}
