// Reverse mapping and the slow pinning path over real faults: anon_vma lineages across
// fork, unmapping through the reverse map, pinning with forced writes, and user copies
// that fault through the current address space.
#include "fault_fixture.h"

#include <ombri/migrate.h>
#include <ombri/pagemap.h>
#include <ombri/swap.h>

#include <ombri/task.h>
#include <ombri/uaccess.h>

using namespace fault_test;

namespace {

constexpr unsigned long kBase = 0x400000;

class Rmap : public mm_fixture {
protected:
	// The areas of an anon_vma's tree whose pages include index idx.
	static std::vector<struct vm_area_struct *> tree_areas(struct anon_vma *av, unsigned long idx)
	{
		std::vector<struct vm_area_struct *> out;
		struct anon_vma_chain *avc;
		anon_vma_interval_tree_foreach(avc, &av->rb_root, idx, idx)
			out.push_back(avc->vma);
		return out;
	}

	// Moving the page at addr away must find its mapping through the reverse map: it is
	// unmapped into a migration entry, and then put back where it was.
	static bool unmaps_through_rmap(struct mm_struct *m, unsigned long addr)
	{
		struct page *page = page_at(m, addr);
		if (!page)
			return false;
		lock_page(page);
		bool unmapped = try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS), nullptr);
		bool migration = pte_is_migration(entry_of(m, addr));
		remove_migration_ptes(page, page, false);
		unlock_page(page);
		return unmapped && migration && page_at(m, addr) == page;
	}
};

// The lineage: a fresh area gets an anon_vma of its own; a forked child gets a new one
// under the same root, since its parent's is in use by the parent's area.
TEST_F(Rmap, ForkGivesTheChildANewAnonVmaUnderTheSameRoot)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + PAGE_SIZE, kAnonFlags);
	ASSERT_EQ(handle_mm_fault(vma, kBase, FAULT_FLAG_WRITE), 0u);
	struct anon_vma *av = vma->anon_vma;
	ASSERT_NE(av, nullptr);
	EXPECT_EQ(av->root, av);
	EXPECT_EQ(av->degree, 2u) << "itself and the area";

	struct mm_struct *child = new_mm();
	struct vm_area_struct *cvma = add_vma(child, kBase, kBase + PAGE_SIZE, kAnonFlags);
	ASSERT_EQ(anon_vma_fork(cvma, vma), 0);
	ASSERT_NE(cvma->anon_vma, nullptr);
	EXPECT_NE(cvma->anon_vma, av);
	EXPECT_EQ(cvma->anon_vma->root, av);
	EXPECT_EQ(cvma->anon_vma->parent, av);
	EXPECT_EQ(av->degree, 3u);
	EXPECT_EQ(anon_vma_count(), 2);
	ASSERT_EQ(copy_page_range(child, mm, cvma), 0);

	// The shared page is found in both areas.
	struct page *page = page_at(mm, kBase);
	EXPECT_EQ(page_address_in_vma(page, vma), kBase);
	EXPECT_EQ(page_address_in_vma(page, cvma), kBase);
	EXPECT_TRUE(page_mapped_in_vma(page, cvma));
	drop_mm(child);
	EXPECT_EQ(anon_vma_count(), 1);
	EXPECT_EQ(av->degree, 2u);
}

