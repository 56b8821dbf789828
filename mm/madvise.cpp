// Memory advice: a process says how it will use a range of its address space. Flag advice
// changes the areas (split or merged to cover exactly the range) under the mmap lock held
// for writing; page advice acts on the pages at once under the lock held for reading:
// read-ahead, dropping, lazy freeing, deactivating or reclaiming. process_madvise applies
// the reclaim advice to another process, for a memory manager that may already trace it.
#include <ombri/mm.h>
#include <ombri/bug.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/namei.h>
#include <ombri/page-flags.h>
#include <ombri/pagemap.h>
#include <ombri/pgtable.h>
#include <ombri/pid.h>
#include <ombri/ptrace.h>
#include <ombri/reclaim.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/shmem_fs.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/swap.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/tlb.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <asm/tlbflush.h>
#include <uapi/ombri/fadvise.h>
#include <uapi/ombri/falloc.h>
#include <uapi/ombri/wait.h>

namespace {

bool madvise_behavior_valid(int behavior)
{
	switch (behavior) {
	case MADV_NORMAL:
	case MADV_RANDOM:
	case MADV_SEQUENTIAL:
	case MADV_WILLNEED:
	case MADV_DONTNEED:
	case MADV_FREE:
	case MADV_REMOVE:
	case MADV_DONTFORK:
	case MADV_DOFORK:
	case MADV_DONTDUMP:
	case MADV_DODUMP:
	case MADV_WIPEONFORK:
	case MADV_KEEPONFORK:
	case MADV_COLD:
	case MADV_PAGEOUT:
		return true;
	default:
		return false;
	}
}

// Advice that only acts on pages runs beside faults, under the lock held for reading.
bool madvise_need_mmap_write(int behavior)
{
	switch (behavior) {
	case MADV_WILLNEED:
	case MADV_DONTNEED:
	case MADV_FREE:
	case MADV_REMOVE:
	case MADV_COLD:
	case MADV_PAGEOUT:
		return false;
	default:
		return true;
	}
}

// ---- flag advice ----

int madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end, int behavior)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long new_flags = vma->vm_flags;
	int error;

	switch (behavior) {
	case MADV_NORMAL:
		new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
		break;
	case MADV_SEQUENTIAL:
		new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case MADV_RANDOM:
		new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case MADV_DONTFORK:
		new_flags |= VM_DONTCOPY;
		break;
	case MADV_DOFORK:
		// An I/O mapping cannot be copied into a child.
		if (vma->vm_flags & VM_IO)
			return -EINVAL;
		new_flags &= ~VM_DONTCOPY;
		break;
	case MADV_WIPEONFORK:
		// Only private anonymous memory can be handed to a child empty.
		if (vma->vm_file || (vma->vm_flags & VM_SHARED))
			return -EINVAL;
		new_flags |= VM_WIPEONFORK;
		break;
	case MADV_KEEPONFORK:
		new_flags &= ~VM_WIPEONFORK;
		break;
	case MADV_DONTDUMP:
		new_flags |= VM_DONTDUMP;
		break;
	case MADV_DODUMP:
		if (new_flags & VM_SPECIAL)
			return -EINVAL;
		new_flags &= ~VM_DONTDUMP;
		break;
	}

	if (new_flags == vma->vm_flags) {
		*prev = vma;
		return 0;
	}
	pgoff_t pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	*prev = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff, nullptr, nullptr,
			  vma->vm_file ? nullptr : vma->anon_name);
	if (*prev) {
		vma = *prev;
	} else {
		*prev = vma;
		if (start != vma->vm_start) {
			if (mm->map_count >= sysctl_max_map_count)
				return -ENOMEM;
			error = __split_vma(mm, vma, start, 1);
			if (error)
				return error == -ENOMEM ? -EAGAIN : error;
		}
		if (end != vma->vm_end) {
			if (mm->map_count >= sysctl_max_map_count)
				return -ENOMEM;
			error = __split_vma(mm, vma, end, 0);
			if (error)
				return error == -ENOMEM ? -EAGAIN : error;
		}
	}
	// Speculative faults read the flags without the lock: they see the old or the new.
	vm_write_begin(vma);
	WRITE_ONCE(vma->vm_flags, new_flags);
	vm_write_end(vma);
	return 0;
}

