// Ranges of user page tables: tearing them down (zap) through the TLB gather, freeing the
// tables under areas that went, and copying them at fork.
#include <asm/tlbflush.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/swap.h>
#include <ombri/tlb.h>

#include "memory_internal.h"

namespace {

// Calls fn(entry, addr, next) for each table entry of one level over [addr, end), in steps
// of size; empty entries are skipped, corrupt ones reported and cleared by clear_bad, never
// followed. A non-zero result of fn ends the walk and is returned.
template <typename Fn>
int walk_level(u64 *entry, unsigned long addr, unsigned long end, unsigned long size, void (*clear_bad)(u64 *),
	       Fn fn)
{
	do {
		unsigned long next = pgtable_addr_end(addr, end, size);
		u64 v = READ_ONCE(*entry);
		if (!pmd_none(v)) {
			if (pmd_bad(v)) {
				clear_bad(entry);
			} else if (int err = fn(entry, addr, next)) {
				return err;
			}
		}
		entry++;
		addr = next;
	} while (addr != end);
	return 0;
}

// Zaps [addr, end) of one PTE table; returns where it stopped (end, or earlier when a
// reschedule is due or the gather is full and was flushed).
unsigned long zap_pte_table(struct mmu_gather *tlb, struct vm_area_struct *vma, u64 *pmd, unsigned long addr,
			    unsigned long end, struct zap_details *details)
{
	struct mm_struct *mm = tlb->mm;
	long rss[NR_MM_COUNTERS] = {};
	bool force_flush = false;
	spinlock_t *ptl;
	u64 *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	u64 *pte = start_pte;
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		u64 ptent = READ_ONCE(*pte);
		if (pte_none(ptent))
			continue;
		if (need_resched())
			break;
		if (pte_present(ptent)) {
			struct page *page = _vm_normal_page(vma, addr, ptent, vma->vm_flags);
			if (details && page) {
				if (details->check_mapping && details->check_mapping != page->mapping)
					continue;
				if (details->single_page && details->single_page != page)
					continue;
			}
			ptent = ptep_get_and_clear(mm, addr, pte);
			tlb_remove_pte_entry(tlb, addr);
			if (!page)
				continue;
			if (!PageAnon(page)) {
				// Dirt recorded only in the entry moves to the page before the page can go.
				if (pte_dirty(ptent)) {
					force_flush = true;
					set_page_dirty(page);
				}
				if (pte_young(ptent) && !(vma->vm_flags & VM_SEQ_READ))
					mark_page_accessed(page);
			}
			rss[mm_counter(page)]--;
			page_remove_rmap(page, false);
			if (page_mapcount(page) < 0)
				report_bad_pte(vma, addr, ptent, page);
			if (__tlb_remove_page(tlb, page)) {
				force_flush = true;
				addr += PAGE_SIZE;
				break;
			}
			continue;
		}
		// Not present: with a mapping to check only its migration entries go; swap entries
		// belong to anonymous memory and stay.
		if (pte_is_migration(ptent)) {
			struct page *page = pfn_to_page(pte_swp_offset(ptent));
			if (details && details->check_mapping && details->check_mapping != page->mapping)
				continue;
			rss[mm_counter(page)]--;
		} else {
			if (details && details->check_mapping)
				continue;
			// The table's reference on the slot goes, and with it a cached copy nobody maps.
			if (!pte_is_swap(ptent) || !free_swap_and_cache(pte_to_swp_entry(ptent)))
				report_bad_pte(vma, addr, ptent, nullptr);
			else
				rss[MM_SWAPENTS]--;
		}
		ptep_get_and_clear(mm, addr, pte);
	}
	add_mm_rss_vec(mm, rss);
	if (force_flush) {
		tlb_flush_mmu_tlbonly(tlb);
		pte_unmap_unlock(start_pte, ptl);
		tlb_flush_mmu(tlb);
	} else {
		pte_unmap_unlock(start_pte, ptl);
	}
	return addr;
}

int zap_pmd_range(struct mmu_gather *tlb, struct vm_area_struct *vma, u64 *pud, unsigned long addr,
		  unsigned long end, struct zap_details *details)
{
	return walk_level(pmd_offset(pud, addr), addr, end, PMD_SIZE, pmd_clear_bad,
			  [&](u64 *pmd, unsigned long at, unsigned long next) {
				  while ((at = zap_pte_table(tlb, vma, pmd, at, next, details)) != next)
					  cond_resched();
				  return 0;
			  });
}

} // namespace

