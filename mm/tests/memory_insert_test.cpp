// Drivers' insertions into user areas on real tables in the RAM window: kernel pages as
// counted file pages, raw frames as special entries, whole ranges, and the lookups.
#include "fault_fixture.h"

#include <string>

#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/swap.h>

using namespace fault_test;

namespace {

// A multiple of PMD_SIZE, so the area starts at entry 0 of a PTE table and kBase + PMD_SIZE - P is
// that table's last entry.
constexpr unsigned long kBase = 0x400000;
constexpr unsigned long P = PAGE_SIZE;
// VM_SHARED keeps this from being a copy-on-write mapping, so remap_pfn_range accepts a part of
// such an area.
constexpr unsigned long kShared = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
constexpr unsigned long kFrame = 0x9000;   // device memory: no page descriptor

// Each test body runs with mmap_sem held for writing, because the insertions may change the area
// itself: vm_insert_page sets VM_MIXEDMAP and remap_pfn_range sets several flags. The lock is
// taken once the base fixture has set up mm and dropped before its TearDown.
class Insert : public mm_fixture {
protected:
	void SetUp() override
	{
		mm_fixture::SetUp();
		down_write(&mm->mmap_sem);
	}
	void TearDown() override
	{
		up_write(&mm->mmap_sem);
		mm_fixture::TearDown();
	}
};

// Takes a plain function pointer, so a lambda passed here cannot capture and gets its state
// through arg. What fn writes to stderr is returned rather than shown.
std::string warnings_of(void (*fn)(void *), void *arg)
{
	testing::internal::CaptureStderr();
	fn(arg);
	return testing::internal::GetCapturedStderr();
}

TEST_F(Insert, KernelPagesAreCountedFilePagesThatZapGivesBack)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + 2 * P, kShared);
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);

	// The last page of the area takes one; the first address past either end does not.
	EXPECT_EQ(vm_insert_page(vma, kBase - P, page), -EFAULT);
	EXPECT_EQ(vm_insert_page(vma, kBase + 2 * P, page), -EFAULT);
	EXPECT_EQ(vm_insert_page(vma, kBase + P, page), 0);
	EXPECT_TRUE(vma->vm_flags & VM_MIXEDMAP);
	EXPECT_EQ(vm_insert_page(vma, kBase + P, page), -EBUSY) << "the second insertion at one address";
	u64 pte = pte_of(mm, kBase + P);
	EXPECT_EQ(pte_pfn(pte), page_to_pfn(page));
	EXPECT_FALSE(pte_special(pte));
	// One reference from alloc_page and one from the mapping; the refused insertions took none.
	EXPECT_EQ(page_count(page), 2);
	EXPECT_EQ(page_mapcount(page), 1);
	EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 1u);

	// What another owner frees must not be mapped: an anonymous page, a slab page, a page
	// nobody holds.
	struct vm_area_struct *anon_vma = add_vma(mm, kBase + 4 * P, kBase + 5 * P, kAnonFlags);
	// The write fault puts a real anonymous page in the neighbouring area, to be offered to vma
	// below.
	ASSERT_EQ(handle_mm_fault(anon_vma, kBase + 4 * P, FAULT_FLAG_WRITE), 0u);
	EXPECT_EQ(vm_insert_page(vma, kBase, page_at(mm, kBase + 4 * P)), -EINVAL);
	void *obj = kmalloc(64, GFP_KERNEL);
	EXPECT_EQ(vm_insert_page(vma, kBase, virt_to_page(obj)), -EINVAL);
	kfree(obj);
	struct page *unreferenced = alloc_page(GFP_KERNEL);
	// Fakes a page nobody holds. The count goes back to 1 before __free_page, which has to drop a
	// last reference.
	set_page_count(unreferenced, 0);
	EXPECT_EQ(vm_insert_page(vma, kBase, unreferenced), -EINVAL);
	set_page_count(unreferenced, 1);
	__free_page(unreferenced);

	zap_page_range(vma, kBase, 2 * P);
	// The LRU's queue can hold a page reference of its own, so it is drained before the exact
	// count is checked.
	lru_add_drain();
	EXPECT_EQ(pte_of(mm, kBase + P), 0u);
	EXPECT_EQ(page_count(page), 1);
	EXPECT_EQ(page_mapcount(page), 0);
	EXPECT_EQ(get_mm_counter(mm, MM_FILEPAGES), 0u);
	__free_page(page);
}