// A fork chain reuses an anon_vma of its lineage that no area holds any more and that has
// at most one child, so that generations of fork and exit do not pile them up: with the
// middle generation gone, the grandchild's fork takes that generation's anon_vma; while it
// still maps its area, the fork needs a new one.
TEST_F(Rmap, ForkReusesALineageAnonVmaThatNoAreaHolds)
{
	for (bool middle_exits : {true, false}) {
		SCOPED_TRACE(middle_exits ? "middle generation gone" : "middle generation alive");
		unsigned long base = kBase + (middle_exits ? 0 : 16 * PAGE_SIZE);
		struct vm_area_struct *top = add_vma(mm, base, base + PAGE_SIZE, kAnonFlags);
		ASSERT_EQ(handle_mm_fault(top, base, FAULT_FLAG_WRITE), 0u);
		long start = anon_vma_count();

		struct mm_struct *middle = new_mm(), *young = new_mm(), *last = new_mm();
		struct vm_area_struct *mvma = add_vma(middle, kBase, kBase + PAGE_SIZE, kAnonFlags);
		ASSERT_EQ(anon_vma_fork(mvma, top), 0);
		struct anon_vma *middle_av = mvma->anon_vma;
		struct vm_area_struct *yvma = add_vma(young, kBase, kBase + PAGE_SIZE, kAnonFlags);
		ASSERT_EQ(anon_vma_fork(yvma, mvma), 0);
		struct anon_vma *young_av = yvma->anon_vma;
		EXPECT_EQ(anon_vma_count(), start + 2);
		if (middle_exits) {
			drop_mm(middle);
			EXPECT_EQ(middle_av->degree, 1u) << "only its child is left";
		}

		struct vm_area_struct *lvma = add_vma(last, kBase, kBase + PAGE_SIZE, kAnonFlags);
		ASSERT_EQ(anon_vma_fork(lvma, yvma), 0);
		if (middle_exits) {
			EXPECT_EQ(lvma->anon_vma, middle_av);
			EXPECT_EQ(middle_av->degree, 2u);
			EXPECT_EQ(anon_vma_count(), start + 2);
		} else {
			EXPECT_NE(lvma->anon_vma, middle_av);
			EXPECT_NE(lvma->anon_vma, young_av);
			EXPECT_EQ(lvma->anon_vma->parent, young_av);
			EXPECT_EQ(anon_vma_count(), start + 3);
		}
		EXPECT_EQ(lvma->anon_vma->root, top->anon_vma);
		drop_mm(last);
		drop_mm(young);
		if (!middle_exits)
			drop_mm(middle);
		EXPECT_EQ(anon_vma_count(), start);
	}
}

// An area whose bounds change in a merge stays in its anon_vma's tree under its new pages:
// a look-up of the merged area's first and last pages finds it, and every page of it,
// the ones it gained included, is unmapped through the reverse map. Four pages end up
// merged in each case: an area growing up over the range, one growing down over it, and
// one joining both neighbours (the upper one without pages of its own).
TEST_F(Rmap, MergedAreaIsFoundForEveryPageItCovers)
{
	constexpr unsigned long P = PAGE_SIZE, b = kBase;
	struct merge_case {
		const char *what;
		unsigned long lower_start, lower_end, upper_start, upper_end; // 0: none
		unsigned long faulted;                                        // the page faulted first
		unsigned long addr, end;                                      // the range merged
	} cases[] = {
		{"grows up over the range", b, b + 2 * P, 0, 0, b, b + 2 * P, b + 4 * P},
		{"grows down over the range", 0, 0, b + 2 * P, b + 4 * P, b + 3 * P, b, b + 2 * P},
		{"joins both neighbours", b, b + P, b + 3 * P, b + 4 * P, b, b + P, b + 3 * P},
	};
	for (const merge_case &c : cases) {
		SCOPED_TRACE(c.what);
		struct mm_struct *m = new_mm();
		struct vm_area_struct *lower = nullptr, *upper = nullptr;
		if (c.lower_end)
			lower = add_vma(m, c.lower_start, c.lower_end, kAnonFlags);
		if (c.upper_end)
			upper = add_vma(m, c.upper_start, c.upper_end, kAnonFlags);
		struct vm_area_struct *first = lower ? lower : upper;
		ASSERT_EQ(handle_mm_fault(first, c.faulted, FAULT_FLAG_WRITE), 0u);

		struct vm_area_struct *merged = vma_merge(m, lower, c.addr, c.end, kAnonFlags, nullptr, nullptr,
							  c.addr >> PAGE_SHIFT, nullptr, nullptr, nullptr);
		ASSERT_NE(merged, nullptr);
		EXPECT_EQ(merged->vm_start, b);
		EXPECT_EQ(merged->vm_end, b + 4 * P);
		EXPECT_EQ(merged->vm_pgoff, b >> PAGE_SHIFT);
		EXPECT_EQ(m->map_count, 1);
		ASSERT_NE(merged->anon_vma, nullptr);
		using areas = std::vector<struct vm_area_struct *>;
		EXPECT_EQ(tree_areas(merged->anon_vma, b >> PAGE_SHIFT), areas{merged}) << "first page";
		EXPECT_EQ(tree_areas(merged->anon_vma, (b >> PAGE_SHIFT) + 3), areas{merged}) << "last page";

		for (unsigned long a = b; a < b + 4 * P; a += P) {
			if (a != c.faulted)
				ASSERT_EQ(handle_mm_fault(merged, a, FAULT_FLAG_WRITE), 0u);
		}
		for (unsigned long a = b; a < b + 4 * P; a += P)
			EXPECT_TRUE(unmaps_through_rmap(m, a)) << "page " << (a - b) / P;
		drop_mm(m);
	}
}