void unmap_vma_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
			  unsigned long end, struct zap_details *details)
{
	// A speculative fault must not install into tables half torn down.
	vm_write_begin(vma);
	walk_level(pgd_offset(vma->vm_mm, addr), addr, end, PGDIR_SIZE, pud_clear_bad,
		   [&](u64 *pgd, unsigned long at, unsigned long next) {
			   return zap_pmd_range(tlb, vma, pud_offset(pgd, at), at, next, details);
		   });
	if (!tlb->fullmm && tlb->end)
		tlb_flush_mmu_tlbonly(tlb);
	vm_write_end(vma);
}

void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr, unsigned long end_addr)
{
	for (; vma && vma->vm_start < end_addr; vma = vma->vm_next) {
		unsigned long start = max(vma->vm_start, start_addr);
		unsigned long end = min(vma->vm_end, end_addr);
		if (start < end)
			unmap_vma_page_range(tlb, vma, start, end, nullptr);
	}
}

void zap_vma_range(struct vm_area_struct *vma, unsigned long address, unsigned long size, struct zap_details *details)
{
	struct mmu_gather tlb;
	unsigned long end = address + size;
	tlb_gather_mmu(&tlb, vma->vm_mm, address, end);
	unmap_vma_page_range(&tlb, vma, address, end, details);
	tlb_finish_mmu(&tlb, address, end);
}

void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = start + size;
	struct mmu_gather tlb;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	if (get_mm_rss(mm) > mm->hiwater_rss)
		mm->hiwater_rss = get_mm_rss(mm);
	for (; vma && vma->vm_start < end; vma = vma->vm_next) {
		unsigned long s = max(vma->vm_start, start), e = min(vma->vm_end, end);
		if (s < e)
			unmap_vma_page_range(&tlb, vma, s, e, nullptr);
	}
	tlb_finish_mmu(&tlb, start, end);
}

void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
	if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP))
		return;
	zap_vma_range(vma, address, size, nullptr);
}

// ---- freeing tables ----

namespace {

void free_pte_table(struct mmu_gather *tlb, u64 *pmd, unsigned long addr)
{
	struct page *table = pmd_table_page(READ_ONCE(*pmd));
	WRITE_ONCE(*pmd, 0);
	__tlb_adjust_range(tlb, addr, PAGE_SIZE);
	tlb->cleared_pmds = 1;
	tlb->freed_tables = 1;
	tlb_remove_table(tlb, table);
	atomic_long_sub(PAGE_SIZE, &tlb->mm->pgtables_bytes);
}

void free_pmd_range(struct mmu_gather *tlb, u64 *pud, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling)
{
	unsigned long start = addr;
	walk_level(pmd_offset(pud, addr), addr, end, PMD_SIZE, pmd_clear_bad,
		   [&](u64 *pmd, unsigned long at, unsigned long) {
			   free_pte_table(tlb, pmd, at);
			   return 0;
		   });

	// The middle table goes only when its whole 1 GiB lies inside [floor, ceiling).
	start &= PGDIR_MASK;
	if (start < floor)
		return;
	if (ceiling) {
		ceiling &= PGDIR_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		return;
	struct page *table = pmd_table_page(READ_ONCE(*pud));
	set_pud(pud, 0);
	__tlb_adjust_range(tlb, start, PAGE_SIZE);
	tlb->cleared_puds = 1;
	tlb->freed_tables = 1;
	tlb_remove_table(tlb, table);
	atomic_long_sub(PAGE_SIZE, &tlb->mm->pgtables_bytes);
}

} // namespace

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling)
{
	// Tables are shared with neighbours below floor and above ceiling: only whole PMD
	// spans inside the hole are freed.
	addr &= PMD_MASK;
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;
	walk_level(pgd_offset(tlb->mm, addr), addr, end, PGDIR_SIZE, pud_clear_bad,
		   [&](u64 *pgd, unsigned long at, unsigned long next) {
			   free_pmd_range(tlb, pud_offset(pgd, at), at, next, floor, ceiling);
			   return 0;
		   });
}

void free_vma_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor, unsigned long ceiling)
{
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		unsigned long addr = vma->vm_start;
		vm_write_begin(vma);
		unlink_anon_vmas(vma);
		vm_write_end(vma);
		unlink_file_vma(vma);
		// Neighbours within one PMD share tables: free them in one go.
		while (next && next->vm_start <= vma->vm_end + PMD_SIZE) {
			vma = next;
			next = vma->vm_next;
			vm_write_begin(vma);
			unlink_anon_vmas(vma);
			vm_write_end(vma);
			unlink_file_vma(vma);
		}
		free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	}
}

// ---- fork ----

