// PLACEHOLDER for the services of the page-fault work that the area code calls (with the
// page-table halves of mprotect and mremap, which need its entry helpers), until that
// work lands (it deletes this file and mm/fault_placeholder.h). No fault path exists yet,
// so no page and no page table is ever made under a user area and no area gets an
// anon_vma: there is nothing to zap, free, copy or link, and population has nothing it
// could fault in. Each entry checks that this still holds.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include "fault_placeholder.h"
#include "mmap_internal.h"

// No entry is made from it before the fault work brings the architecture's table.
const pgprot_t protection_map[16] = {};

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end)
{
	tlb->mm = mm;
	tlb->start = start;
	tlb->end = end;
	tlb->fullmm = start == 0 && end == ~0UL;
	atomic_inc(&mm->tlb_flush_pending);
}

void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long, unsigned long)
{
	atomic_dec(&tlb->mm->tlb_flush_pending);
}

void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *, unsigned long, unsigned long)
{
	WARN_ON_ONCE(get_mm_rss(tlb->mm));
}

void free_vma_pgtables(struct mmu_gather *, struct vm_area_struct *vma, unsigned long, unsigned long)
{
	for (; vma; vma = vma->vm_next) {
		vm_write_begin(vma);
		unlink_anon_vmas(vma);
		vm_write_end(vma);
		unlink_file_vma(vma);
	}
}

int copy_page_range(struct mm_struct *, struct mm_struct *, struct vm_area_struct *vma)
{
	WARN_ON_ONCE(vma->anon_vma);
	return 0;
}

long vma_populate_range(struct vm_area_struct *, unsigned long, unsigned long, int *)
{
	return 0;
}

// The walk over the areas and the access check of pinning stand; an accessible area has
// nothing that could be faulted in.
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len;
	int ret = 0;
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end; vma = vma->vm_next) {
		if (vma->vm_flags & (VM_IO | VM_PFNMAP))
			continue;
		if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
			ret = -EFAULT;
			if (!ignore_errors)
				break;
			ret = 0;
		}
	}
	up_read(&mm->mmap_sem);
	return ret;
}

int anon_vma_clone(struct vm_area_struct *, struct vm_area_struct *src)
{
	return WARN_ON_ONCE(src->anon_vma) ? -ENOMEM : 0;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	vma->anon_vma = nullptr;
	return WARN_ON_ONCE(pvma->anon_vma) ? -ENOMEM : 0;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	WARN_ON_ONCE(!list_empty(&vma->anon_vma_chain));
}

// The anon_vma an area's pages are found through is made for its first anonymous page,
// and no page is faulted in yet.
int anon_vma_prepare(struct vm_area_struct *)
{
	return 0;
}

unsigned long change_protection(struct vm_area_struct *, unsigned long start, unsigned long end, pgprot_t, int,
				int)
{
	BUG_ON(start >= end);
	return 0;
}

// Nothing to move: the whole range is handled.
unsigned long move_page_tables(struct vm_area_struct *, unsigned long, struct vm_area_struct *, unsigned long,
			       unsigned long len, bool)
{
	return len;
}