TEST_F(Insert, PageArraysStartAtTheAreaOffsetAndMustCoverTheArea)
{
	struct page *pages[3];
	for (auto &p : pages)
		p = alloc_page(GFP_KERNEL);
	struct {
		const char *what;
		// The area takes entries from pgoff on, so area_pages must not exceed 3 - pgoff: offset 1
		// leaves entries 1 and 2, enough for two pages, while offset 2 leaves a single one.
		unsigned long area_pages, pgoff;
		bool zero;
		int ret;
		int first;   // the array entry mapped at the area's start
	} cases[] = {
		{"two pages from entry 1", 2, 1, false, 0, 1},
		{"two pages from entry 2: one short", 2, 2, false, -ENXIO, -1},
		{"offset at the end of the array", 1, 3, false, -ENXIO, -1},
		{"the zero form ignores the offset", 3, 2, true, 0, 0},
		{"the zero form, one page too many", 4, 0, true, -ENXIO, -1},
	};
	unsigned long at = kBase;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct vm_area_struct *vma = add_vma(mm, at, at + c.area_pages * P, kShared);
		vma->vm_pgoff = c.pgoff;
		int ret = c.zero ? vm_map_pages_zero(vma, pages, 3) : vm_map_pages(vma, pages, 3);
		EXPECT_EQ(ret, c.ret);
		// A first of -1 marks a refused case, where the area's first entry must still be empty.
		if (c.first >= 0)
			for (unsigned long i = 0; i < c.area_pages; i++)
				EXPECT_EQ(page_at(mm, at + i * P), pages[c.first + i]) << i;
		else
			EXPECT_EQ(pte_of(mm, at), 0u);
		// Gives back the mappings' references, so that each page is down to the test's own when
		// the loop ends.
		zap_page_range(vma, vma->vm_start, vma->vm_end - vma->vm_start);
		at += 8 * P;
	}
	lru_add_drain();
	for (auto &p : pages) {
		EXPECT_EQ(page_count(p), 1);
		__free_page(p);
	}
}