namespace {

// Copies one entry; returns the RSS member it counts for, -1, or -2 when a swap entry's
// count needs a continuation page that only a sleeping allocation can give (*need_cont).
int copy_one_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm, u64 *dst_pte, u64 *src_pte,
		 struct vm_area_struct *vma, unsigned long addr, swp_entry_t *need_cont)
{
	unsigned long vm_flags = vma->vm_flags;
	u64 pte = READ_ONCE(*src_pte);
	bool cow = (vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
	int member = -1;
	if (!pte_present(pte)) {
		if (pte_is_swap(pte)) {
			// Both sides hold the slot now.
			swp_entry_t entry = pte_to_swp_entry(pte);
			int err = swap_duplicate(entry);
			if (err == -ENOMEM) {
				*need_cont = entry;
				return -2;
			}
			if (err < 0) {
				report_bad_pte(vma, addr, pte, nullptr);
				return -1;
			}
			swap_mm_track(dst_mm);
			set_pte_at(dst_mm, addr, dst_pte, pte);
			return MM_SWAPENTS;
		}
		if (!pte_is_migration(pte)) {
			// Neither swap nor migration: corrupt, and not copied.
			report_bad_pte(vma, addr, pte, nullptr);
			return -1;
		}
		struct page *page = pfn_to_page(pte_swp_offset(pte));
		member = mm_counter(page);
		if (is_write_migration_pte(pte) && cow) {
			// Both sides will share the page read-only once it lands.
			pte = migration_pte_mkread(pte);
			set_pte_at(src_mm, addr, src_pte, pte);
		}
		set_pte_at(dst_mm, addr, dst_pte, pte);
		return member;
	}
	if (cow && pte_write(pte)) {
		ptep_set_wrprotect(src_mm, addr, src_pte);
		pte = pte_wrprotect(pte);
	}
	if (vm_flags & VM_SHARED)
		pte = pte_mkclean(pte);
	pte = pte_mkold(pte);
	struct page *page = _vm_normal_page(vma, addr, pte, vm_flags);
	if (page) {
		get_page(page);
		page_dup_rmap(page, false);
		member = mm_counter(page);
	}
	set_pte_at(dst_mm, addr, dst_pte, pte);
	return member;
}

int copy_pte_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, u64 *dst_pmd, u64 *src_pmd,
		   struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	while (addr != end) {
		long rss[NR_MM_COUNTERS] = {};
		swp_entry_t need_cont = {0};
		if (pte_alloc(dst_mm, dst_pmd))
			return -ENOMEM;
		spinlock_t *dst_ptl, *src_ptl;
		u64 *dst_pte = pte_offset_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
		src_ptl = pte_lockptr(src_mm, src_pmd);
		spin_lock(src_ptl);
		u64 *src_pte = pte_offset_map(src_pmd, addr);
		int progress = 0;
		do {
			// Yield now and then: a large table under two locks holds off others.
			if (progress >= 32) {
				progress = 0;
				if (need_resched() || spin_is_contended(src_ptl) || spin_is_contended(dst_ptl))
					break;
			}
			if (pte_none(READ_ONCE(*src_pte))) {
				progress++;
				continue;
			}
			int member = copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, &need_cont);
			if (member == -2)
				break;
			if (member >= 0)
				rss[member]++;
			progress += 8;
		} while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);
		spin_unlock(src_ptl);
		pte_unmap_unlock(dst_pte, dst_ptl);
		add_mm_rss_vec(dst_mm, rss);
		// The entry at addr is copied again once its count has room.
		if (need_cont.val && add_swap_count_continuation(need_cont, GFP_KERNEL) < 0)
			return -ENOMEM;
		cond_resched();
	}
	return 0;
}

int copy_pmd_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, u64 *dst_pud, u64 *src_pud,
		   struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
	u64 *dst_pmd = pmd_alloc(dst_mm, dst_pud, addr);
	if (!dst_pmd)
		return -ENOMEM;
	u64 *src_pmd = pmd_offset(src_pud, addr);
	return walk_level(src_pmd, addr, end, PMD_SIZE, pmd_clear_bad,
			  [&](u64 *pmd, unsigned long at, unsigned long next) {
				  return copy_pte_range(dst_mm, src_mm, dst_pmd + (pmd - src_pmd), pmd, vma, at, next);
			  });
}

} // namespace

int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
{
	unsigned long addr = vma->vm_start, end = vma->vm_end;
	// Faults fill the child lazily where nothing private was ever made.
	if (!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma)
		return 0;
	u64 *src_pgd = pgd_offset(src_mm, addr);
	u64 *dst_pgd = pgd_offset(dst_mm, addr);
	return walk_level(src_pgd, addr, end, PGDIR_SIZE, pud_clear_bad, [&](u64 *pgd, unsigned long at, unsigned long next) {
		return copy_pmd_range(dst_mm, src_mm, pud_offset(dst_pgd + (pgd - src_pgd), at), pud_offset(pgd, at), vma, at,
				      next);
	});
}