// ---- page-table walks of the page advice ----

// Calls fn(pte pointer, address) for each entry of [addr, end) in tables that exist, each
// table under its lock; fn returns false to stop the walk before the next table.
template <typename Fn> void walk_ptes(struct vm_area_struct *vma, unsigned long addr, unsigned long end, Fn &&fn)
{
	struct mm_struct *mm = vma->vm_mm;
	while (addr < end) {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (!next || next > end)
			next = end;
		u64 *pud = pud_offset(pgd_offset(mm, addr), addr);
		u64 pudval = READ_ONCE(*pud);
		if (pud_none(pudval) || pud_bad(pudval)) {
			if (!pud_none(pudval))
				pud_clear_bad(pud);
			addr = next;
			continue;
		}
		u64 *pmd = pmd_offset(pud, addr);
		u64 pmdval = READ_ONCE(*pmd);
		if (pmd_none(pmdval) || pmd_bad(pmdval)) {
			if (!pmd_none(pmdval))
				pmd_clear_bad(pmd);
			addr = next;
			continue;
		}
		spinlock_t *ptl;
		u64 *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
		for (; addr < next; addr += PAGE_SIZE, pte++)
			fn(pte, addr);
		pte_unmap_unlock(pte, ptl);
		if (!fn.table_done())
			return;
		cond_resched();
	}
}

// The lazy-free walk: anonymous pages become clean and old, and are moved to where reclaim
// frees them without writing them out; a later write makes them dirty and keeps them. A
// page in swap has nothing worth keeping either: its slot goes and the entry with it.
struct lazyfree_walk {
	struct vm_area_struct *vma;
	struct mmu_gather *tlb;
	long *nr_swap;
	void operator()(u64 *ptep, unsigned long addr)
	{
		u64 pte = READ_ONCE(*ptep);
		if (pte_is_swap(pte)) {
			free_swap_and_cache(pte_to_swp_entry(pte));
			ptep_get_and_clear(vma->vm_mm, addr, ptep);
			(*nr_swap)++;
			return;
		}
		if (!pte_present(pte))
			return;
		struct page *page = vm_normal_page(vma, addr, pte);
		if (!page || !PageAnon(page))
			return;
		if (PageSwapCache(page) || PageDirty(page)) {
			// Only a page this mapping alone holds may lose its contents, and its swap
			// copy goes first.
			if (page_mapcount(page) != 1 || !trylock_page(page))
				return;
			if (PageSwapCache(page) && !try_to_free_swap(page)) {
				unlock_page(page);
				return;
			}
			ClearPageDirty(page);
			unlock_page(page);
		}
		if (pte_young(pte) || pte_dirty(pte)) {
			set_pte_at(vma->vm_mm, addr, ptep, pte_mkclean(pte_mkold(pte)));
			tlb_remove_pte_entry(tlb, addr);
		}
		mark_page_lazyfree(page);
	}
	bool table_done() { return true; }
};

int madvise_free_single_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!vma_is_anonymous(vma))
		return -EINVAL;
	start = max(vma->vm_start, start);
	if (start >= vma->vm_end)
		return -EINVAL;
	end = min(vma->vm_end, end);
	if (end <= vma->vm_start)
		return -EINVAL;
	lru_add_drain();
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	long nr_swap = 0;
	vm_write_begin(vma);
	walk_ptes(vma, start, end, lazyfree_walk{vma, &tlb, &nr_swap});
	vm_write_end(vma);
	if (nr_swap)
		add_mm_counter(mm, MM_SWAPENTS, -nr_swap);
	tlb_finish_mmu(&tlb, start, end);
	return 0;
}

