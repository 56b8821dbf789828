// Faults, zaps, fork's copy and table freeing on real page tables in the RAM window.
#include "fault_fixture.h"

#include <string>

#include <ombri/jiffies.h>
#include <ombri/string.h>
#include <ombri/swap.h>

using namespace fault_test;

namespace {

constexpr unsigned long kBase = 0x400000;   // 4 MiB: a PMD boundary
constexpr unsigned long W = FAULT_FLAG_WRITE | FAULT_FLAG_USER;
constexpr unsigned long R = FAULT_FLAG_USER;

class Faults : public mm_fixture {};

unsigned char *kaddr(struct page *page) { return (unsigned char *)page_address(page); }

TEST_F(Faults, FreshAnonymousMemoryReadsTheZeroPageAndItsFirstWriteGetsAZeroedPage)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + 4 * PAGE_SIZE, kAnonFlags);
	EXPECT_EQ(handle_mm_fault(vma, kBase + 123, R), 0u);
	u64 pte = pte_of(mm, kBase);
	EXPECT_EQ(pte_pfn(pte), zero_pfn);
	EXPECT_TRUE(pte_special(pte));
	EXPECT_FALSE(pte_write(pte));
	EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);
	EXPECT_EQ(vma->anon_vma, nullptr) << "a read needs no lineage";

	EXPECT_EQ(handle_mm_fault(vma, kBase, W), (vm_fault_t)VM_FAULT_WRITE);
	pte = pte_of(mm, kBase);
	ASSERT_NE(pte_pfn(pte), zero_pfn);
	EXPECT_TRUE(pte_write(pte) && pte_dirty(pte) && pte_young(pte));
	struct page *page = pfn_to_page(pte_pfn(pte));
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		ASSERT_EQ(kaddr(page)[i], 0) << i;
	EXPECT_TRUE(PageAnon(page));
	EXPECT_EQ(page_mapcount(page), 1);
	EXPECT_EQ(page->index, kBase >> 12);
	EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 1u);
	EXPECT_NE(vma->anon_vma, nullptr);

	// A write fault on an untouched page maps a writable page at once.
	EXPECT_EQ(handle_mm_fault(vma, kBase + PAGE_SIZE, W), 0u);
	EXPECT_TRUE(pte_write(pte_of(mm, kBase + PAGE_SIZE)));
	EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 2u);
}

TEST_F(Faults, SharedAreaWithoutOperationsGetsSigbus)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + PAGE_SIZE, kAnonFlags | VM_SHARED | VM_MAYSHARE);
	EXPECT_EQ(handle_mm_fault(vma, kBase, R), (vm_fault_t)VM_FAULT_SIGBUS);
	EXPECT_EQ(handle_mm_fault(vma, kBase, W), (vm_fault_t)VM_FAULT_SIGBUS);
}

TEST_F(Faults, WriteReusesALonePageAndCopiesOneWithAnExtraReference)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + PAGE_SIZE, kAnonFlags);
	ASSERT_EQ(handle_mm_fault(vma, kBase, W), 0u);
	struct page *first = page_at(mm, kBase);
	kaddr(first)[7] = 0x5a;
	// The LRU's queue holds a reference of its own until it is drained.
	lru_add_drain();

	struct {
		const char *what;
		bool extra_ref;
		bool copied;
	} cases[] = {
		{"alone: reused in place", false, false},
		{"pinned: copied", true, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct page *before = page_at(mm, kBase);
		u64 *ptep = pgtable_entry_table(pgtable_entry_table(mm->pgd[0])[pmd_index(kBase)]) + pte_index(kBase);
		ptep_set_wrprotect(mm, kBase, ptep);
		if (c.extra_ref)
			get_page(before);
		EXPECT_EQ(handle_mm_fault(vma, kBase, W), (vm_fault_t)VM_FAULT_WRITE);
		struct page *after = page_at(mm, kBase);
		EXPECT_EQ(after != before, c.copied);
		EXPECT_EQ(kaddr(after)[7], 0x5a);
		EXPECT_TRUE(pte_write(pte_of(mm, kBase)));
		if (c.extra_ref) {
			EXPECT_EQ(page_ref_count(before), 1) << "only the pin is left";
			EXPECT_EQ(page_mapcount(before), 0);
			put_page(before);
		}
	}
	EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 1u);
}