// A split leaves each half in the tree under its own pages only, with the new half below
// or above: a look-up of any page finds the one half that maps it, and unmapping through
// the reverse map reaches every page.
TEST_F(Rmap, SplitHalvesAreEachFoundOnlyForTheirOwnPages)
{
	constexpr unsigned long P = PAGE_SIZE, b = kBase;
	for (int new_below : {0, 1}) {
		SCOPED_TRACE(new_below ? "new half below" : "new half above");
		struct mm_struct *m = new_mm();
		struct vm_area_struct *vma = add_vma(m, b, b + 4 * P, kAnonFlags);
		for (unsigned long a = b; a < b + 4 * P; a += P)
			ASSERT_EQ(handle_mm_fault(vma, a, FAULT_FLAG_WRITE), 0u);
		ASSERT_EQ(split_vma(m, vma, b + 2 * P, new_below), 0);
		struct vm_area_struct *lo = find_vma(m, b), *hi = find_vma(m, b + 2 * P);
		ASSERT_NE(lo, hi);
		EXPECT_EQ(lo->vm_end, b + 2 * P);
		EXPECT_EQ(hi->vm_start, b + 2 * P);
		EXPECT_EQ(lo->anon_vma, hi->anon_vma);
		using areas = std::vector<struct vm_area_struct *>;
		for (unsigned long i = 0; i < 4; i++)
			EXPECT_EQ(tree_areas(lo->anon_vma, (b >> PAGE_SHIFT) + i), areas{i < 2 ? lo : hi}) << "page " << i;
		for (unsigned long a = b; a < b + 4 * P; a += P)
			EXPECT_TRUE(unmaps_through_rmap(m, a)) << "page " << (a - b) / P;
		drop_mm(m);
	}
}

TEST_F(Rmap, UnmappingAYoungPageFailsAndLeavesItOld)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + PAGE_SIZE, kAnonFlags);
	ASSERT_EQ(handle_mm_fault(vma, kBase, FAULT_FLAG_WRITE), 0u);
	struct page *page = page_at(mm, kBase);
	ASSERT_TRUE(pte_young(pte_of(mm, kBase)));
	host_tlb_log_reset();
	EXPECT_FALSE(try_to_unmap(page, (enum ttu_flags)0, nullptr));
	u64 pte = pte_of(mm, kBase);
	EXPECT_TRUE(pte_present(pte));
	EXPECT_FALSE(pte_young(pte));
	EXPECT_EQ(page_mapcount(page), 1);
	EXPECT_EQ(host_tlb_log.va_flushes, 1u) << "the old entry's translation goes";
}

TEST_F(Rmap, ReferencedCountsYoungMappingsAndStopsAtALockedArea)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + PAGE_SIZE, kAnonFlags);
	ASSERT_EQ(handle_mm_fault(vma, kBase, FAULT_FLAG_WRITE), 0u);
	struct page *page = page_at(mm, kBase);
	unsigned long vm_flags;
	EXPECT_EQ(page_referenced(page, 0, nullptr, &vm_flags), 1);
	EXPECT_EQ(page_referenced(page, 0, nullptr, &vm_flags), 0) << "the first look made it old";
	vma->vm_flags |= VM_LOCKED;
	EXPECT_EQ(page_referenced(page, 0, nullptr, &vm_flags), 0);
	EXPECT_TRUE(vm_flags & VM_LOCKED);
}