// The cold and page-out walk: pages this mapping alone holds are aged; cold ones go to the
// inactive list, paged-out ones are collected and reclaimed after each table.
struct cold_walk {
	struct vm_area_struct *vma;
	struct mmu_gather *tlb;
	struct task_struct *target;
	bool pageout;
	struct list_head *page_list;
	bool stopped = false;

	void operator()(u64 *ptep, unsigned long addr)
	{
		u64 pte = READ_ONCE(*ptep);
		if (!pte_present(pte))
			return;
		struct page *page = vm_normal_page(vma, addr, pte);
		if (!page || !PageLRU(page) || page_mapcount(page) != 1)
			return;
		if (pte_young(pte)) {
			set_pte_at(vma->vm_mm, addr, ptep, pte_mkold(pte));
			tlb_remove_pte_entry(tlb, addr);
		}
		ClearPageReferenced(page);
		if (!pageout) {
			deactivate_page(page);
			return;
		}
		if (isolate_lru_page(page))
			return;
		if (PageUnevictable(page))
			putback_lru_page(page);
		else
			list_add(&page->lru, page_list);
	}
	bool table_done()
	{
		if (pageout && !list_empty(page_list))
			reclaim_pages(page_list);
		// A dying caller or target has no use for the rest.
		if (fatal_signal_pending(current) || (target && fatal_signal_pending(target))) {
			stopped = true;
			return false;
		}
		return true;
	}
};

// Paging out another's file pages needs a right to the file.
bool can_do_pageout(struct vm_area_struct *vma)
{
	if (vma_is_anonymous(vma))
		return true;
	if (!vma->vm_file)
		return false;
	struct inode *inode = file_inode(vma->vm_file);
	return inode_owner_or_capable(inode) || inode_permission(inode, MAY_WRITE) == 0;
}

int madvise_cold_or_pageout(struct task_struct *task, struct vm_area_struct *vma, unsigned long start,
			    unsigned long end, bool pageout)
{
	struct mm_struct *mm = vma->vm_mm;
	if (pageout && !can_do_pageout(vma))
		return 0;
	LIST_HEAD(page_list);
	lru_add_drain();
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, start, end);
	vm_write_begin(vma);
	walk_ptes(vma, start, end, cold_walk{vma, &tlb, task, pageout, &page_list});
	vm_write_end(vma);
	tlb_finish_mmu(&tlb, start, end);
	return 0;
}

// ---- advice that goes to the file ----

loff_t vma_file_offset(struct vm_area_struct *vma, unsigned long start)
{
	return (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
}

// The swap-in walk: the swap entries of each table are gathered under its lock and read
// into the swap cache once it is down, since reading allocates and may sleep.
struct swapin_walk {
	swp_entry_t *entries;
	unsigned int nr = 0;
	void operator()(u64 *ptep, unsigned long addr)
	{
		(void)addr;
		u64 pte = READ_ONCE(*ptep);
		if (pte_is_swap(pte))
			entries[nr++] = pte_to_swp_entry(pte);
	}
	bool table_done()
	{
		for (unsigned int i = 0; i < nr; i++) {
			struct page *page = read_swap_cache_async(entries[i], GFP_HIGHUSER_MOVABLE, nullptr, 0, false);
			if (page)
				put_page(page);
		}
		nr = 0;
		return true;
	}
};

void force_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	auto *entries = (swp_entry_t *)kmalloc(PTRS_PER_TABLE * sizeof(swp_entry_t), GFP_KERNEL);
	if (!entries)
		return;
	walk_ptes(vma, start, end, swapin_walk{entries});
	kfree(entries);
}