// Every page a fault makes anonymous (a first write, a copy of the zero page, a copy of a
// shared page) reaches the LRU once the queue drains: active, or mlocked and unevictable
// in a locked area.
TEST_F(Faults, NewAnonymousPagesGoOnTheLru)
{
	struct Case {
		const char *what;
		unsigned long flags;
		bool locked;
	} cases[] = {
		{"plain area", kAnonFlags, false},
		{"locked area", kAnonFlags | VM_LOCKED, true},
		{"locked I/O area stays evictable", kAnonFlags | VM_LOCKED | VM_IO, false},
	};
	unsigned long base = kBase;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct vm_area_struct *vma = add_vma(mm, base, base + 4 * PAGE_SIZE, c.flags);
		// As mlock leaves it, so that exit gives the pages back unlocked.
		if (c.flags & VM_LOCKED)
			mm->locked_vm += 4;
		// A first write; a read then a write (a copy of the zero page); a copy of a page
		// another reference keeps.
		ASSERT_EQ(handle_mm_fault(vma, base, W), 0u);
		ASSERT_EQ(handle_mm_fault(vma, base + PAGE_SIZE, R), 0u);
		ASSERT_EQ(handle_mm_fault(vma, base + PAGE_SIZE, W), (vm_fault_t)VM_FAULT_WRITE);
		ASSERT_EQ(handle_mm_fault(vma, base + 2 * PAGE_SIZE, W), 0u);
		lru_add_drain();
		struct page *pinned = page_at(mm, base + 2 * PAGE_SIZE);
		get_page(pinned);
		u64 *ptep = pgtable_entry_table(pgtable_entry_table(mm->pgd[0])[pmd_index(base)]) +
			    pte_index(base + 2 * PAGE_SIZE);
		ptep_set_wrprotect(mm, base + 2 * PAGE_SIZE, ptep);
		ASSERT_EQ(handle_mm_fault(vma, base + 2 * PAGE_SIZE, W), (vm_fault_t)VM_FAULT_WRITE);
		struct page *copy = page_at(mm, base + 2 * PAGE_SIZE);
		ASSERT_NE(copy, pinned);
		put_page(pinned);

		struct page *pages[] = {page_at(mm, base), page_at(mm, base + PAGE_SIZE), copy};
		EXPECT_FALSE(PageLRU(copy)) << "queued, not yet listed";
		EXPECT_EQ(page_ref_count(copy), 2) << "the mapping and the queue";
		lru_add_drain();
		for (struct page *page : pages) {
			EXPECT_TRUE(PageLRU(page));
			EXPECT_EQ(page_ref_count(page), 1) << "only the mapping";
			EXPECT_EQ(PageActive(page), !c.locked);
			EXPECT_EQ(PageMlocked(page), c.locked);
			EXPECT_EQ(PageUnevictable(page), c.locked);
		}
		base += PMD_SIZE;
	}
	teardown(mm);
	EXPECT_EQ(global_zone_page_state(NR_MLOCK), 0u);
}

