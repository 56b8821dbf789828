// The page walk over real tables in the RAM window: which callbacks see which ranges, and
// how results end or shape the walk.
#include "fault_fixture.h"

#include <string>
#include <vector>

#include <ombri/errno.h>
#include <ombri/pagewalk.h>

using namespace fault_test;

namespace {

constexpr unsigned long kBase = 0x400000;   // a PMD boundary
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long R = FAULT_FLAG_USER;
constexpr unsigned long W = FAULT_FLAG_WRITE | FAULT_FLAG_USER;

struct walk_log {
	std::vector<std::string> calls;
	int fail_at_pte = -1;    // the pte_entry call that returns -EIO
	int test_result = 0;     // what test_walk answers for a raw-frame area
	int pte_calls = 0;
};

std::string range(const char *what, unsigned long a, unsigned long b)
{
	char buf[96];
	snprintf(buf, sizeof(buf), "%s %lx-%lx", what, a, b);
	return buf;
}

walk_log *log_of(struct mm_walk *walk) { return static_cast<walk_log *>(walk->private_); }

int on_hole(unsigned long a, unsigned long b, struct mm_walk *walk)
{
	log_of(walk)->calls.push_back(range("hole", a, b));
	return 0;
}

int on_pmd(u64 *, unsigned long a, unsigned long b, struct mm_walk *walk)
{
	log_of(walk)->calls.push_back(range("pmd", a, b));
	return 0;
}

// Only present entries are logged: the walk calls for every entry of a table.
int on_pte(u64 *pte, unsigned long a, unsigned long b, struct mm_walk *walk)
{
	walk_log *log = log_of(walk);
	if (log->pte_calls++ == log->fail_at_pte)
		return -EIO;
	if (pte_present(*pte))
		log->calls.push_back(range(pte_pfn(*pte) == zero_pfn ? "zero" : "page", a, b));
	return 0;
}

int on_test(unsigned long a, unsigned long b, struct mm_walk *walk)
{
	log_of(walk)->calls.push_back(range("test", a, b));
	return (walk->vma->vm_flags & VM_PFNMAP) ? log_of(walk)->test_result : 0;
}

class PageWalk : public mm_fixture {
protected:
	struct vm_area_struct *raw = nullptr;

