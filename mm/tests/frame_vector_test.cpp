// Frame vectors on the host: the pages behind a user range pinned into a vector, converted
// to frame numbers and back, and released; I/O mappings and unmapped ranges refused.
#include "tmpfs_fixture.h"

#include <ombri/frame_vector.h>
#include <ombri/page-flags.h>

using namespace tmpfs_test;

namespace {

constexpr unsigned long kAddr = 0x10000000UL;

TEST(FrameVector, SizesOnEachSideOfTheLimits)
{
	run_in_task([] {
		std::string log = vfs_test::captured([] {
			EXPECT_EQ(frame_vector_create(0), nullptr);
			EXPECT_EQ(frame_vector_create(1u << 27), nullptr);
		});
		EXPECT_EQ(vfs_test::count_of(log, "WARNING: CPU:"), 2u) << log;
		struct frame_vector *vec = frame_vector_create(1);
		ASSERT_NE(vec, nullptr);
		EXPECT_EQ(vec->nr_allocated, 1u);
		EXPECT_EQ(frame_vector_count(vec), 0u);
		frame_vector_destroy(vec);
	});
}

TEST(FrameVector, PinsConvertsAndReleases)
{
	in_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, 4 * kPg), (long)kAddr);
		ASSERT_TRUE(user_write(kAddr, "first"));
		struct frame_vector *vec = frame_vector_create(4);
		ASSERT_NE(vec, nullptr);
		// Missing pages are faulted in.
		ASSERT_EQ(get_vaddr_frames(kAddr, 4, FOLL_WRITE, vec), 4);
		EXPECT_EQ(frame_vector_count(vec), 4u);
		EXPECT_TRUE(vec->got_ref);
		struct page *pages[4];
		for (int i = 0; i < 4; i++)
			pages[i] = frame_vector_pages(vec)[i];
		EXPECT_EQ(std::string((const char *)page_address(pages[0]), 5), "first");
		int refs = page_ref_count(pages[1]);

		unsigned long *pfns = frame_vector_pfns(vec);
		EXPECT_TRUE(vec->is_pfns);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(pfns[i], page_to_pfn(pages[i]));
		struct page **back = frame_vector_pages(vec);
		ASSERT_FALSE(IS_ERR(back));
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(back[i], pages[i]);

		put_vaddr_frames(vec);
		EXPECT_EQ(frame_vector_count(vec), 0u);
		EXPECT_FALSE(vec->got_ref);
		EXPECT_EQ(page_ref_count(pages[1]), refs - 1);

		// More frames than the vector holds: it is filled, with a warning.
		struct frame_vector *small = frame_vector_create(2);
		std::string log = vfs_test::captured([&] { EXPECT_EQ(get_vaddr_frames(kAddr, 4, 0, small), 2); });
		EXPECT_EQ(vfs_test::count_of(log, "WARNING: CPU:"), 1u) << log;
		put_vaddr_frames(small);
		frame_vector_destroy(small);

		// Nothing mapped, and an I/O mapping: refused; the latter warns once.
		EXPECT_EQ(get_vaddr_frames(kAddr + 8 * kPg, 1, 0, vec), -EFAULT);
		ASSERT_EQ(map_anon(kAddr + 16 * kPg, kPg), (long)(kAddr + 16 * kPg));
		find_vma(mm, kAddr + 16 * kPg)->vm_flags |= VM_IO;
		log = vfs_test::captured([&] {
			EXPECT_EQ(get_vaddr_frames(kAddr + 16 * kPg, 1, 0, vec), -EFAULT);
			EXPECT_EQ(get_vaddr_frames(kAddr + 16 * kPg, 1, 0, vec), -EFAULT);
		});
		EXPECT_EQ(vfs_test::count_of(log, "get_vaddr_frames() cannot follow VM_IO mapping"), 1u) << log;
		EXPECT_EQ(frame_vector_count(vec), 0u);
		frame_vector_destroy(vec);
	});
}

} // namespace
