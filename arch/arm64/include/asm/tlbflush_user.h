/* TLB maintenance for user address spaces, composed from the port's invalidation
 * primitives (tlbi_user_begin, tlbi_user_va, tlbi_user_asid, tlbi_user_end), so that the
 * host port runs the same decisions over a model that records each operation. */
#ifndef ASM_TLBFLUSH_USER_H
#define ASM_TLBFLUSH_USER_H

#include <ombri/mm_struct.h>
#include <ombri/mm_types.h>

/* More strides than this in one range: dropping the whole ASID is cheaper. */
#define MAX_TLBI_OPS 512

static inline unsigned long mm_asid(const struct mm_struct *mm)
{
	return (unsigned long)((u64)atomic64_read(&mm->context.id) & 0xffff);
}

static inline void flush_tlb_mm(struct mm_struct *mm)
{
	tlbi_user_begin();
	tlbi_user_asid(mm_asid(mm));
	tlbi_user_end();
}

/* [start, end) of mm in steps of stride; last_level when no table entry changed, so cached
 * walks of the upper levels may stay. */
static inline void __flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
					unsigned long stride, bool last_level)
{
	start &= ~(stride - 1);
	end = (end + stride - 1) & ~(stride - 1);
	if (end <= start)
		return;
	if ((end - start) / stride >= MAX_TLBI_OPS) {
		flush_tlb_mm(mm);
		return;
	}
	unsigned long asid = mm_asid(mm);
	tlbi_user_begin();
	for (unsigned long a = start; a < end; a += stride)
		tlbi_user_va(asid, a, last_level);
	tlbi_user_end();
}

static inline void __flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				     unsigned long stride, bool last_level)
{
	__flush_tlb_mm_range(vma->vm_mm, start, end, stride, last_level);
}

static inline void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	__flush_tlb_range(vma, start, end, 4096, false);
}

static inline void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr)
{
	unsigned long asid = mm_asid(vma->vm_mm);
	tlbi_user_begin();
	tlbi_user_va(asid, addr & ~4095UL, true);
	tlbi_user_end();
}

#endif
