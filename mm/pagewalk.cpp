// Walking the page tables under a user address range: areas by address, holes between
// them, and each level of the tables with the caller's callbacks. Corrupt upper entries are
// reported, cleared and walked as holes, never followed.
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/pagewalk.h>
#include <ombri/pgtable.h>
#include <ombri/spinlock.h>

namespace {

int walk_hole(unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	return walk->ops->pte_hole ? walk->ops->pte_hole(addr, next, walk) : 0;
}

int walk_pte_range(u64 *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	spinlock_t *ptl;
	u64 *start_pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	u64 *pte = start_pte;
	int err = 0;
	// The range may end inside a page: that page is still offered.
	for (; addr < end; pte++, addr += PAGE_SIZE)
		if ((err = walk->ops->pte_entry(pte, addr, addr + PAGE_SIZE, walk)))
			break;
	pte_unmap_unlock(start_pte, ptl);
	return err;
}

// One upper level over [addr, end) in steps of size: an empty entry is a hole, a corrupt
// one is reported, cleared and then a hole; a table goes to the level's own callback, then,
// unless that ended the walk, to descend for the level below.
template <typename Descend>
int walk_upper(u64 *entry, unsigned long addr, unsigned long end, unsigned long size, void (*clear_bad)(u64 *),
	       int (*entry_cb)(u64 *, unsigned long, unsigned long, struct mm_walk *), struct mm_walk *walk,
	       Descend descend)
{
	int err = 0;
	do {
		unsigned long next = pgtable_addr_end(addr, end, size);
		u64 v = READ_ONCE(*entry);
		if (!pmd_none(v) && pmd_bad(v)) {
			clear_bad(entry);
			v = 0;
		}
		if (pmd_none(v)) {
			err = walk_hole(addr, next, walk);
		} else {
			if (entry_cb)
				err = entry_cb(entry, addr, next, walk);
			if (!err)
				err = descend(entry, addr, next);
		}
		if (err)
			return err;
		entry++;
		addr = next;
	} while (addr != end);
	return 0;
}

int walk_pmd_range(u64 *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	return walk_upper(pmd_offset(pud, addr), addr, end, PMD_SIZE, pmd_clear_bad, walk->ops->pmd_entry, walk,
			  [walk](u64 *pmd, unsigned long at, unsigned long next) {
				  return walk->ops->pte_entry ? walk_pte_range(pmd, at, next, walk) : 0;
			  });
}

// The top level is also the pud level of the folded three-level layout.
int walk_pgd_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	return walk_upper(pgd_offset(walk->mm, addr), addr, end, PGDIR_SIZE, pud_clear_bad, walk->ops->pud_entry,
			  walk, [walk](u64 *pud, unsigned long at, unsigned long next) {
				  const struct mm_walk_ops *ops = walk->ops;
				  return ops->pmd_entry || ops->pte_entry ? walk_pmd_range(pud, at, next, walk) : 0;
			  });
}

// Positive: leave the area out; negative: end the walk.
int walk_page_test(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	if (walk->ops->test_walk)
		return walk->ops->test_walk(start, end, walk);
	// Raw frames have no page descriptors a callback could use: the range counts as a
	// hole.
	if (walk->vma->vm_flags & VM_PFNMAP) {
		int err = walk_hole(start, end, walk);
		return err ? err : 1;
	}
	return 0;
}

int walk_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	if (!walk->vma)
		return walk_hole(start, end, walk);
	// This build has no huge pages: every area, VM_HUGETLB or not, is walked by its tables.
	if (walk->ops->pmd_entry || walk->ops->pte_entry || walk->ops->pud_entry)
		return walk_pgd_range(start, end, walk);
	return 0;
}

} // namespace

int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct mm_walk_ops *ops,
		    void *private_)
{
	if (start >= end || !mm)
		return -EINVAL;
	struct mm_walk walk = {ops, mm, nullptr, private_};
	struct vm_area_struct *vma = find_vma(mm, start);
	int err = 0;
	do {
		unsigned long next;
		if (!vma) {
			walk.vma = nullptr;
			next = end;
		} else if (start < vma->vm_start) {
			walk.vma = nullptr;
			next = min(end, vma->vm_start);
		} else {
			walk.vma = vma;
			next = min(end, vma->vm_end);
			vma = vma->vm_next;
			err = walk_page_test(start, next, &walk);
			if (err > 0) {
				err = 0;
				start = next;
				continue;
			}
			if (err < 0)
				break;
		}
		if ((err = walk_range(start, next, &walk)))
			break;
		start = next;
	} while (start < end);
	return err;
}

int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_)
{
	if (!vma->vm_mm)
		return -EINVAL;
	struct mm_walk walk = {ops, vma->vm_mm, vma, private_};
	int err = walk_page_test(vma->vm_start, vma->vm_end, &walk);
	if (err > 0)
		return 0;
	if (err < 0)
		return err;
	return walk_range(vma->vm_start, vma->vm_end, &walk);
}