TEST_F(Insert, RawFramesGetSpecialEntriesThatTheLookupsFind)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + 2 * P, kShared | VM_PFNMAP | VM_IO);
	EXPECT_EQ(vmf_insert_pfn(vma, kBase + 2 * P, kFrame), (vm_fault_t)VM_FAULT_SIGBUS);
	EXPECT_EQ(vmf_insert_pfn(vma, kBase + P, kFrame), (vm_fault_t)VM_FAULT_NOPAGE);
	// A second fault's frame leaves the first in place.
	EXPECT_EQ(vmf_insert_pfn(vma, kBase + P, kFrame + 1), (vm_fault_t)VM_FAULT_NOPAGE);
	u64 pte = pte_of(mm, kBase + P);
	EXPECT_EQ(pte_pfn(pte), kFrame);
	EXPECT_TRUE(pte_special(pte));
	EXPECT_FALSE(pte_devmap(pte));
	// With the frame number and the special bit masked off, the area's protection must be all that
	// remains: the insertion adds no other bit.
	EXPECT_EQ(pte & ~PTE_ADDR_MASK & ~PTE_SPECIAL, vma->vm_page_prot & ~PTE_ADDR_MASK);

	unsigned long pfn = 0;
	EXPECT_EQ(follow_pfn(vma, kBase + P, &pfn), 0);
	EXPECT_EQ(pfn, kFrame);
	// kBase shares a PTE table with kBase + P, so the walk gets as far as the entry and fails
	// because it is empty.
	EXPECT_EQ(follow_pfn(vma, kBase, &pfn), -EINVAL) << "table there, entry empty";
	struct vm_area_struct *anon = add_vma(mm, kBase + 4 * P, kBase + 5 * P, kAnonFlags);
	ASSERT_EQ(handle_mm_fault(anon, kBase + 4 * P, FAULT_FLAG_WRITE), 0u);
	EXPECT_EQ(follow_pfn(anon, kBase + 4 * P, &pfn), -EINVAL) << "not a raw-frame area";
	u64 *ptep;
	spinlock_t *ptl;
	// Success returns with the table's lock held, hence the pte_unmap_unlock after the comparison.
	// The two failing lookups below leave nothing to unlock.
	ASSERT_EQ(follow_pte(mm, kBase + 4 * P, &ptep, &ptl), 0);
	EXPECT_EQ(*ptep, pte_of(mm, kBase + 4 * P));
	pte_unmap_unlock(ptep, ptl);
	EXPECT_EQ(follow_pte(mm, kBase + 8 * PMD_SIZE, &ptep, &ptl), -EINVAL) << "no PTE table";
	EXPECT_EQ(follow_pte(mm, 1UL << 32, &ptep, &ptl), -EINVAL) << "no middle table";

	// zap_vma_ptes works on raw-frame areas alone.
	zap_vma_ptes(anon, kBase + 4 * P, P);
	EXPECT_NE(pte_of(mm, kBase + 4 * P), 0u);
	zap_vma_ptes(vma, kBase, 2 * P);
	EXPECT_EQ(pte_of(mm, kBase + P), 0u);
}

// The arguments of one vmf_insert_mixed_mkwrite call, packed to pass through the single pointer of
// warnings_of.
struct mixed_case {
	struct vm_area_struct *vma;
	unsigned long addr;
	pfn_t pfn;
};

TEST_F(Insert, MixedInsertionWithWriteUpgradesOnlyTheSameFrame)
{
	struct vm_area_struct *vma = add_vma(mm, kBase, kBase + 2 * P, kShared | VM_MIXEDMAP);
	// Read-only entries in a writable shared area, as write notification leaves them: the
	// first store faults so that the driver sees it.
	vma->vm_page_prot = vm_get_page_prot(kShared & ~VM_SHARED);
	// PFN_DEV without PFN_MAP says the frame has no page descriptor, so its entry is a special
	// one.
	pfn_t frame = __pfn_to_pfn_t(kFrame, PFN_DEV);
	EXPECT_EQ(vmf_insert_mixed(vma, kBase - P, frame), (vm_fault_t)VM_FAULT_SIGBUS);
	EXPECT_EQ(vmf_insert_mixed(vma, kBase, frame), (vm_fault_t)VM_FAULT_NOPAGE);
	u64 pte = pte_of(mm, kBase);
	EXPECT_FALSE(pte_dirty(pte));
	EXPECT_TRUE(pte & PTE_RDONLY);
	EXPECT_EQ(vmf_insert_mixed_mkwrite(vma, kBase, frame), (vm_fault_t)VM_FAULT_NOPAGE);
	pte = pte_of(mm, kBase);
	EXPECT_EQ(pte_pfn(pte), kFrame);
	EXPECT_TRUE(pte_write(pte) && pte_dirty(pte) && pte_young(pte) && pte_special(pte));
	// While PTE_RDONLY is set, a CPU without hardware dirty tracking faults on the store again,
	// even if the entry counts as writable.
	EXPECT_FALSE(pte & PTE_RDONLY);

	// Device memory with descriptors gets a device-mapped entry.
	pfn_t devmap = __pfn_to_pfn_t(kFrame + 5, PFN_DEV | PFN_MAP);
	EXPECT_EQ(vmf_insert_mixed_mkwrite(vma, kBase + P, devmap), (vm_fault_t)VM_FAULT_NOPAGE);
	pte = pte_of(mm, kBase + P);
	EXPECT_TRUE(pte_devmap(pte) && pte_write(pte) && pte_dirty(pte) && !(pte & PTE_RDONLY));

	// Another frame over the zero page stays out quietly; over any other frame it warns.
	struct {
		unsigned long old_pfn;
		size_t warnings;
	} cases[] = {{zero_pfn, 0}, {kFrame + 7, 1}};
	for (auto &c : cases) {
		// The old entry has to go first: inserting over it would leave it in place and still
		// return VM_FAULT_NOPAGE, so the assertion below would not notice.
		zap_page_range(vma, kBase, P);
		ASSERT_EQ(vmf_insert_mixed(vma, kBase, __pfn_to_pfn_t(c.old_pfn, PFN_SPECIAL)),
			  (vm_fault_t)VM_FAULT_NOPAGE);
		mixed_case mc = {vma, kBase, frame};
		std::string log = warnings_of(
			[](void *arg) {
				auto *m = static_cast<mixed_case *>(arg);
				// The result is the same whether or not the frame went in; the entry and the
				// warning count tell the cases apart.
				EXPECT_EQ(vmf_insert_mixed_mkwrite(m->vma, m->addr, m->pfn), (vm_fault_t)VM_FAULT_NOPAGE);
			},
			&mc);
		EXPECT_EQ(pte_pfn(pte_of(mm, kBase)), c.old_pfn);
		size_t n = 0;
		for (size_t pos = log.find("WARNING: CPU:"); pos != std::string::npos; pos = log.find("WARNING: CPU:", pos + 1))
			n++;
		EXPECT_EQ(n, c.warnings) << log;
	}
}