// Unmapping drains the queue first, so the pages it unmaps are freed at once rather than
// kept alive by the queue's reference.
TEST_F(Faults, UnmappingFreesPagesStillQueuedForTheLru)
{
	struct Case {
		const char *what;
		void (*unmap)(struct mm_struct *, struct vm_area_struct *);
	} cases[] = {
		{"munmap", [](struct mm_struct *m, struct vm_area_struct *) {
			 EXPECT_EQ(__do_munmap(m, kBase, 2 * PAGE_SIZE, nullptr, false), 0);
		 }},
		{"zap", [](struct mm_struct *, struct vm_area_struct *v) { zap_page_range(v, kBase, 2 * PAGE_SIZE); }},
		{"exit", [](struct mm_struct *m, struct vm_area_struct *) { exit_mmap(m); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct vm_area_struct *vma = add_vma(mm, kBase, kBase + 2 * PAGE_SIZE, kAnonFlags);
		ASSERT_EQ(handle_mm_fault(vma, kBase, W), 0u);
		ASSERT_EQ(handle_mm_fault(vma, kBase + PAGE_SIZE, W), 0u);
		struct page *pages[] = {page_at(mm, kBase), page_at(mm, kBase + PAGE_SIZE)};
		ASSERT_FALSE(PageLRU(pages[0])) << "still queued";
		c.unmap(mm, vma);
		for (struct page *page : pages) {
			EXPECT_EQ(page_ref_count(page), 0);
			EXPECT_FALSE(PageLRU(page));
		}
		EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);
		exit_mmap(mm);
	}
}

TEST_F(Faults, ForkOf2MiBWriteProtectsBothSidesAndCopiesOnWriteBothWays)
{
	const unsigned long len = 2UL << 20;
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + len, kAnonFlags);
	for (unsigned long a = kBase; a < kBase + len; a += PAGE_SIZE) {
		ASSERT_EQ(handle_mm_fault(vma, a, W), 0u);
		*(unsigned long *)kaddr(page_at(mm, a)) = a;
	}
	struct mm_struct *child = new_mm();
	struct vm_area_struct *cvma = add_vma(child, kBase, kBase + len, kAnonFlags);
	ASSERT_EQ(anon_vma_fork(cvma, vma), 0);
	ASSERT_EQ(copy_page_range(child, mm, cvma), 0);
	EXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), 512u);
	for (unsigned long a = kBase; a < kBase + len; a += PAGE_SIZE) {
		u64 p = pte_of(mm, a), c = pte_of(child, a);
		ASSERT_FALSE(pte_write(p) || pte_write(c)) << std::hex << a;
		ASSERT_EQ(pte_pfn(p), pte_pfn(c));
		ASSERT_FALSE(pte_young(c)) << "the child's entries start old";
		ASSERT_EQ(page_mapcount(page_at(mm, a)), 2);
	}
	// The parent writes the first page, the child the last: each gets its own copy and
	// the other keeps the old contents.
	EXPECT_EQ(handle_mm_fault(vma, kBase, W), (vm_fault_t)VM_FAULT_WRITE);
	EXPECT_EQ(handle_mm_fault(cvma, kBase + len - PAGE_SIZE, W), (vm_fault_t)VM_FAULT_WRITE);
	EXPECT_NE(page_at(mm, kBase), page_at(child, kBase));
	EXPECT_NE(page_at(mm, kBase + len - PAGE_SIZE), page_at(child, kBase + len - PAGE_SIZE));
	*(unsigned long *)kaddr(page_at(mm, kBase)) = 1;
	*(unsigned long *)kaddr(page_at(child, kBase + len - PAGE_SIZE)) = 2;
	EXPECT_EQ(*(unsigned long *)kaddr(page_at(child, kBase)), kBase);
	EXPECT_EQ(*(unsigned long *)kaddr(page_at(mm, kBase + len - PAGE_SIZE)), kBase + len - PAGE_SIZE);
	EXPECT_EQ(page_mapcount(page_at(mm, kBase + PAGE_SIZE)), 2);

	drop_mm(child);
	teardown(mm);
	rcu_barrier();
	EXPECT_EQ(free_pages(), free_at_start);
	EXPECT_EQ(atomic_long_read(&mm->pgtables_bytes), 0);
	EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);
	EXPECT_EQ(anon_vma_count(), 0);
}