// The pages of a tmpfs range that are out in swap start their way back into the swap
// cache; the file takes them when they are used.
void force_shm_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				struct address_space *mapping)
{
	pgoff_t index = (pgoff_t)((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	pgoff_t last = (pgoff_t)((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	for (; index < last; index++) {
		void *entry = xa_load(&mapping->i_pages, index);
		if (!xa_is_value(entry))
			continue;
		struct page *page =
			read_swap_cache_async(radix_to_swp_entry(entry), GFP_HIGHUSER_MOVABLE, nullptr, 0, false);
		if (page)
			put_page(page);
		cond_resched();
	}
}

long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		      unsigned long end)
{
	struct file *file = vma->vm_file;
	*prev = vma;
	// Anonymous memory and tmpfs files have nothing to read but what went to swap.
	if (!file) {
		force_swapin_readahead(vma, start, end);
		lru_add_drain();
		return 0;
	}
	if (shmem_mapping(file->f_mapping)) {
		force_shm_swapin_readahead(vma, start, end, file->f_mapping);
		lru_add_drain();
		return 0;
	}
	// The file system may sleep long in read-ahead: do it without the lock, the file
	// pinned. The caller finds the next area by address.
	*prev = nullptr;
	atomic_long_inc(&file->f_count);
	struct mm_struct *mm = vma->vm_mm;
	loff_t offset = vma_file_offset(vma, start);
	up_read(&mm->mmap_sem);
	vfs_fadvise(file, offset, (loff_t)(end - start), POSIX_FADV_WILLNEED);
	fput(file);
	down_read(&mm->mmap_sem);
	return 0;
}

long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		    unsigned long end)
{
	*prev = nullptr;
	if (vma->vm_flags & VM_LOCKED)
		return -EINVAL;
	struct file *f = vma->vm_file;
	if (!f || !f->f_mapping || !f->f_mapping->host)
		return -EINVAL;
	if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
		return -EACCES;
	loff_t offset = vma_file_offset(vma, start);
	atomic_long_inc(&f->f_count);
	struct mm_struct *mm = vma->vm_mm;
	up_read(&mm->mmap_sem);
	int error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (loff_t)(end - start));
	fput(f);
	down_read(&mm->mmap_sem);
	return error;
}

long madvise_vma(struct task_struct *task, struct vm_area_struct *vma, struct vm_area_struct **prev,
		 unsigned long start, unsigned long end, int behavior)
{
	switch (behavior) {
	case MADV_REMOVE:
		return madvise_remove(vma, prev, start, end);
	case MADV_WILLNEED:
		return madvise_willneed(vma, prev, start, end);
	case MADV_DONTNEED:
	case MADV_FREE:
	case MADV_COLD:
	case MADV_PAGEOUT:
		if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
			return -EINVAL;
		*prev = vma;
		if (behavior == MADV_DONTNEED) {
			zap_page_range(vma, start, end - start);
			return 0;
		}
		if (behavior == MADV_FREE)
			return madvise_free_single_vma(vma, start, end);
		return madvise_cold_or_pageout(task, vma, start, end, behavior == MADV_PAGEOUT);
	default:
		return madvise_behavior(vma, prev, start, end, behavior);
	}
}

} // namespace

int do_madvise(struct task_struct *task, struct mm_struct *mm, unsigned long start, size_t len_in, int behavior)
{
	if (!madvise_behavior_valid(behavior))
		return -EINVAL;
	start = untagged_addr(start);
	if (offset_in_page(start))
		return -EINVAL;
	size_t len = PAGE_ALIGN(len_in);
	// A length that rounds up to nothing wrapped.
	if (len_in && !len)
		return -EINVAL;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;

	bool write = madvise_need_mmap_write(behavior);
	if (write) {
		if (down_write_killable(&mm->mmap_sem))
			return -EINTR;
		// A core dump in progress reads the areas as they are.
		if (READ_ONCE(mm->core_state)) {
			up_write(&mm->mmap_sem);
			return -EINTR;
		}
	} else {
		down_read(&mm->mmap_sem);
	}

	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (vma && start > vma->vm_start)
		prev = vma;
	int unmapped_error = 0;
	long error;
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out;
		// A hole before the area: advise what is mapped, and say so at the end.
		if (start < vma->vm_start) {
			unmapped_error = -ENOMEM;
			start = vma->vm_start;
			if (start >= end)
				goto out;
		}
		{
			unsigned long tmp = min(vma->vm_end, end);
			error = madvise_vma(task, vma, &prev, start, tmp, behavior);
			if (error)
				goto out;
			start = tmp;
		}
		if (prev && start < prev->vm_end)
			start = prev->vm_end;
		error = unmapped_error;
		if (start >= end)
			goto out;
		if (prev)
			vma = prev->vm_next;
		else
			vma = find_vma(mm, start);
	}