TEST_F(Insert, RemappingAPrivateAreaMustCoverAllOfIt)
{
	// VM_MAYWRITE without VM_SHARED makes this a copy-on-write mapping.
	constexpr unsigned long kPrivate = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
	struct {
		const char *what;
		unsigned long flags;
		unsigned long offset, size;
		int ret;
	} cases[] = {
		{"private, the tail only", kPrivate, P, 2 * P, -EINVAL},
		{"private, all but the last page", kPrivate, 0, 2 * P, -EINVAL},
		{"private, whole", kPrivate, 0, 3 * P, 0},
		{"shared, the tail only", kShared, P, 2 * P, 0},
		{"shared, a part page rounds up", kShared, 0, P + 1, 0},
	};
	unsigned long at = kBase;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct vm_area_struct *vma = add_vma(mm, at, at + 3 * P, c.flags);
		EXPECT_EQ(remap_pfn_range(vma, at + c.offset, kFrame, c.size, vma->vm_page_prot), c.ret);
		if (c.ret) {
			EXPECT_EQ(pte_of(mm, at + c.offset), 0u);
			EXPECT_FALSE(vma->vm_flags & VM_PFNMAP);
		} else {
			// Rounds up to whole pages: P + 1 bytes give (4097 + 4095) / 4096 = 2.
			unsigned long pages = (c.size + P - 1) / P;
			for (unsigned long i = 0; i < 3; i++) {
				u64 pte = pte_of(mm, at + i * P);
				// For the shared tail, offset P and size 2 * P, pages 1 and 2 are inside and hold
				// frames 0x9000 and 0x9001; page 0 stays empty.
				bool inside = i * P >= c.offset && i < c.offset / P + pages;
				EXPECT_EQ(pte ? pte_pfn(pte) : 0, inside ? kFrame + i - c.offset / P : 0) << i;
				if (inside)
					EXPECT_TRUE(pte_special(pte));
			}
			const unsigned long want = VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
			EXPECT_EQ(vma->vm_flags & want, want);
			// In a copy-on-write area vm_pgoff records the first frame, so that page i is expected
			// to hold frame vm_pgoff + i. One number can describe only an area filled from its
			// start to its end, which is why the partial cases are refused.
			if (is_cow_mapping(c.flags))
				EXPECT_EQ(vma->vm_pgoff, kFrame);
		}
		at += 8 * P;
	}
}