TEST_F(Faults, ForkFlushesTheParentsWritableEntriesFromItsTlb)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + 4 * PAGE_SIZE, kAnonFlags);
	for (unsigned long i = 0; i < 4; i++)
		ASSERT_EQ(handle_mm_fault(vma, kBase + i * PAGE_SIZE, W), 0u);
	ASSERT_TRUE(pte_write(pte_of(mm, kBase)));
	struct mm_struct *child = new_mm();
	host_tlb_log_reset();
	ASSERT_EQ(fork_dup_mmap(child, mm), 0);
	EXPECT_FALSE(pte_write(pte_of(mm, kBase)));
	// Without the flush the parent's next store could go through a stale writable entry
	// into the page the child shares.
	EXPECT_EQ(host_tlb_log.asid_flushes, 1u);
	drop_mm(child);
}

TEST_F(Faults, ForkSkipsAreasThatNeverHadPrivatePages)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + PAGE_SIZE, kAnonFlags);
	ASSERT_EQ(handle_mm_fault(vma, kBase, R), 0u);
	struct mm_struct *child = new_mm();
	struct vm_area_struct *cvma = add_vma(child, kBase, kBase + PAGE_SIZE, kAnonFlags);
	ASSERT_EQ(copy_page_range(child, mm, cvma), 0);
	EXPECT_EQ(pte_of(child, kBase), 0u) << "the zero page is faulted again in the child";
	EXPECT_EQ(atomic_long_read(&child->pgtables_bytes), 0);
	drop_mm(child);
}

// Tables are freed only where no neighbour shares them: a table serving an area that stays
// (the ceiling) or one that is below the hole (the floor) survives.
TEST_F(Faults, FreeingTablesKeepsThoseOfNeighbours)
{
	struct vm_area_struct *low = add_vma(mm, kBase, kBase + PAGE_SIZE, kAnonFlags);
	struct vm_area_struct *mid = add_vma(mm, kBase + PMD_SIZE, kBase + PMD_SIZE + PAGE_SIZE, kAnonFlags);
	struct vm_area_struct *high = add_vma(mm, kBase + PMD_SIZE + 8 * PAGE_SIZE, kBase + PMD_SIZE + 9 * PAGE_SIZE,
					      kAnonFlags);
	for (auto *v : {low, mid, high})
		ASSERT_EQ(handle_mm_fault(v, v->vm_start, W), 0u);
	EXPECT_EQ(atomic_long_read(&mm->pgtables_bytes), 3 * 4096) << "one middle table, two PTE tables";
	unsigned long tables = global_zone_page_state(NR_PAGETABLE);

	// Unmapping mid alone: high shares its PTE table, so nothing is freed.
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, mid->vm_start, mid->vm_end);
	unmap_vmas(&tlb, mid, mid->vm_start, mid->vm_end);
	free_pgd_range(&tlb, mid->vm_start, mid->vm_end, low->vm_end, high->vm_start);
	tlb_finish_mmu(&tlb, mid->vm_start, mid->vm_end);
	EXPECT_EQ(global_zone_page_state(NR_PAGETABLE), tables);
	EXPECT_NE(pte_of(mm, high->vm_start), 0u);
	EXPECT_EQ(pte_of(mm, mid->vm_start), 0u);

	// Unmapping low with ceiling at mid's table: low's own table goes, the middle table stays.
	tlb_gather_mmu(&tlb, mm, low->vm_start, low->vm_end);
	unmap_vmas(&tlb, low, low->vm_start, low->vm_end);
	free_pgd_range(&tlb, low->vm_start, low->vm_end, 0, mid->vm_start);
	tlb_finish_mmu(&tlb, low->vm_start, low->vm_end);
	rcu_barrier();
	EXPECT_EQ(global_zone_page_state(NR_PAGETABLE), tables - 1);
	EXPECT_EQ(atomic_long_read(&mm->pgtables_bytes), 2 * 4096);
	EXPECT_NE(pte_of(mm, high->vm_start), 0u);
}

