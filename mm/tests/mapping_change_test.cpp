// Changing mappings: mprotect's rules and its stop at the first hole, mremap in place, by
// moving and to a fixed place, msync's checks, the mlock family's limits and mincore.
#include "mmap_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <asm/pgtable.h>

using namespace mmap_test;

namespace {

using Areas = std::vector<std::pair<unsigned long, unsigned long>>;
// Page-aligned base for the tests' mappings. Other addresses are written as A plus a number of
// pages, so holes and neighbours can be read off the arithmetic.
constexpr unsigned long A = 0x40000000;

// Flags of the area holding addr. find_vma returns the first area that ends above addr, which may
// start beyond it, so the start is compared too. In a hole the result has every bit set, so a
// check that a flag is clear fails there instead of passing by accident.
unsigned long flags_at(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	return vma && vma->vm_start <= addr ? vma->vm_flags : ~0UL;
}

TEST_F(MmapTest, MprotectArgumentRules)
{
	as_process([](struct mm_struct *mm) {
		// Pages 0 to 3 are one ordinary area and page 8 is a separate grows-down one. Pages 4 to 7
		// stay unmapped for the "no area" row.
		ASSERT_EQ(map(A, 4 * kPage), (long)A);
		ASSERT_EQ(map(A + 8 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), (long)(A + 8 * kPage));
		struct Case {
			const char *what;
			unsigned long start, len, prot;
			int want;
		} cases[] = {
			{"both grow bits", A, kPage, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
			{"unaligned start", A + 1, kPage, PROT_READ, -EINVAL},
			{"length 0", A + 1000 * kPage, 0, PROT_READ, 0},
			{"wrapping end", A, ~0UL - A, PROT_READ, -ENOMEM},
			{"unknown bit", A, kPage, 0x10, -EINVAL},
			{"PROT_SEM is allowed", A, kPage, PROT_READ | PROT_SEM, 0},
			{"no area", A + 4 * kPage, kPage, PROT_READ, -ENOMEM},
			{"PROT_GROWSUP", A, kPage, PROT_READ | PROT_GROWSUP, -EINVAL},
			{"PROT_GROWSDOWN on a non-stack", A + kPage, kPage, PROT_READ | PROT_GROWSDOWN, -EINVAL},
			{"PROT_GROWSDOWN on a stack", A + 8 * kPage, kPage, PROT_READ | PROT_WRITE | PROT_GROWSDOWN, 0},
		};
		// The rows share one address space and run in order. The PROT_SEM row leaves the first
		// page read-only, and the last row makes the stack page writable. In the wrapping row the
		// length rounds up to 0xffffffffc0000000, and A plus that is 0, so the end falls below the
		// start.
		for (const auto &c : cases)
			EXPECT_EQ(do_mprotect(c.start, c.len, c.prot), c.want) << c.what;
		// The page was mapped with PROT_READ alone, so its write bit can only come from the last
		// row.
		EXPECT_EQ(flags_at(mm, A + 8 * kPage) & VM_WRITE, VM_WRITE);
		// A right its may-bit does not cover is refused.
		find_vma(mm, A)->vm_flags &= ~VM_MAYEXEC;
		EXPECT_EQ(do_mprotect(A, kPage, PROT_READ | PROT_EXEC), -EACCES);
		EXPECT_EQ(check_areas(mm), "");
	});
}

// The part before a hole keeps its change; the call reports the hole.
TEST_F(MmapTest, MprotectStopsAtAHoleAfterTheFirstPart)
{
	as_process([](struct mm_struct *mm) {
		ASSERT_EQ(map(A, 2 * kPage), (long)A);
		ASSERT_EQ(map(A + 3 * kPage, 2 * kPage), (long)(A + 3 * kPage));
		// The range is pages 1 to 4 and page 2 is the hole. Page 1 is already changed when the
		// walk reaches the hole, and pages 3 and 4 are never reached.
		EXPECT_EQ(do_mprotect(A + kPage, 4 * kPage, PROT_READ), -ENOMEM);
		EXPECT_EQ(flags_at(mm, A) & VM_WRITE, VM_WRITE);
		EXPECT_EQ(flags_at(mm, A + kPage) & (VM_READ | VM_WRITE), VM_READ) << "changed before the hole";
		EXPECT_EQ(flags_at(mm, A + 3 * kPage) & VM_WRITE, VM_WRITE) << "untouched after it";
		// Page 1 now differs from page 0 in its flags, so the first area is split between them.
		EXPECT_EQ(areas(mm), (Areas{{A, A + kPage}, {A + kPage, A + 2 * kPage}, {A + 3 * kPage, A + 5 * kPage}}));
		// Changing it back merges the pieces again; the counters follow the classes.
		EXPECT_EQ(do_mprotect(A + kPage, kPage, PROT_READ | PROT_WRITE), 0);
		EXPECT_EQ(areas(mm), (Areas{{A, A + 2 * kPage}, {A + 3 * kPage, A + 5 * kPage}}));
		// Private writable pages count as data: two before the hole and two after it.
		EXPECT_EQ(mm->data_vm, 4ul);
		// Another stop at the hole. Pages 0 and 1 leave the data count and enter the executable
		// one, while pages 3 and 4 remain data, so both counters end at 2.
		EXPECT_EQ(do_mprotect(A, 5 * kPage, PROT_READ | PROT_EXEC), -ENOMEM);
		EXPECT_EQ(mm->exec_vm, 2ul);
		EXPECT_EQ(mm->data_vm, 2ul);
		EXPECT_EQ(check_areas(mm), "");
	});
}

TEST_F(MmapTest, MremapArgumentRulesAndTheDuplicateWarning)
{
	as_process([](struct mm_struct *mm) {
		ASSERT_EQ(map(A, 2 * kPage), (long)A);
		// The order of the rows matters. The overlapping row asks for pages 1 and 2 while the old
		// range is pages 0 and 1, so they share page 1. In the adjacent row the old range is page
		// 0 alone and ends where the target starts, so it succeeds and leaves A unmapped. The row
		// after it still gets -EINVAL because its target is unaligned.
		struct Case {
			const char *what;
			unsigned long addr, old_len, new_len, flags, new_addr;
			long want;
		} cases[] = {
			{"unknown flag", A, kPage, kPage, 4, 0, -EINVAL},
			{"FIXED without MAYMOVE", A, kPage, kPage, MREMAP_FIXED, A + 16 * kPage, -EINVAL},
			{"unaligned address", A + 1, kPage, kPage, 0, 0, -EINVAL},
			{"new length 0", A, kPage, 0, 0, 0, -EINVAL},
			{"no area", A + 16 * kPage, kPage, 2 * kPage, 0, 0, -EFAULT},
			{"old length past the area", A, 3 * kPage, 4 * kPage, 0, 0, -EFAULT},
			{"duplicating a private mapping", A, 0, kPage, MREMAP_MAYMOVE, 0, -EINVAL},
			{"again", A, 0, kPage, MREMAP_MAYMOVE, 0, -EINVAL},
			{"overlapping fixed target", A, 2 * kPage, 2 * kPage, MREMAP_MAYMOVE | MREMAP_FIXED, A + kPage, -EINVAL},
			{"adjacent fixed target", A, kPage, kPage, MREMAP_MAYMOVE | MREMAP_FIXED, A + kPage, (long)(A + kPage)},
			{"unaligned fixed target", A, kPage, kPage, MREMAP_MAYMOVE | MREMAP_FIXED, A + 100, -EINVAL},
		};
		// Capture spans the whole table because two rows ask for a duplicate, by passing old
		// length 0, and only the first of them may log the warning.
		testing::internal::CaptureStderr();
		for (const auto &c : cases)
			EXPECT_EQ((long)do_mremap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.want) << c.what;
		std::string log = testing::internal::GetCapturedStderr();
		const std::string line = "attempted to duplicate a private mapping with mremap.  This is not supported.";
		size_t at = log.find(line);
		EXPECT_NE(at, std::string::npos) << log;
		// Searching from one character past the first match finds a second copy if there is one.
		EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once per boot";
		EXPECT_EQ(areas(mm), (Areas{{A + kPage, A + 2 * kPage}})) << "the first page moved over the second";
		EXPECT_EQ(check_areas(mm), "");
	});
}

TEST_F(MmapTest, MremapGrowsInPlaceMovesOrRefuses)
{
	as_process([](struct mm_struct *mm) {
		ASSERT_EQ(map(A, 2 * kPage), (long)A);
		// Room after it: in place.
		EXPECT_EQ(do_mremap(A, 2 * kPage, 4 * kPage, 0, 0), A);
		EXPECT_EQ(areas(mm), (Areas{{A, A + 4 * kPage}}));
		// total_vm is in pages and is followed through the whole test: 4 here, 5 with the
		// neighbour, 7 once the area has moved and grown to 6, 4 after it shrinks to 3, and 2 at
		// the end.
		EXPECT_EQ(mm->total_vm, 4ul);
		// A successor right after it: moves only with MAYMOVE.
		ASSERT_EQ(map(A + 4 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED), (long)(A + 4 * kPage));
		// The neighbour occupies page 4, so growing from 4 to 6 pages has no room in place, and
		// without MREMAP_MAYMOVE the call may not look elsewhere.
		EXPECT_EQ((long)do_mremap(A, 4 * kPage, 6 * kPage, 0, 0), -ENOMEM);
		unsigned long moved = do_mremap(A, 4 * kPage, 6 * kPage, MREMAP_MAYMOVE, 0);
		// Errors come back as small negative numbers cast to unsigned long, which are not
		// multiples of the page size, so this rejects them as well as a misaligned address.
		ASSERT_EQ(moved % kPage, 0ul) << (long)moved;
		EXPECT_NE(moved, A);
		// With the old range unmapped, the first area ending above A is the neighbour at page 4.
		EXPECT_EQ(find_vma(mm, A)->vm_start, A + 4 * kPage) << "the old range is gone";
		EXPECT_EQ(find_vma(mm, moved)->vm_end, moved + 6 * kPage);
		EXPECT_EQ(mm->total_vm, 7ul);
		// To a fixed place, shrinking on the way.
		EXPECT_EQ(do_mremap(moved, 6 * kPage, 3 * kPage, MREMAP_MAYMOVE | MREMAP_FIXED, 0x50000000), 0x50000000ul);
		// A null result means that no area ends above this address, which is stronger than the old
		// range being empty.
		EXPECT_EQ(find_vma(mm, moved), nullptr) << "nothing left at the old place";
		EXPECT_EQ(mm->total_vm, 4ul);
		// Shrinking in place.
		EXPECT_EQ(do_mremap(0x50000000, 3 * kPage, kPage, 0, 0), 0x50000000ul);
		EXPECT_EQ(find_vma(mm, 0x50000000)->vm_end, 0x50001000ul);
		EXPECT_EQ(mm->total_vm, 2ul);
		EXPECT_EQ(check_areas(mm), "");
	});
}

TEST_F(MmapTest, MsyncRules)
{
	as_process([](struct mm_struct *mm) {
		// Pages 0, 1 and 3 are mapped and page 2 is a hole. A range of four pages therefore
		// crosses the hole, and one of three pages ends in it.
		ASSERT_EQ(map(A, 2 * kPage), (long)A);
		ASSERT_EQ(map(A + 3 * kPage, kPage), (long)(A + 3 * kPage));
		struct Case {
			const char *what;
			unsigned long start, len;
			int flags, want;
		} cases[] = {
			{"MS_SYNC with MS_ASYNC", A, kPage, MS_SYNC | MS_ASYNC, -EINVAL},
			{"flag 8", A, kPage, 8, -EINVAL},
			{"unaligned", A + 1, kPage, MS_SYNC, -EINVAL},
			{"wrapping", A, ~0UL - A, MS_SYNC, -ENOMEM},
			{"empty", A, 0, MS_SYNC, 0},
			{"mapped", A, 2 * kPage, MS_SYNC, 0},
			{"over a hole", A, 4 * kPage, MS_ASYNC, -ENOMEM},
			{"ending in a hole", A, 3 * kPage, MS_SYNC, -ENOMEM},
			{"nothing mapped", A + 8 * kPage, kPage, MS_SYNC, -ENOMEM},
			{"invalidate unlocked", A, kPage, MS_INVALIDATE, 0},
		};
		for (const auto &c : cases)
			EXPECT_EQ(do_msync(c.start, c.len, c.flags), c.want) << c.what;
		// Locking waits until the table is done, because its last row needs MS_INVALIDATE to
		// succeed on unlocked memory. Afterwards one locked page out of the two in the range is
		// enough for -EBUSY.
		ASSERT_EQ(do_mlock(A, kPage, VM_LOCKED), 0);
		EXPECT_EQ(do_msync(A, 2 * kPage, MS_INVALIDATE), -EBUSY);
		EXPECT_EQ(check_areas(mm), "");
	});
}

// The limit counts pages already locked once; PROT_NONE memory is locked but cannot be
// populated.
TEST_F(MmapTest, MlockLimitsAndProtNone)
{
	as_process([](struct mm_struct *mm) {
		struct rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
		// The limit is in bytes while locked_vm counts pages, so this allows four pages.
		current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 4 * kPage;
		ASSERT_EQ(map(A, 8 * kPage), (long)A);
		// CAP_IPC_LOCK would lift the limit, so it must be absent for the refusals below to
		// happen.
		cred_test::without_capability lock(CAP_IPC_LOCK);
		EXPECT_EQ(do_mlock(A, 3 * kPage, VM_LOCKED), 0);
		EXPECT_EQ(mm->locked_vm, 3ul);
		// The range holds three pages that are already locked. Counted twice they would give 3 + 4
		// = 7 and the call would fail.
		EXPECT_EQ(do_mlock(A, 4 * kPage, VM_LOCKED), 0) << "3 pages counted once: 4 in all";
		EXPECT_EQ(mm->locked_vm, 4ul);
		EXPECT_EQ(do_mlock(A + 4 * kPage, kPage, VM_LOCKED), -ENOMEM) << "a fifth";
		EXPECT_EQ(mm->locked_vm, 4ul);
		// The start rounds down to A and the length grows by the same one byte, giving exactly one
		// page. A length of kPage here would reach into the second page.
		EXPECT_EQ(do_munlock(A + 1, kPage - 1), 0) << "one page from the start's page";
		EXPECT_EQ(mm->locked_vm, 3ul);
		EXPECT_EQ(flags_at(mm, A) & VM_LOCKED, 0ul);
		EXPECT_EQ(flags_at(mm, A + kPage) & VM_LOCKED, VM_LOCKED);
		EXPECT_EQ(do_munlock(A, 8 * kPage), 0);
		EXPECT_EQ(mm->locked_vm, 0ul);
		// Partial locking split the area, so every piece on the list is checked, not just the one
		// at A.
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
			EXPECT_EQ(vma->vm_flags & VM_LOCKED, 0ul) << std::hex << vma->vm_start;

		ASSERT_EQ(map(A + 16 * kPage, 2 * kPage, PROT_NONE), (long)(A + 16 * kPage));
		EXPECT_EQ(do_mlock(A + 16 * kPage, 2 * kPage, VM_LOCKED), -ENOMEM);
		// The flag is set before the pages are populated, so a failure to populate does not undo
		// the lock.
		EXPECT_EQ(flags_at(mm, A + 16 * kPage) & VM_LOCKED, VM_LOCKED) << "locked all the same";
		// Even with the two PROT_NONE pages counted, a third is within the limit of four, so the
		// error comes from the missing area.
		EXPECT_EQ(do_mlock(A + 20 * kPage, kPage, VM_LOCKED), -ENOMEM) << "no area";
		// A limit of zero without the capability means no right to lock at all, reported as -EPERM
		// rather than the -ENOMEM of an exceeded limit.
		current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 0;
		EXPECT_EQ(do_mlock(A, kPage, VM_LOCKED), -EPERM) << "no limit and no capability";
		EXPECT_EQ(do_mlockall(MCL_CURRENT), -EPERM);
		// The limit is kept in current->signal, not in mm, so it is put back by hand.
		current->signal->rlim[RLIMIT_MEMLOCK] = saved;
		EXPECT_EQ(check_areas(mm), "");
	});
}

TEST_F(MmapTest, MlockallFlagsAndFutureMappings)
{
	as_process([](struct mm_struct *mm) {
		// Refused are no flags, MCL_ONFAULT without MCL_CURRENT or MCL_FUTURE to apply it to, an
		// unknown bit alone, and an unknown bit beside a valid one.
		for (int bad : {0, MCL_ONFAULT, 8, MCL_CURRENT | 16})
			EXPECT_EQ(do_mlockall(bad), -EINVAL) << bad;
		ASSERT_EQ(map(A, 2 * kPage), (long)A);
		EXPECT_EQ(do_mlockall(MCL_CURRENT | MCL_FUTURE), 0);
		EXPECT_EQ(mm->locked_vm, 2ul);
		// MCL_FUTURE works through def_flags, which new mappings inherit. This is why the next map
		// comes out locked without a call to mlock.
		EXPECT_EQ(mm->def_flags & VM_LOCKED, VM_LOCKED);
		ASSERT_EQ(map(A + 4 * kPage, kPage), (long)(A + 4 * kPage));
		EXPECT_EQ(flags_at(mm, A + 4 * kPage) & VM_LOCKED, VM_LOCKED) << "future mappings are locked";
		EXPECT_EQ(mm->locked_vm, 3ul);
		// Both halves must be undone: the lock on existing areas and the default for later ones.
		EXPECT_EQ(do_munlockall(), 0);
		EXPECT_EQ(mm->locked_vm, 0ul);
		EXPECT_EQ(mm->def_flags & VM_LOCKED, 0ul);
		EXPECT_EQ(flags_at(mm, A) & VM_LOCKED, 0ul);
		EXPECT_EQ(check_areas(mm), "");
	});
}

TEST_F(MmapTest, MincoreOfFreshAnonymousMemoryIsAllZero)
{
	as_process([](struct mm_struct *mm) {
		ASSERT_EQ(map(A, 6 * kPage), (long)A);
		cred_test::user_memory user;
		auto out = user.alloc<unsigned char>(8);
		unsigned char *vec = out.k;
		unsigned char *uvec = out.u;
		// The filler tells a written zero from a byte that was never touched.
		memset(vec, 0xaa, 8);
		// The length is 100 bytes short of six pages and rounds up, so six result bytes are
		// written and the seventh keeps its filler.
		EXPECT_EQ(do_mincore_range(A, 6 * kPage - 100, uvec), 0);
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(vec[i], 0) << i;
		EXPECT_EQ(vec[6], 0xaa) << "one byte per page, no more";
		EXPECT_EQ(do_mincore_range(A + 1, kPage, uvec), -EINVAL);
		EXPECT_EQ(do_mincore_range(A, 8 * kPage, uvec), -ENOMEM) << "past the area";
		EXPECT_EQ(do_mincore_range(A + 16 * kPage, kPage, uvec), -ENOMEM);
		EXPECT_EQ(do_mincore_range(A, kPage, (unsigned char *)~0UL), -EFAULT);
	});
}

} // namespace

namespace {

// The entry mapping addr, or 0.
u64 entry_at(struct mm_struct *mm, unsigned long addr)
{
	// Each level is read once and must be a table before the walk goes down. An empty or block
	// entry higher up gives 0, and so does an empty last-level entry, so callers can compare with
	// 0 for "no page".
	u64 pud = READ_ONCE(*pud_offset(pgd_offset(mm, addr), addr));
	if (!pgtable_entry_is_table(pud))
		return 0;
	u64 pmd = READ_ONCE(*pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr));
	if (!pgtable_entry_is_table(pmd))
		return 0;
	return READ_ONCE(*pte_offset_map(pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr), addr));
}