	// [kBase, +2P) anonymous, both pages touched (one read, one written); a hole; a raw-frame
	// area [kBase+4P, +5P) with one frame in it; a hole; [kBase+PMD-P, +PMD+P) across the
	// PMD boundary with only its second page written.
	void SetUp() override
	{
		mm_fixture::SetUp();
		down_write(&mm->mmap_sem);
		struct vm_area_struct *a = add_vma(mm, kBase, kBase + 2 * P, kAnonFlags);
		ASSERT_EQ(handle_mm_fault(a, kBase, R), 0u);
		ASSERT_EQ(handle_mm_fault(a, kBase + P, W), 0u);
		raw = add_vma(mm, kBase + 4 * P, kBase + 5 * P, VM_READ | VM_SHARED | VM_MAYSHARE | VM_PFNMAP | VM_IO);
		ASSERT_EQ(vmf_insert_pfn(raw, kBase + 4 * P, 0x9000), (vm_fault_t)VM_FAULT_NOPAGE);
		struct vm_area_struct *c = add_vma(mm, kBase + PMD_SIZE - P, kBase + PMD_SIZE + P, kAnonFlags);
		ASSERT_EQ(handle_mm_fault(c, kBase + PMD_SIZE, W), 0u);
	}
	void TearDown() override
	{
		up_write(&mm->mmap_sem);
		mm_fixture::TearDown();
	}
};

TEST_F(PageWalk, HolesAreasAndTablesComeInAddressOrder)
{
	const unsigned long M = PMD_SIZE;
	struct mm_walk_ops ops = {};
	ops.pmd_entry = on_pmd;
	ops.pte_entry = on_pte;
	ops.pte_hole = on_hole;
	walk_log log;
	// From a page below the first area to a page past the last: the raw-frame area is a hole
	// of its own, and the tables under the last area's second page come from a PMD of their
	// own.
	ASSERT_EQ(walk_page_range(mm, kBase - P, kBase + M + 2 * P, &ops, &log), 0);
	std::vector<std::string> want = {
		range("hole", kBase - P, kBase),
		range("pmd", kBase, kBase + 2 * P),
		range("zero", kBase, kBase + P),
		range("page", kBase + P, kBase + 2 * P),
		range("hole", kBase + 2 * P, kBase + 4 * P),
		range("hole", kBase + 4 * P, kBase + 5 * P),
		range("hole", kBase + 5 * P, kBase + M - P),
		range("pmd", kBase + M - P, kBase + M),
		range("pmd", kBase + M, kBase + M + P),
		range("page", kBase + M, kBase + M + P),
		range("hole", kBase + M + P, kBase + M + 2 * P),
	};
	EXPECT_EQ(log.calls, want);
	// Every entry of each table range was offered: 2 + 1 + 1.
	EXPECT_EQ(log.pte_calls, 4);
}

TEST_F(PageWalk, TestWalkDecidesOverRawFrameAreas)
{
	struct mm_walk_ops ops = {};
	ops.pte_entry = on_pte;
	ops.pte_hole = on_hole;
	const unsigned long a = kBase + 4 * P, b = kBase + 5 * P;
	struct {
		const char *what;
		bool with_test;
		int test_result;
		int ret;
		std::vector<std::string> calls;
	} cases[] = {
		{"no test_walk: a hole", false, 0, 0, {range("hole", a, b)}},
		{"test_walk 0: its tables", true, 0, 0, {range("test", a, b), range("page", a, b)}},
		{"test_walk 1: skipped", true, 1, 0, {range("test", a, b)}},
		{"test_walk -EPERM: the end", true, -EPERM, -EPERM, {range("test", a, b)}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ops.test_walk = c.with_test ? on_test : nullptr;
		walk_log log;
		log.test_result = c.test_result;
		EXPECT_EQ(walk_page_range(mm, a, b, &ops, &log), c.ret);
		EXPECT_EQ(log.calls, c.calls);
		log = walk_log{};
		log.test_result = c.test_result;
		EXPECT_EQ(walk_page_vma(raw, &ops, &log), c.ret);
		EXPECT_EQ(log.calls, c.calls);
	}
}

TEST_F(PageWalk, ResultsAndBadRangesEndTheWalk)
{
	struct mm_walk_ops ops = {};
	ops.pte_entry = on_pte;
	ops.pte_hole = on_hole;
	walk_log log;
	log.fail_at_pte = 1;
	EXPECT_EQ(walk_page_range(mm, kBase, kBase + 2 * P, &ops, &log), -EIO);
	EXPECT_EQ(log.calls, std::vector<std::string>{range("zero", kBase, kBase + P)});

	// The last range that walks and the first that does not.
	log = walk_log{};
	EXPECT_EQ(walk_page_range(mm, kBase, kBase + 1, &ops, &log), 0);
	EXPECT_EQ(walk_page_range(mm, kBase, kBase, &ops, &log), -EINVAL);
	EXPECT_EQ(walk_page_range(mm, kBase + P, kBase, &ops, &log), -EINVAL);
	EXPECT_EQ(walk_page_range(nullptr, kBase, kBase + P, &ops, &log), -EINVAL);
}

TEST_F(PageWalk, ACorruptMiddleEntryIsClearedAndWalkedAsAHole)
{
	u64 *pmds = pgtable_entry_table(mm->pgd[pgd_index(kBase)]);
	const unsigned long far = kBase + 8 * PMD_SIZE;
	// A block entry where user tables hold only tables.
	pmds[pmd_index(far)] = 0x40000000 | 1;
	struct vm_area_struct *vma = add_vma(mm, far, far + P, kAnonFlags);
	(void)vma;
	struct mm_walk_ops ops = {};
	ops.pte_entry = on_pte;
	ops.pte_hole = on_hole;
	walk_log log;
	testing::internal::CaptureStderr();
	EXPECT_EQ(walk_page_range(mm, far, far + P, &ops, &log), 0);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("bad pmd 0000000040000001"), std::string::npos) << err;
	EXPECT_EQ(log.calls, std::vector<std::string>{range("hole", far, far + P)});
	EXPECT_EQ(pmds[pmd_index(far)], 0u);
}

} // namespace
