// The page-table halves of mprotect and mremap: rewriting the protection of a range of
// entries, and moving entries to a new address.
#include <asm/tlbflush.h>
#include <ombri/mm.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>

namespace {

// The table entry of addr, or nullptr where no PTE table is.
u64 *pmd_of(struct mm_struct *mm, unsigned long addr)
{
	u64 *pud = pud_offset(pgd_offset(mm, addr), addr);
	u64 v = READ_ONCE(*pud);
	if (pud_none(v) || pud_bad(v))
		return nullptr;
	u64 *pmd = pmd_offset(pud, addr);
	v = READ_ONCE(*pmd);
	if (pmd_none(v) || pmd_bad(v))
		return nullptr;
	return pmd;
}

unsigned long change_pte_range(struct vm_area_struct *vma, u64 *pmd, unsigned long addr, unsigned long end,
			       u64 newprot, int dirty_accountable)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pages = 0;
	spinlock_t *ptl;
	u64 *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		u64 old = READ_ONCE(*pte);
		if (!pte_present(old)) {
			// A write migration entry loses its write permission with the area's.
			if (pte_is_migration(old) && is_write_migration_pte(old) && !(vma->vm_flags & VM_WRITE)) {
				set_pte_at(mm, addr, pte, migration_pte_mkread(old));
				pages++;
			}
			continue;
		}
		u64 ptent = pte_modify(ptep_get_and_clear(mm, addr, pte), newprot);
		// Write notification tracks clean pages only: dirty ones may stay writable.
		if (dirty_accountable && pte_dirty(ptent) && (vma->vm_flags & VM_WRITE))
			ptent = pte_mkwrite(ptent);
		set_pte_at(mm, addr, pte, ptent);
		pages++;
	}
	pte_unmap_unlock(pte, ptl);
	return pages;
}

} // namespace

unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				pgprot_t newprot, int dirty_accountable, int prot_numa)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pages = 0, addr = start;
	// Concurrent zappers must know a flush of these entries is still to come.
	atomic_inc(&mm->tlb_flush_pending);
	while (addr < end) {
		unsigned long next = pgtable_addr_end(addr, end, PMD_SIZE);
		if (u64 *pmd = pmd_of(mm, addr))
			pages += change_pte_range(vma, pmd, addr, next, newprot, dirty_accountable);
		addr = next;
	}
	if (pages)
		flush_tlb_range(vma, start, end);
	atomic_dec(&mm->tlb_flush_pending);
	return pages;
}

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_end = old_addr + len, old_start = old_addr;
	// A reverse-map walk must not see an entry in neither place.
	struct anon_vma *anon_vma = need_rmap_locks ? vma->anon_vma : nullptr;
	if (anon_vma)
		down_write(&anon_vma->root->rwsem);
	while (old_addr < old_end) {
		unsigned long extent = pgtable_addr_end(old_addr, old_end, PMD_SIZE) - old_addr;
		unsigned long new_extent = pgtable_addr_end(new_addr, new_addr + extent, PMD_SIZE) - new_addr;
		if (new_extent < extent)
			extent = new_extent;
		u64 *old_pmd = pmd_of(mm, old_addr);
		if (old_pmd) {
			u64 *new_pud = pud_offset(pgd_offset(mm, new_addr), new_addr);
			u64 *new_pmd = pmd_alloc(mm, new_pud, new_addr);
			if (!new_pmd || pte_alloc(mm, new_pmd))
				break;
			spinlock_t *old_ptl, *new_ptl = pte_lockptr(mm, new_pmd);
			u64 *old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
			if (new_ptl != old_ptl)
				spin_lock(new_ptl);
			u64 *new_pte = pte_offset_map(new_pmd, new_addr);
			bool flush = false;
			for (unsigned long i = 0; i < extent >> PAGE_SHIFT; i++) {
				u64 pte = ptep_get_and_clear(mm, old_addr + i * PAGE_SIZE, old_pte + i);
				if (pte_none(pte))
					continue;
				flush |= pte_present(pte);
				set_pte_at(mm, new_addr + i * PAGE_SIZE, new_pte + i, pte);
			}
			if (flush)
				flush_tlb_range(vma, old_addr, old_addr + extent);
			if (new_ptl != old_ptl)
				spin_unlock(new_ptl);
			pte_unmap_unlock(old_pte, old_ptl);
		}
		old_addr += extent;
		new_addr += extent;
		cond_resched();
	}
	if (anon_vma)
		up_write(&anon_vma->root->rwsem);
	return old_addr - old_start;
}
