// The areas of an address space: mmap's argument rules and placement, the area limit on
// each side, the top-down search and its fallback, the stack guard gap, merging, brk and
// stack growth, and the lookups over the gap-augmented tree.
#include "mmap_fixture.h"

#include <ombri/errno.h>
#include <ombri/security.h>

using namespace mmap_test;

namespace {

TEST_F(MmapTest, ArgumentRulesAndHints)
{
	as_process([](struct mm_struct *mm) {
		struct Case {
			const char *what;
			unsigned long addr, len, flags;
			long want;  // 0: any page-aligned address
		} cases[] = {
			{"length 0", 0, 0, MAP_PRIVATE, -EINVAL},
			{"length rounding to 0", 0, ~0UL - 100, MAP_PRIVATE, -ENOMEM},
			{"no mapping type", 0, kPage, 0, -EINVAL},
			{"hint below mmap_min_addr is raised", 4096, kPage, MAP_PRIVATE, 32768},
			{"hint at mmap_min_addr", 32768 + 8 * kPage, kPage, MAP_PRIVATE, 32768 + 8 * kPage},
			{"unaligned hint is rounded up", 0x100000001UL, kPage, MAP_PRIVATE, 0x100001000L},
			{"shared anonymous needs its backing", 0, kPage, MAP_SHARED, -ENODEV},
			{"huge pages", 0, kPage, MAP_PRIVATE | MAP_HUGETLB, -EINVAL},
			{"beyond the task size", kTask64 - kPage, 2 * kPage, MAP_PRIVATE | MAP_FIXED, -ENOMEM},
		};
		for (const auto &c : cases) {
			long got = map(c.addr, c.len, PROT_READ | PROT_WRITE, c.flags);
			if (c.want)
				EXPECT_EQ(got, c.want) << c.what;
			else
				EXPECT_EQ(got % kPage, 0) << c.what;
			EXPECT_EQ(check_areas(mm), "") << c.what;
		}
		EXPECT_EQ(ksys_mmap_pgoff(0, kPage, PROT_READ, MAP_PRIVATE, 3, 0), -EBADF) << "no descriptor names a file";
	});
}

TEST_F(MmapTest, FixedNoReplaceLeavesTheMappingAlone)
{
	as_process([](struct mm_struct *mm) {
		ASSERT_EQ(map(0x10000000, 4 * kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x10000000);
		struct vm_area_struct *vma = find_vma(mm, 0x10000000);
		EXPECT_EQ(map(0x10002000, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED_NOREPLACE), -EEXIST);
		EXPECT_EQ(find_vma(mm, 0x10000000), vma);
		EXPECT_EQ(vma->vm_end, 0x10004000ul);
		EXPECT_EQ(vma->vm_flags & (VM_READ | VM_WRITE), VM_READ);
		EXPECT_EQ(mm->map_count, 1);
		// Just beside it, it maps.
		EXPECT_EQ(map(0x10004000, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED_NOREPLACE), 0x10004000);
		// MAP_FIXED replaces what it covers.
		EXPECT_EQ(map(0x10001000, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 0x10001000);
		EXPECT_EQ(areas(mm), (std::vector<std::pair<unsigned long, unsigned long>>{
					     {0x10000000, 0x10001000}, {0x10001000, 0x10002000}, {0x10002000, 0x10004000},
					     {0x10004000, 0x10005000}}));
		EXPECT_EQ(mm->total_vm, 5ul);
		EXPECT_EQ(check_areas(mm), "");
	});
}

// The limit is tested strictly above it for a new mapping, and at it for a hole.
TEST_F(MmapTest, AreaLimitOnEachSide)
{
	as_process([](struct mm_struct *mm) {
		ASSERT_EQ(sysctl_max_map_count, 65530);
		// Separate areas: a one-page hole between neighbours keeps them from merging. The
		// first has three pages, for punching holes.
		const unsigned long base = 0x100000000UL;
		ASSERT_EQ(map(base, 3 * kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED), (long)base);
		for (unsigned long i = 1; i < 65530; i++)
			ASSERT_EQ(map(base + 4 * kPage * i, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED),
				  (long)(base + 4 * kPage * i));
		ASSERT_EQ(mm->map_count, 65530);
		EXPECT_EQ(vm_munmap(base + kPage, kPage), -ENOMEM) << "a hole at the limit";
		EXPECT_EQ(mm->map_count, 65530);
		EXPECT_GT(map(0, kPage, PROT_READ), 0) << "a new area at the limit";
		EXPECT_EQ(mm->map_count, 65531);
		EXPECT_EQ(map(0, kPage, PROT_READ), -ENOMEM) << "above the limit";
		EXPECT_EQ(mm->map_count, 65531);
		// Whole areas always go.
		EXPECT_EQ(vm_munmap(base + 4 * kPage, kPage), 0);
		EXPECT_EQ(vm_munmap(base + 8 * kPage, kPage), 0);
		ASSERT_EQ(mm->map_count, 65529);
		EXPECT_EQ(vm_munmap(base + kPage, kPage), 0) << "a hole below the limit";
		EXPECT_EQ(mm->map_count, 65530);
		EXPECT_EQ(check_areas(mm), "");
	});
}

// Top-down placement takes the top of the window, and with no room below mmap_base falls
// back to the space above the bottom-up base: 0x2000000000 for 64-bit tasks, 0x40000000
// for 32-bit ones.
TEST_F(MmapTest, TopDownPlacementAndFallback)
{
	struct Case {
		unsigned long task_size, mmap_base, want;
	} cases[] = {
		{kTask64, 0x7000000000UL, 0x7000000000UL - 2 * kPage},
		{kTask64, 0x9000, kBase64},
		{0xfffff000UL, 0xf0000000UL, 0xf0000000UL - 2 * kPage},
		{0xfffff000UL, 0x9000, kBase32},
	};
	for (const auto &c : cases) {
		as_process([&](struct mm_struct *mm) {
			mm->task_size = c.task_size;
			mm->mmap_base = c.mmap_base;
			EXPECT_EQ(map(0, 2 * kPage), (long)c.want) << std::hex << c.task_size << " " << c.mmap_base;
			// The next one goes below the first, or above it bottom-up.
			EXPECT_EQ(map(0, 2 * kPage), (long)(c.mmap_base > 0x9000 ? c.want - 2 * kPage : c.want + 2 * kPage));
			EXPECT_EQ(check_areas(mm), "");
		});
	}
}

// No mapping lands within stack_guard_gap below a stack, whether asked for by hint or
// found by the search; the last address outside the gap is taken.
TEST_F(MmapTest, StackGuardGapIsKeptFree)
{
	ASSERT_EQ(stack_guard_gap, 1ul << 20);
	const unsigned long stack = 0x6000000000UL;
	as_process(
		[&](struct mm_struct *mm) {
			ASSERT_EQ(map(stack, 16 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN),
				  (long)stack);
			unsigned long edge = stack - (1UL << 20);
			// A hint just inside the gap is not honoured; one just outside it is.
			long inside = map(edge - kPage + kPage, kPage);
			EXPECT_NE(inside, (long)edge);
			EXPECT_TRUE(inside + kPage <= edge || inside >= (long)stack) << std::hex << inside;
			EXPECT_EQ(map(edge - kPage, kPage), (long)(edge - kPage));
			// The top-down search from just above the stack keeps the gap too.
			mm->mmap_base = stack;
			long found = map(0, kPage);
			EXPECT_LE(found + kPage, (long)(edge - kPage)) << std::hex << found;
			EXPECT_EQ(check_areas(mm), "");
		},
		stack + 16 * kPage + (1UL << 30));
}

TEST_F(MmapTest, MergesNeedEqualFlagsAndNames)
{
	as_process([](struct mm_struct *mm) {
		const unsigned long a = 0x30000000;
		ASSERT_EQ(map(a, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), (long)a);
		ASSERT_EQ(map(a + kPage, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), (long)(a + kPage));
		EXPECT_EQ(mm->map_count, 1) << "equal neighbours merge";
		// A mapping filling the hole between two equal areas joins all three.
		ASSERT_EQ(map(a + 3 * kPage, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), (long)(a + 3 * kPage));
		EXPECT_EQ(mm->map_count, 2);
		ASSERT_EQ(map(a + 2 * kPage, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), (long)(a + 2 * kPage));
		EXPECT_EQ(areas(mm), (std::vector<std::pair<unsigned long, unsigned long>>{{a, a + 4 * kPage}}));
		// Other flags stay apart.
		ASSERT_EQ(map(a + 4 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED), (long)(a + 4 * kPage));
		EXPECT_EQ(mm->map_count, 2);
		// So does another name.
		static const char name[] = "named";
		find_vma(mm, a)->anon_name = name;
		ASSERT_EQ(map(a - kPage, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), (long)(a - kPage));
		EXPECT_EQ(mm->map_count, 3);
		EXPECT_EQ(check_areas(mm), "");
	});
}

TEST_F(MmapTest, FindVmaAndItsNeighbours)
{
	as_process([](struct mm_struct *mm) {
		struct vm_area_struct *prev = reinterpret_cast<struct vm_area_struct *>(1);
		EXPECT_EQ(find_vma_prev(mm, 0x1000, &prev), nullptr);
		EXPECT_EQ(prev, nullptr) << "empty";
		for (unsigned long i = 0; i < 64; i++)
			ASSERT_EQ(map(0x40000000 + i * 4 * kPage, 2 * kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED),
				  (long)(0x40000000 + i * 4 * kPage));
		for (unsigned long i = 0; i < 64; i++) {
			unsigned long start = 0x40000000 + i * 4 * kPage;
			struct vm_area_struct *vma = find_vma(mm, start - 1);
			ASSERT_NE(vma, nullptr);
			EXPECT_EQ(vma->vm_start, start) << "the first area ending above the address";
			EXPECT_EQ(find_vma(mm, start + 2 * kPage - 1), vma) << "its last byte";
			EXPECT_NE(find_vma(mm, start + 2 * kPage), vma) << "its end";
			EXPECT_EQ(find_vma_intersection(mm, start + 2 * kPage, start + 4 * kPage), nullptr);
		}
		struct vm_area_struct *last = find_vma_prev(mm, 0x50000000, &prev);
		EXPECT_EQ(last, nullptr);
		ASSERT_NE(prev, nullptr);
		EXPECT_EQ(prev->vm_end, 0x40000000ul + 63 * 4 * kPage + 2 * kPage) << "the rightmost";
		struct vm_area_struct *spf = spf_get_vma(mm, 0x40000000 + kPage);
		ASSERT_NE(spf, nullptr);
		EXPECT_EQ(atomic_read(&spf->vm_ref_count), 2);
		spf_put_vma(spf);
		EXPECT_EQ(check_areas(mm), "");
	});
}

// A speculative reference keeps an unmapped area's memory until it is put.
TEST_F(MmapTest, SpeculativeReferenceOutlivesTheUnmap)
{
	as_process([](struct mm_struct *mm) {
		ASSERT_EQ(map(0x50000000, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED), 0x50000000);
		struct vm_area_struct *vma = spf_get_vma(mm, 0x50000000);
		ASSERT_NE(vma, nullptr);
		unsigned long seq = mm->vmacache_seqnum;
		EXPECT_EQ(vm_munmap(0x50000000, kPage), 0);
		EXPECT_GT(mm->vmacache_seqnum, seq) << "cached lookups go stale";
		EXPECT_EQ(find_vma(mm, 0), nullptr);
		// Still readable under the reference (ASan would report a freed object).
		EXPECT_EQ(vma->vm_start, 0x50000000ul);
		EXPECT_EQ(atomic_read(&vma->vm_ref_count), 1);
		spf_put_vma(vma);
	});
}

TEST_F(MmapTest, BrkGrowsShrinksAndRefuses)
{
	as_process([](struct mm_struct *mm) {
		const unsigned long start = 0x20000000;
		mm->start_brk = mm->brk = start;
		EXPECT_EQ(do_brk_syscall(start - 1), start) << "below start_brk: the old break";
		EXPECT_EQ(do_brk_syscall(start + 3 * kPage + 10), start + 3 * kPage + 10);
		EXPECT_EQ(areas(mm), (std::vector<std::pair<unsigned long, unsigned long>>{{start, start + 4 * kPage}}));
		// Part of a page less keeps the page.
		EXPECT_EQ(do_brk_syscall(start + 3 * kPage + 1), start + 3 * kPage + 1);
		EXPECT_EQ(find_vma(mm, start)->vm_end, start + 4 * kPage);
		EXPECT_EQ(do_brk_syscall(start + 3 * kPage), start + 3 * kPage);
		EXPECT_EQ(find_vma(mm, start)->vm_end, start + 3 * kPage);
		// The heap stops a page short of the next area.
		ASSERT_EQ(map(start + 8 * kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED), (long)(start + 8 * kPage));
		EXPECT_EQ(do_brk_syscall(start + 7 * kPage), start + 7 * kPage);
		EXPECT_EQ(do_brk_syscall(start + 7 * kPage + 1), start + 7 * kPage) << "no page between heap and area";
		EXPECT_EQ(do_brk_syscall(start), start);
		EXPECT_EQ(find_vma(mm, start)->vm_start, start + 8 * kPage);
		EXPECT_EQ(vm_brk_flags(0x21000000, kPage, VM_WRITE), -EINVAL) << "only VM_EXEC may be asked";
		EXPECT_EQ(vm_brk_flags(0x21000000, 0, 0), 0);
		EXPECT_EQ(vm_brk_flags(0x21000000, ~0UL - 10, 0), -ENOMEM);
		EXPECT_EQ(vm_brk_flags(0x21000000, 10, VM_EXEC), 0);
		EXPECT_EQ(find_vma(mm, 0x21000000)->vm_flags & VM_EXEC, VM_EXEC);
		EXPECT_EQ(check_areas(mm), "");
	});
}

// A stack grows down to the guard gap above an accessible area and no further, and never
// below mmap_min_addr.
TEST_F(MmapTest, StackGrowthStopsAtTheGuardGap)
{
	as_process([](struct mm_struct *mm) {
		const unsigned long below = 0x40000000, stack = below + kPage + (1UL << 20) + 4 * kPage;
		ASSERT_EQ(map(below, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED), (long)below);
		ASSERT_EQ(map(stack, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), (long)stack);
		struct vm_area_struct *vma = find_vma(mm, stack);
		const unsigned long limit = below + kPage + (1UL << 20);
		EXPECT_EQ(expand_stack(vma, limit - kPage), -ENOMEM) << "a page into the gap";
		EXPECT_EQ(vma->vm_start, stack);
		EXPECT_EQ(expand_stack(vma, limit), 0) << "exactly the gap";
		EXPECT_EQ(vma->vm_start, limit);
		EXPECT_EQ(vma->vm_pgoff, limit >> 12);
		EXPECT_EQ(mm->stack_vm, 5ul);
		EXPECT_EQ(find_extend_vma(mm, limit + 10), vma);
		EXPECT_EQ(check_areas(mm), "");
		// An inaccessible area below does not hold the stack back.
		ASSERT_EQ(map(below, kPage, PROT_NONE, MAP_PRIVATE | MAP_FIXED), (long)below);
		EXPECT_EQ(find_extend_vma(mm, below + kPage + 1), vma);
		EXPECT_EQ(vma->vm_start, below + kPage);
		EXPECT_EQ(check_areas(mm), "");
	});
	as_process([](struct mm_struct *mm) {
		ASSERT_EQ(map(0x9000, kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN), 0x9000);
		struct vm_area_struct *vma = find_vma(mm, 0x9000);
		EXPECT_EQ(expand_stack(vma, 0x7fff), -EPERM);
		EXPECT_EQ(expand_stack(vma, 0x8000), 0);
	});
}

TEST_F(MmapTest, RlimitDataWarnsOnceAndRefuses)
{
	as_process([](struct mm_struct *mm) {
		struct rlimit saved = current->signal->rlim[RLIMIT_DATA];
		current->signal->rlim[RLIMIT_DATA].rlim_cur = 4 * kPage;
		testing::internal::CaptureStderr();
		EXPECT_EQ(map(0, 4 * kPage), (long)(0x7000000000UL - 4 * kPage)) << "at the limit";
		EXPECT_EQ(map(0, kPage), -ENOMEM);
		EXPECT_EQ(map(0, kPage), -ENOMEM);
		EXPECT_GT(map(0, kPage, PROT_READ), 0) << "read-only memory is not data";
		std::string log = testing::internal::GetCapturedStderr();
		const std::string line = "VmData 20480 exceed data ulimit 16384. Update limits or use boot option "
					 "ignore_rlimit_data.";
		size_t at = log.find(line);
		EXPECT_NE(at, std::string::npos) << log;
		EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once";
		current->signal->rlim[RLIMIT_DATA] = saved;
		EXPECT_EQ(mm->data_vm, 4ul);
	});
}

} // namespace
