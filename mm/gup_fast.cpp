// Pinning user pages, the fast path: the current address space's tables are walked with
// interrupts off and no lock, so a page table cannot be freed under the walk (freeing waits
// for every CPU to have had interrupts on). A reference is taken only on a page whose count
// is not zero, and dropped again if its entry changed meanwhile. What the walk cannot get is
// left to the slow path.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/page-flags.h>
#include <ombri/pgtable.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/swap.h>
#include <ombri/uaccess.h>

namespace {

// Pins the pages of one table's entries in [addr, end); false at the first it cannot.
bool gup_pte_range(u64 *pmd, unsigned long addr, unsigned long end, bool write, struct page **pages, int *nr)
{
	u64 *ptep = pte_offset_map(pmd, addr);
	do {
		u64 pte = READ_ONCE(*ptep);
		// Only a valid user entry, writable for a write; device and raw frames need the
		// slow path's care.
		if (!pte_valid(pte) || !pte_user(pte) || pte_special(pte) || pte_devmap(pte))
			return false;
		if (write && !pte_write(pte))
			return false;
		struct page *page = compound_head(pfn_to_page(pte_pfn(pte)));
		if (WARN_ON_ONCE(page_ref_count(page) < 0))
			return false;
		if (!get_page_unless_zero(page))
			return false;
		// The entry may have changed between reading it and the reference.
		if (READ_ONCE(*ptep) != pte) {
			put_page(page);
			return false;
		}
		SetPageReferenced(page);
		pages[*nr] = page;
		(*nr)++;
	} while (ptep++, addr += PAGE_SIZE, addr != end);
	return true;
}

void gup_pgd_range(unsigned long addr, unsigned long end, bool write, struct page **pages, int *nr)
{
	struct mm_struct *mm = current->mm;
	do {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (!next || next > end)
			next = end;
		u64 *pud = pud_offset(pgd_offset(mm, addr), addr);
		u64 pudval = READ_ONCE(*pud);
		if (!pgtable_entry_is_table(pudval))
			return;
		u64 *pmd = pmd_offset(pud, addr);
		u64 pmdval = READ_ONCE(*pmd);
		if (!pgtable_entry_is_table(pmdval))
			return;
		if (!gup_pte_range(pmd, addr, next, write, pages, nr))
			return;
		addr = next;
	} while (addr != end);
}

bool user_range(unsigned long start, unsigned long len, unsigned long *end)
{
	if (__builtin_add_overflow(start, len, end))
		return false;
	return access_ok((const void __user *)start, len);
}

} // namespace

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	start = untagged_addr(start) & PAGE_MASK;
	unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
	unsigned long end;
	if (nr_pages <= 0 || !user_range(start, len, &end))
		return 0;
	int nr = 0;
	unsigned long flags;
	local_irq_save(flags);
	gup_pgd_range(start, end, write, pages, &nr);
	local_irq_restore(flags);
	return nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	if (WARN_ON_ONCE(gup_flags & ~(FOLL_WRITE | FOLL_LONGTERM | FOLL_FORCE)))
		return -EINVAL;
	start = untagged_addr(start) & PAGE_MASK;
	if (nr_pages <= 0)
		return 0;
	unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
	unsigned long end;
	if (!user_range(start, len, &end))
		return -EFAULT;

	int nr = 0;
	local_irq_disable();
	gup_pgd_range(start, end, gup_flags & FOLL_WRITE, pages, &nr);
	local_irq_enable();
	if (nr == nr_pages)
		return nr;

	// The rest goes through the faults of the slow path.
	unsigned long rest_start = start + ((unsigned long)nr << PAGE_SHIFT);
	unsigned long rest = (unsigned long)(nr_pages - nr);
	long ret;
	if (gup_flags & FOLL_LONGTERM) {
		struct mm_struct *mm = current->mm;
		down_read(&mm->mmap_sem);
		ret = get_user_pages(rest_start, rest, gup_flags, pages + nr, nullptr);
		up_read(&mm->mmap_sem);
	} else {
		ret = get_user_pages_unlocked(rest_start, rest, pages + nr, gup_flags);
	}
	// A failure after some pages reports those pages.
	if (ret < 0)
		return nr ? nr : (int)ret;
	return nr + (int)ret;
}
