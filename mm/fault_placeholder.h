/* PLACEHOLDER for the services of the page-fault work that the area code calls: the TLB
 * gather, zapping and freeing the page tables under areas, fork's table copy, population,
 * the reverse map's anon_vma links and the protection table, until that work lands (it
 * deletes this header and mm/fault_placeholder.cpp, and the area code includes its real
 * headers). Until then nothing maps a page under a user area: no fault path exists. */
#ifndef MM_FAULT_PLACEHOLDER_H
#define MM_FAULT_PLACEHOLDER_H

#include <ombri/mm.h>

struct mmu_gather {
	struct mm_struct *mm;
	unsigned long start, end;
	unsigned int fullmm : 1;
};

#define FIRST_USER_ADDRESS 0UL
#define USER_PGTABLES_CEILING 0UL

__BEGIN_DECLS
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end);
void free_vma_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
		       unsigned long ceiling);
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma);
long vma_populate_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *locked);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
int anon_vma_prepare(struct vm_area_struct *vma);
__END_DECLS

static inline void mm_populate(unsigned long addr, unsigned long len)
{
	(void)__mm_populate(addr, len, 1);
}

#endif