class Gup : public mm_fixture {
protected:
	struct mm_struct *saved_mm = nullptr, *saved_active = nullptr;
	void SetUp() override
	{
		mm_fixture::SetUp();
		saved_mm = current->mm;
		saved_active = current->active_mm;
		current->mm = current->active_mm = mm;
	}
	void TearDown() override
	{
		current->mm = saved_mm;
		current->active_mm = saved_active;
		mm_fixture::TearDown();
	}
};

TEST_F(Gup, PinningFaultsPagesInAndAForcedWriteBreaksCopyOnWrite)
{
	// A read-only private area: a plain write pin is refused, a forced one (the debugger's)
	// gets a private copy while the area stays read-only.
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + 2 * PAGE_SIZE, VM_READ | VM_MAYREAD | VM_MAYWRITE);
	struct page *pages[2];
	down_read(&mm->mmap_sem);
	EXPECT_EQ(get_user_pages(kBase, 2, 0, pages, nullptr), 2);
	EXPECT_EQ(page_to_pfn(pages[0]), zero_pfn) << "a read pin of fresh memory is the zero page";
	put_user_pages(pages, 2);
	EXPECT_EQ(get_user_pages(kBase, 1, FOLL_WRITE, pages, nullptr), -EFAULT);
	EXPECT_EQ(get_user_pages(kBase, 1, FOLL_WRITE | FOLL_FORCE, pages, nullptr), 1);
	up_read(&mm->mmap_sem);
	EXPECT_NE(page_to_pfn(pages[0]), zero_pfn);
	EXPECT_TRUE(PageAnon(pages[0]));
	u64 pte = pte_of(mm, kBase);
	EXPECT_EQ(pte_pfn(pte), page_to_pfn(pages[0]));
	EXPECT_FALSE(pte_write(pte)) << "the area is not writable";
	EXPECT_TRUE(pte_dirty(pte));
	// The new copy's reference from the LRU queue goes with the drain.
	lru_add_drain();
	EXPECT_EQ(page_ref_count(pages[0]), 2) << "the mapping and the pin";
	put_user_pages(pages, 1);
	(void)vma;
}

TEST_F(Gup, PopulationFillsAnAreaAndSkipsInaccessibleOnesWhenAsked)
{
	add_vma(mm, kBase, kBase + 4 * PAGE_SIZE, kAnonFlags);
	add_vma(mm, kBase + 4 * PAGE_SIZE, kBase + 5 * PAGE_SIZE, VM_MAYREAD);   // PROT_NONE
	EXPECT_EQ(__mm_populate(kBase, 5 * PAGE_SIZE, 0), -EFAULT);
	EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 4u) << "private writable memory is written in";
	EXPECT_EQ(__mm_populate(kBase, 5 * PAGE_SIZE, 1), 0);
}

TEST_F(Gup, UserCopiesFaultThroughTheCurrentAddressSpace)
{
	mm->task_size = 1UL << 39;
	add_vma(mm, kBase, kBase + 2 * PAGE_SIZE, kAnonFlags);
	add_vma(mm, kBase + 2 * PAGE_SIZE, kBase + 3 * PAGE_SIZE, VM_READ | VM_MAYREAD);
	char buf[16] = "fault me in";
	// A copy across the page boundary faults both pages in.
	EXPECT_EQ(copy_to_user((void __user *)(kBase + PAGE_SIZE - 4), buf, sizeof(buf)), 0ul);
	EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 2u);
	char back[16] = {};
	EXPECT_EQ(copy_from_user(back, (const void __user *)(kBase + PAGE_SIZE - 4), sizeof(back)), 0ul);
	EXPECT_STREQ(back, buf);
	// Reading the read-only area maps the zero page; writing it stops at its first byte.
	EXPECT_EQ(copy_from_user(back, (const void __user *)(kBase + 2 * PAGE_SIZE), 8), 0ul);
	EXPECT_EQ(copy_to_user((void __user *)(kBase + 2 * PAGE_SIZE - 3), buf, 8), 5ul);
	// Past the last area nothing is mapped.
	EXPECT_EQ(copy_from_user(back, (const void __user *)(kBase + 3 * PAGE_SIZE), 4), 4ul);
}

} // namespace
