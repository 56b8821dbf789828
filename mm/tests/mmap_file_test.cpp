// File areas of an address space side by side: neighbours of one file join only where their
// file offsets run on from one another, since a joined area maps its pages by one offset.
#include "tmpfs_fixture.h"

#include <ombri/mman.h>

using namespace tmpfs_test;

namespace {

constexpr unsigned long kAddr = 0x10000000UL;

long map_page(struct file *f, unsigned long addr, unsigned long pgoff)
{
	return (long)vm_mmap_pages(f, addr, kPg, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, pgoff);
}

TEST(MmapFile, NeighboursMergeOnlyWhereTheirOffsetsRunOn)
{
	in_process([](struct mm_struct *mm) {
		tmpfs_mount m;
		tmpfs_file f(m.mnt, 4 * kPg);
		// Page i holds 'a' + i.
		for (unsigned long i = 0; i < 4; i++)
			ASSERT_EQ(f.write((loff_t)(i * kPg), std::string(kPg, (char)('a' + i))), (ssize_t)kPg);

		// Page 0 at A and page 2 at A + 4096: the second must keep its own offset.
		ASSERT_EQ(map_page(f.f, kAddr, 0), (long)kAddr);
		ASSERT_EQ(map_page(f.f, kAddr + kPg, 2), (long)(kAddr + kPg));
		EXPECT_EQ(mm->map_count, 2);
		EXPECT_EQ(user_read(kAddr, 1), "a");
		EXPECT_EQ(user_read(kAddr + kPg, 1), "c");
		struct vm_area_struct *second = find_vma(mm, kAddr + kPg);
		ASSERT_NE(second, nullptr);
		EXPECT_EQ(second->vm_start, kAddr + kPg);
		EXPECT_EQ(second->vm_pgoff, 2ul);

		// Page 3 right after page 2 runs on from it: the two become one area.
		ASSERT_EQ(map_page(f.f, kAddr + 2 * kPg, 3), (long)(kAddr + 2 * kPg));
		EXPECT_EQ(mm->map_count, 2);
		second = find_vma(mm, kAddr + kPg);
		ASSERT_NE(second, nullptr);
		EXPECT_EQ(second->vm_start, kAddr + kPg);
		EXPECT_EQ(second->vm_end, kAddr + 3 * kPg);
		EXPECT_EQ(second->vm_pgoff, 2ul);
		EXPECT_EQ(user_read(kAddr + 2 * kPg, 1), "d");
		EXPECT_EQ(user_read(kAddr + kPg, 1), "c");
		EXPECT_EQ(vm_munmap(kAddr, 4 * kPg), 0);
	});
}

} // namespace
