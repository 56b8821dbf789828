// mincore: which pages of a range are resident, read from the address space's tables.
#include <ombri/swap.h>
#include <ombri/mm.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/sched.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include "mmap_internal.h"

namespace {

// One byte per page of [addr, end) within vma: 1 for a present entry, a page being
// migrated, or a swapped page still in the swap cache. An empty entry of an anonymous area
// is not resident; file areas are not made yet.
void mincore_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
	struct mm_struct *mm = vma->vm_mm;
	spin_lock(&mm->page_table_lock);
	for (; addr < end; addr += PAGE_SIZE, vec++) {
		*vec = 0;
		u64 pgd = READ_ONCE(mm->pgd[pgd_index(addr)]);
		if (!pgtable_entry_is_table(pgd))
			continue;
		u64 pmd = READ_ONCE(pgtable_entry_table(pgd)[pmd_index(addr)]);
		if (pgtable_entry_is_block(pmd)) {
			*vec = 1;
			continue;
		}
		if (!pgtable_entry_is_table(pmd))
			continue;
		u64 pte = READ_ONCE(pgtable_entry_table(pmd)[pte_index(addr)]);
		if (pte & PTE_VALID)
			*vec = 1;
		else if (pte_is_migration(pte))
			*vec = 1; // the page is in memory, on its way to another frame
		else if (pte_is_swap(pte))
			*vec = swap_entry_cached(pte_to_swp_entry(pte)); // resident while the swap cache holds it
	}
	spin_unlock(&mm->page_table_lock);
}

// One chunk of at most a page of results: the pages done, or an error.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct vm_area_struct *vma = find_vma(current->mm, addr);
	if (!vma || addr < vma->vm_start)
		return -ENOMEM;
	unsigned long end = vma->vm_end;
	if (end - addr > pages << PAGE_SHIFT)
		end = addr + (pages << PAGE_SHIFT);
	mincore_range(vma, addr, end, vec);
	return (long)((end - addr) >> PAGE_SHIFT);
}

} // namespace

long do_mincore_range(unsigned long start, size_t len, unsigned char *vec)
{
	struct mm_struct *mm = current->mm;
	start = untagged_addr(start);
	if (offset_in_page(start))
		return -EINVAL;
	if (!access_ok((void *)start, len))
		return -ENOMEM;
	unsigned long pages = (len >> PAGE_SHIFT) + (offset_in_page(len) != 0);
	if (!access_ok(vec, pages))
		return -EFAULT;
	unsigned char *tmp = (unsigned char *)__get_free_page(GFP_USER);
	if (!tmp)
		return -EAGAIN;
	long retval = 0;
	while (pages) {
		down_read(&mm->mmap_sem);
		retval = do_mincore(start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
		up_read(&mm->mmap_sem);
		if (retval <= 0)
			break;
		if (copy_to_user(vec, tmp, (unsigned long)retval)) {
			retval = -EFAULT;
			break;
		}
		pages -= (unsigned long)retval;
		vec += retval;
		start += (unsigned long)retval << PAGE_SHIFT;
		retval = 0;
	}
	free_page((unsigned long)tmp);
	return retval;
}

SYSCALL_DEFINE3(mincore, unsigned long, start, size_t, len, unsigned char *, vec)
{
	return do_mincore_range(start, len, vec);
}
