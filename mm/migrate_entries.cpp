// Migration entries: while a mapped page moves, each of its page-table entries is replaced
// by a non-present entry naming the old frame (read or write, with the dirty
// state of the entry it replaced). A fault on one waits for the page's lock, which the
// move holds until every entry names the page that stays; then the access is retried.
#include <ombri/migrate.h>
#include <ombri/bug.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/pgtable.h>
#include <ombri/reclaim.h>
#include <ombri/rmap.h>
#include <ombri/swap.h>

#include "memory_internal.h"

namespace {

// One area of new's reverse map: every migration entry for old there becomes an entry for
// new, with the area's protection, the access flag clear and the write and dirty state the
// migration entry kept.
bool remove_migration_pte(struct page *new_, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	struct page *old = (struct page *)arg;
	struct page_vma_mapped_walk pvmw = {old, vma, address, nullptr, nullptr, nullptr, PVMW_SYNC | PVMW_MIGRATION};
	while (page_vma_mapped_walk(&pvmw)) {
		u64 entry = READ_ONCE(*pvmw.pte);
		get_page(new_);
		// The new entry starts old: the next access marks it used again.
		u64 pte = pte_mkold(pfn_pte(page_to_pfn(new_), vma->vm_page_prot));
		// Write permission comes back only where it was, and only while the area still
		// allows it; a written page stays dirty in its entry.
		if (is_write_migration_pte(entry) && (vma->vm_flags & VM_WRITE))
			pte = pte_mkwrite(pte);
		if (migration_pte_dirty(entry))
			pte = pte_mkdirty(pte);
		set_pte_at(vma->vm_mm, pvmw.address, pvmw.pte, pte);
		if (PageAnon(new_))
			page_add_anon_rmap(new_, vma, pvmw.address, false);
		else
			page_add_file_rmap(new_, false);
		// The page is locked: a locked area holds it in memory again at once.
		if (vma->vm_flags & VM_LOCKED)
			mlock_vma_page(new_);
	}
	return true;
}

} // namespace

void remove_migration_ptes(struct page *old, struct page *new_, bool locked)
{
	struct rmap_walk_control rwc = {};
	rwc.arg = old;
	rwc.rmap_one = remove_migration_pte;
	if (locked)
		rmap_walk_locked(new_, &rwc);
	else
		rmap_walk(new_, &rwc);
}

void migration_entry_wait(struct mm_struct *mm, u64 *pmd, unsigned long address)
{
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	u64 *ptep = pte_offset_map(pmd, address);
	spin_lock(ptl);
	u64 pte = READ_ONCE(*ptep);
	if (!pte_is_migration(pte))
		goto out;
	{
		struct page *page = pfn_to_page(pte_swp_offset(pte));
		// A count of 0 is frozen for the move of its cache slot: the entry is about to go,
		// and the fault is simply retried.
		if (!get_page_unless_zero(page))
			goto out;
		BUG_ON(!PageLocked(page));
		pte_unmap_unlock(ptep, ptl);
		put_and_wait_on_page_locked(page);
		return;
	}
out:
	pte_unmap_unlock(ptep, ptl);
}