// The gather's flush: by page up to 511 pages, the whole ASID from 512; last level only
// while no table went.
TEST_F(Faults, GatherFlushesByPageBelow512AndTheAsidFrom512)
{
	struct {
		unsigned long pages;
		unsigned long va_flushes, asid_flushes;
	} cases[] = {{511, 511, 0}, {512, 0, 1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.pages);
		unsigned long start = kBase + PMD_SIZE * 4;
		struct mm_struct *mm = new_mm();
		struct vm_area_struct *vma = add_vma(mm, start, start + c.pages * PAGE_SIZE, kAnonFlags);
		for (unsigned long i = 0; i < c.pages; i++)
			ASSERT_EQ(handle_mm_fault(vma, start + i * PAGE_SIZE, W), 0u);
		host_tlb_log_reset();
		zap_page_range(vma, vma->vm_start, vma->vm_end - vma->vm_start);
		EXPECT_EQ(host_tlb_log.va_flushes, c.va_flushes);
		EXPECT_EQ(host_tlb_log.last_level_flushes, c.va_flushes);
		EXPECT_EQ(host_tlb_log.asid_flushes, c.asid_flushes);
		if (c.va_flushes) {
			EXPECT_EQ(host_tlb_log.first_va, start);
			EXPECT_EQ(host_tlb_log.last_va, start + (c.pages - 1) * PAGE_SIZE);
		}
		EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);
		drop_mm(mm);
	}
	EXPECT_EQ(free_pages(), free_at_start);
}

// A raw frame in a private writable mapping is copied from the user address; when that
// cannot be read even under the lock the fault ends with SIGBUS instead of handing the
// process a page of zeroes.
TEST_F(Faults, UnreadableCopyOnWriteSourceEndsInSigbus)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + PAGE_SIZE, kAnonFlags | VM_PFNMAP | VM_IO);
	struct page *frame = alloc_page(GFP_KERNEL);
	ASSERT_EQ(anon_vma_prepare(vma), 0);
	ASSERT_EQ(__pmd_alloc(mm, mm->pgd, kBase), 0);
	u64 *pmd = pmd_offset(mm->pgd, kBase);
	ASSERT_EQ(__pte_alloc(mm, pmd), 0);
	u64 *ptep = pte_offset_map(pmd, kBase);
	set_pte_at(mm, kBase, ptep, pte_mkspecial(pfn_pte(page_to_pfn(frame), PAGE_READONLY)));
	testing::internal::CaptureStderr();
	EXPECT_EQ(handle_mm_fault(vma, kBase, W), (vm_fault_t)VM_FAULT_SIGBUS);
	EXPECT_EQ(handle_mm_fault(vma, kBase, W), (vm_fault_t)VM_FAULT_SIGBUS);
	std::string log = testing::internal::GetCapturedStderr();
	const char *warning = "copy-on-write source at 400000 cannot be read";
	size_t first = log.find(warning);
	EXPECT_NE(first, std::string::npos) << log;
	EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "warned once";
	EXPECT_EQ(pte_pfn(*ptep), page_to_pfn(frame)) << "the entry is left as it was";
	EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0u);
	unsigned long before = free_pages();
	teardown(mm);
	__free_pages(frame, 0);
	rcu_barrier();
	EXPECT_GE(free_pages(), before);
}