// Faults in the page at addr as a user write, holding mmap_sem for reading across both the lookup
// and the fault. A write is needed because a read of untouched anonymous memory would not give the
// writable entry that the test expects. The address must lie in a mapped area.
void touch(struct mm_struct *mm, unsigned long addr)
{
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	ASSERT_NE(vma, nullptr);
	EXPECT_EQ(handle_mm_fault(vma, addr, FAULT_FLAG_WRITE | FAULT_FLAG_USER) & VM_FAULT_ERROR, 0u);
	up_read(&mm->mmap_sem);
}

// With pages faulted in: mprotect rewrites their entries, mremap carries them to the new
// place, and mincore sees them.
TEST_F(MmapTest, ChangesReachTheEntriesOfFaultedPages)
{
	as_process([](struct mm_struct *mm) {
		ASSERT_EQ(map(A, 4 * kPage), (long)A);
		// Page 3 is left untouched on purpose: it must show as absent in mincore and still have no
		// entry after the move.
		for (unsigned long i = 0; i < 3; i++)
			touch(mm, A + i * kPage);
		u64 before = entry_at(mm, A + kPage);
		ASSERT_TRUE(pte_present(before));
		ASSERT_TRUE(pte_write(before));

		EXPECT_EQ(do_mprotect(A, 4 * kPage, PROT_READ), 0);
		u64 ro = entry_at(mm, A + kPage);
		EXPECT_TRUE(pte_present(ro));
		EXPECT_FALSE(pte_write(ro)) << "read-only after mprotect";
		// The same frame number shows that only the rights changed and the page was not replaced.
		EXPECT_EQ(pte_pfn(ro), pte_pfn(before));

		cred_test::user_memory user;
		auto out = user.alloc<unsigned char>(4);
		EXPECT_EQ(do_mincore_range(A, 4 * kPage, out.u), 0);
		EXPECT_EQ(std::vector<unsigned char>(out.k, out.k + 4), (std::vector<unsigned char>{1, 1, 1, 0}));

		// Growing against a neighbour moves the area with its pages.
		ASSERT_EQ(map(A + 4 * kPage, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), (long)(A + 4 * kPage));
		unsigned long moved = do_mremap(A, 4 * kPage, 8 * kPage, MREMAP_MAYMOVE, 0);
		ASSERT_EQ(moved % kPage, 0ul) << (long)moved;
		EXPECT_EQ(entry_at(mm, A + kPage), 0u) << "nothing left at the old place";
		u64 after = entry_at(mm, moved + kPage);
		EXPECT_TRUE(pte_present(after));
		EXPECT_EQ(pte_pfn(after), pte_pfn(before)) << "the same page at the new place";
		EXPECT_EQ(entry_at(mm, moved + 3 * kPage), 0u);
		// Three pages were touched, and moving their entries must neither lose nor double-count
		// them.
		EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 3ul);
		EXPECT_EQ(check_areas(mm), "");
	});
}

} // namespace
