/* Host tests of page tables, faults and reverse mapping: memory and the slab allocator
 * booted per test, one address space whose areas a test lays out by hand, and the whole
 * teardown (unmap, free tables, drop areas) that exit does. */
#ifndef MM_TESTS_FAULT_FIXTURE_H
#define MM_TESTS_FAULT_FIXTURE_H

#include "page_alloc_fixture.h"

#include <asm/tlbflush.h>
#include <ombri/mm.h>
#include <ombri/mman.h>
#include <ombri/mm_struct.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/slab.h>
#include <ombri/tlb.h>
#include <ombri/vmacache.h>
#include <ombri/vmstat.h>

namespace fault_test {

using page_alloc_test::slab_boot;

// The entry that maps addr in m, or 0 when no table reaches it.
inline u64 entry_of(struct mm_struct *m, unsigned long addr)
{
	u64 pgd = m->pgd[pgd_index(addr)];
	if (!pgtable_entry_is_table(pgd))
		return 0;
	u64 pmd = pgtable_entry_table(pgd)[pmd_index(addr)];
	if (!pgtable_entry_is_table(pmd))
		return 0;
	return pgtable_entry_table(pmd)[pte_index(addr)];
}

constexpr unsigned long kAnonFlags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

class mm_fixture : public slab_boot {
protected:
	struct mm_struct *mm = nullptr;
	unsigned long free_at_start = 0;

	void SetUp() override
	{
		slab_boot::SetUp();
		mm_cache_init();
		mmap_init();
		anon_vma_init();
		ASSERT_EQ(mm_zero_page_init(), 0);
		host_tlb_log_reset();
		// The test thread plays a process in every test: the areas it found in the last
		// one went with the last test's memory.
		vmacache_flush(current);
		mm = new_mm();
		free_at_start = free_pages();
	}
	void TearDown() override
	{
		if (mm)
			drop_mm(mm);
		percpu_counter_destroy(&vm_committed_as);
		slab_boot::TearDown();
	}

	static struct mm_struct *new_mm()
	{
		struct mm_struct *m = mm_alloc();
		m->task_size = 1UL << 39;
		atomic64_set(&m->context.id, 0x42);
		return m;
	}

	// An area of m, linked into its list and tree as mmap links one.
	static struct vm_area_struct *add_vma(struct mm_struct *m, unsigned long start, unsigned long end,
					      unsigned long flags, const struct vm_operations_struct *ops = nullptr)
	{
		struct vm_area_struct *vma = vm_area_alloc(m);
		vma->vm_start = start;
		vma->vm_end = end;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		vma->vm_ops = ops;
		EXPECT_EQ(insert_vm_struct(m, vma), 0);
		return vma;
	}

	// What exit does with the areas: unmap everything, free every table, drop the areas.
	static void teardown(struct mm_struct *m) { exit_mmap(m); }

	static void drop_mm(struct mm_struct *m)
	{
		teardown(m);
		mmput(m);
		// Freed tables wait for a grace period.
		rcu_barrier();
	}

	static u64 pte_of(struct mm_struct *m, unsigned long addr) { return entry_of(m, addr); }

	static struct page *page_at(struct mm_struct *m, unsigned long addr)
	{
		u64 pte = pte_of(m, addr);
		return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
	}

	// Pages not in use by the memory manager: free ones (the per-CPU lists' included)
	// and those the slab caches hold, which keep emptied slabs for reuse.
	static unsigned long free_pages()
	{
		rcu_barrier();
		drain_local_pages(nullptr);
		return global_zone_page_state(NR_FREE_PAGES) + global_node_page_state(NR_SLAB_RECLAIMABLE) +
		       global_node_page_state(NR_SLAB_UNRECLAIMABLE);
	}
};

} // namespace fault_test

#endif