out:
	if (write)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return (int)error;
}

SYSCALL_DEFINE3(madvise, unsigned long, start, size_t, len_in, int, behavior)
{
	return do_madvise(current, current->mm, start, len_in, behavior);
}

COMPAT_SYSCALL_DEFINE3(madvise, unsigned long, start, size_t, len_in, int, behavior)
{
	return do_madvise(current, current->mm, start, len_in, behavior);
}

namespace {

bool process_madvise_behavior_valid(int behavior) { return behavior == MADV_COLD || behavior == MADV_PAGEOUT; }

// The pid the caller named, with a reference.
struct pid *process_madvise_pid(int which, int upid)
{
	switch (which) {
	case P_PID:
		if (upid <= 0)
			return (struct pid *)ERR_PTR(-EINVAL);
		{
			struct pid *pid = find_get_pid(upid);
			return pid ? pid : (struct pid *)ERR_PTR(-ESRCH);
		}
	case P_PIDFD:
		if (upid < 0)
			return (struct pid *)ERR_PTR(-EINVAL);
		return pidfd_get_pid((unsigned int)upid);
	default:
		return (struct pid *)ERR_PTR(-EINVAL);
	}
}

} // namespace

namespace {

long do_process_madvise(int which, pid_t upid, const void __user *vec, size_t vlen, int behavior,
			unsigned long flags, bool compat)
{
	if (flags)
		return -EINVAL;
	struct pid *pid = process_madvise_pid(which, upid);
	if (IS_ERR(pid))
		return PTR_ERR(pid);
	long ret;
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	struct mm_struct *mm;
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	if (!task) {
		ret = -ESRCH;
		goto put_pid;
	}
	if (!process_madvise_behavior_valid(behavior)) {
		ret = -EINVAL;
		goto release_task;
	}
	// Advising another's memory needs the right to trace it, which already means control
	// over the target.
	mm = mm_access(task, PTRACE_MODE_ATTACH_FSCREDS);
	if (IS_ERR_OR_NULL(mm)) {
		ret = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
		goto release_task;
	}
	if (compat)
		ret = compat_import_iovec(READ, (const struct compat_iovec __user *)vec, (unsigned)vlen, UIO_FASTIOV,
					  &iov, &iter);
	else
		ret = import_iovec(READ, (const struct iovec __user *)vec, (unsigned)vlen, UIO_FASTIOV, &iov, &iter);
	if (ret >= 0) {
		size_t total = 0;
		ret = 0;
		for (unsigned long i = 0; i < iter.nr_segs; i++) {
			const struct iovec *seg = &iter.iov[i];
			int error = do_madvise(task, mm, (unsigned long)seg->iov_base, seg->iov_len, behavior);
			if (error) {
				ret = error;
				break;
			}
			total += seg->iov_len;
		}
		// Segments already advised are reported; an error only when none was.
		if (total)
			ret = (long)total;
		kfree(iov);
	}
	mmput(mm);
release_task:
	put_task_struct(task);
put_pid:
	put_pid(pid);
	return ret;
}

} // namespace

SYSCALL_DEFINE6(process_madvise, int, which, pid_t, upid, const struct iovec __user *, vec, size_t, vlen, int,
		behavior, unsigned long, flags)
{
	return do_process_madvise(which, upid, vec, vlen, behavior, flags, false);
}

COMPAT_SYSCALL_DEFINE6(process_madvise, int, which, pid_t, upid, const struct compat_iovec __user *, vec,
		       unsigned int, vlen, int, behavior, unsigned int, flags)
{
	return do_process_madvise(which, upid, vec, vlen, behavior, flags, true);
}