TEST_F(Insert, DeviceRangesRespectTheAreaOffset)
{
	// 0x9000800 for 0x1000 bytes touches two frames: 0x9000 and 0x9001.
	constexpr phys_addr_t kStart = 0x9000800;
	struct {
		const char *what;
		phys_addr_t start;
		unsigned long len, area_pages, pgoff;
		int ret;
	} cases[] = {
		{"both frames", kStart, 0x1000, 2, 0, 0},
		{"three pages over two frames", kStart, 0x1000, 3, 0, -EINVAL},
		{"offset 1 leaves one frame", kStart, 0x1000, 1, 1, 0},
		{"offset 1, two pages", kStart, 0x1000, 2, 1, -EINVAL},
		{"offset past the frames", kStart, 0x1000, 1, 3, -EINVAL},
		{"the range wraps", ~(phys_addr_t)0 - 0xfff, 0x1000, 1, 0, -EINVAL},
	};
	unsigned long at = kBase;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct vm_area_struct *vma = add_vma(mm, at, at + c.area_pages * P, kShared);
		vma->vm_pgoff = c.pgoff;
		// The frame count includes the offset into the first page: 0x800 + 0x1000 bytes round up
		// to two frames. Less pgoff, that must cover the area. In the wrapping case start + len
		// comes to 0.
		EXPECT_EQ(vm_iomap_memory(vma, c.start, c.len), c.ret);
		u64 pte = pte_of(mm, at);
		// A mapped area starts pgoff frames into the range: with offset 1 its first entry holds
		// 0x9000 + 1.
		EXPECT_EQ(pte ? pte_pfn(pte) : 0, c.ret ? 0 : (c.start >> 12) + c.pgoff);
		at += 8 * P;
	}
}

TEST_F(Insert, ApplyToPageRangeMakesTablesAndStopsAtTheFirstResult)
{
	struct state {
		unsigned long seen[4];
		int n;
		// The number of entries to accept before failing; -1 never equals n, so the callback then
		// accepts them all.
		int stop_at;
	} st = {{}, 0, -1};
	auto fn = [](u64 *pte, unsigned long addr, void *data) -> int {
		auto *s = static_cast<state *>(data);
		// Tested before anything is written, so the refused entry stays empty and is not counted
		// in n.
		if (s->n == s->stop_at)
			return -ENOSPC;
		s->seen[s->n++] = addr;
		*pte = pfn_pte(kFrame, 0) | PTE_SPECIAL;
		return 0;
	};
	// An area over the range, so that exit finds the tables to free.
	add_vma(mm, kBase, kBase + PMD_SIZE + P, kShared | VM_PFNMAP | VM_IO);
	// Across a PMD boundary: two tables are made.
	const unsigned long from = kBase + PMD_SIZE - P;
	// The two pages are 0x5ff000, the last entry of one table, and 0x600000, the first of the
	// next.
	EXPECT_EQ(apply_to_page_range(mm, from, 2 * P, fn, &st), 0);
	EXPECT_EQ(st.n, 2);
	EXPECT_EQ(st.seen[0], from);
	EXPECT_EQ(st.seen[1], from + P);
	EXPECT_EQ(pte_pfn(pte_of(mm, from + P)), kFrame);
	// Now the second call fails: kBase is recorded, kBase + P is refused, and the walk ends
	// without a call for the third page.
	st = {{}, 0, 1};
	EXPECT_EQ(apply_to_page_range(mm, kBase, 3 * P, fn, &st), -ENOSPC);
	EXPECT_EQ(st.n, 1);
	EXPECT_EQ(pte_of(mm, kBase + P), 0u);
}

} // namespace