// The bad-entry reports: 60, then only counted until 15000 ticks after the first, when the
// count of the suppressed ones is printed before the next report.
TEST_F(Faults, BadPageMapReportsFollowTheVirtualClock)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + PAGE_SIZE, kAnonFlags);
	auto reports = [&](int n) {
		testing::internal::CaptureStderr();
		for (int i = 0; i < n; i++)
			report_bad_pte(vma, kBase, 0x7c, nullptr);
		return testing::internal::GetCapturedStderr();
	};
	auto count = [](const std::string &log, const char *what) {
		size_t n = 0;
		for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
			n++;
		return n;
	};
	// Earlier tests of this process may have reported already: use up that burst, and
	// let its window pass.
	reports(60);
	jiffies_advance(15001);
	std::string log = reports(70);
	EXPECT_EQ(count(log, "BUG: Bad page map in process"), 60u);
	EXPECT_NE(log.find("pte:0000007c pmd:00000000"), std::string::npos) << log.substr(0, 400);
	jiffies_advance(14999);
	log = reports(3);
	EXPECT_EQ(count(log, "BUG: Bad page map in process"), 0u) << "tick 14999 after the first is still quiet";
	jiffies_advance(1);
	log = reports(1);
	EXPECT_NE(log.find("BUG: Bad page map: 13 messages suppressed"), std::string::npos) << log.substr(0, 400);
	EXPECT_EQ(count(log, "BUG: Bad page map in process"), 1u);
}

} // namespace

namespace {

// One event counter summed over every CPU.
static long vm_event_count(enum vm_event_item item)
{
	unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return (long)events[item];
}

// Without mmap_sem: a fault on an area being edited (an odd sequence count, as a split
// leaves it) gives up with the area's reference kept for the locked retry, which then
// succeeds; on a quiet area it maps the page and counts itself.
TEST_F(Faults, SpeculativeFaultRetriesOnAnAreaMidEditAndSucceedsOnAQuietOne)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + 4 * PAGE_SIZE, kAnonFlags);
	ASSERT_EQ(handle_mm_fault(vma, kBase, W), 0u) << "the table and the anon_vma come from a locked fault";
	long before = vm_event_count(SPECULATIVE_PGFAULT_ANON);

	struct vm_area_struct *found = nullptr;
	vm_write_begin(vma);
	EXPECT_EQ(__handle_speculative_fault(mm, kBase + PAGE_SIZE, W, &found), (vm_fault_t)VM_FAULT_RETRY);
	EXPECT_EQ(found, vma) << "the reference is left for the locked path";
	EXPECT_EQ(pte_of(mm, kBase + PAGE_SIZE), 0u);
	vm_write_end(vma);
	ASSERT_TRUE(can_reuse_spf_vma(found, kBase + PAGE_SIZE));
	EXPECT_EQ(handle_mm_fault(vma, kBase + PAGE_SIZE, W), 0u);
	EXPECT_TRUE(pte_write(pte_of(mm, kBase + PAGE_SIZE)));
	EXPECT_EQ(vm_event_count(SPECULATIVE_PGFAULT_ANON), before);

	EXPECT_EQ(__handle_speculative_fault(mm, kBase + 2 * PAGE_SIZE, W, &found), 0u);
	EXPECT_EQ(found, nullptr);
	EXPECT_TRUE(pte_write(pte_of(mm, kBase + 2 * PAGE_SIZE)));
	EXPECT_EQ(vm_event_count(SPECULATIVE_PGFAULT_ANON), before + 1);
	EXPECT_EQ(atomic_read(&vma->vm_ref_count), 1) << "every speculative reference went back";

	// A missing table cannot be made without mmap_sem; an access the area refuses is final.
	struct vm_area_struct *far = add_vma(mm, kBase + 8 * PMD_SIZE, kBase + 8 * PMD_SIZE + PAGE_SIZE, kAnonFlags);
	ASSERT_EQ(anon_vma_prepare(far), 0);
	EXPECT_EQ(__handle_speculative_fault(mm, far->vm_start, W, &found), (vm_fault_t)VM_FAULT_RETRY);
	if (found)
		spf_put_vma(found);
	vma->vm_flags &= ~VM_WRITE;
	EXPECT_EQ(__handle_speculative_fault(mm, kBase + 3 * PAGE_SIZE, W, &found), (vm_fault_t)VM_FAULT_SIGSEGV);
	EXPECT_EQ(found, nullptr);
}

} // namespace
