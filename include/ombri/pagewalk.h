/* Walking the page tables of a user address range with callbacks. */
#ifndef OMBRI_PAGEWALK_H
#define OMBRI_PAGEWALK_H

#include <ombri/mm.h>

struct mm_walk;

/* The callbacks of a walk; slots in this order. Entries are handed over as pointers into
 * the tables. pte_entry runs under its table's lock, so it must not sleep; the others run
 * under the caller's mmap_sem alone. A non-zero result ends the walk and is returned. */
struct mm_walk_ops {
	int (*pud_entry)(u64 *pud, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pmd_entry)(u64 *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_entry)(u64 *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*hugetlb_entry)(u64 *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			     struct mm_walk *walk);
	/* Positive: skip this area; negative: end the walk with that result. */
	int (*test_walk)(unsigned long addr, unsigned long next, struct mm_walk *walk);
};

struct mm_walk {
	const struct mm_walk_ops *ops;
	struct mm_struct *mm;
	struct vm_area_struct *vma;   /* NULL over a hole */
	void *private_;
};

__BEGIN_DECLS
/* The caller holds mm's mmap_sem. 0, -EINVAL for an empty range or no mm, or the first
 * non-zero callback result. */
int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct mm_walk_ops *ops,
		    void *private_);
int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_);
__END_DECLS

#endif
