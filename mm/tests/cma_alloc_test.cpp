// Runs taken from contiguous areas on the simulated machine: the bitmap's geometry
// (alignment of the frame, bits of 2^order_per_bit pages), release, and a run whose frames
// the page allocator had lent to a driver's movable pages, which move out first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../kernel/locking/tests/sleepers.h"
#include "movable_owner.h"
#include "../cma_trace.h"
#include <asm/host_mm.h>
#include <ombri/bitmap.h>
#include <ombri/compaction.h>
#include <ombri/page_alloc.h>
#include <ombri/cma.h>
#include <ombri/fs.h>
#include <ombri/memblock.h>
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/slab.h>
#include <ombri/vmstat.h>
#include <ombri/workqueue.h>

namespace {

using namespace movable_owner_test;

constexpr phys_addr_t kBase = 0x80000000;
// pfn 0x80400: 4 MiB aligned, but not 16 MiB aligned.
constexpr phys_addr_t kAlignBase = 0x80400000, kPairsBase = 0x81400000;
struct cma *align_area, *pairs_area;

// Memory booted once, with two areas declared where boot declares them, then the
// machine's workers; every body runs in a kernel task (migration sleeps).
void run_on_machine(std::function<void()> fn)
{
	static bool up;
	if (!up) {
		up = true;
		host_mm_setup(kBase, 64 << 20);
		ASSERT_EQ(cma_declare_contiguous(kAlignBase, 16 << 20, 0, 0, 0, true, "align", &align_area), 0);
		ASSERT_EQ(cma_declare_contiguous(kPairsBase, 8 << 20, 0, 0, 1, true, "pairs", &pairs_area), 0);
		host_mm_handover();
		kmem_cache_init();
		ASSERT_EQ(workqueue_init(), 0);
		mm_internals_setup();
		host_exact_vmstat();
		ASSERT_EQ(cma_init_reserved_areas(), 0);
	}
	sim_task t;
	t.start(1, std::move(fn));
	// The clock runs meanwhile: a busy area is searched again after pauses of 100 ms.
	ASSERT_TRUE(t.finish_ticking());
}

std::string capture(const std::function<void()> &fn)
{
	testing::internal::CaptureStderr();
	fn();
	return testing::internal::GetCapturedStderr();
}

unsigned bits_set(struct cma *cma)
{
	return bitmap_weight(cma->bitmap, (unsigned)(cma->count >> cma->order_per_bit));
}

} // namespace

TEST(CmaAlloc, TheFrameMeetsTheAlignment)
{
	run_on_machine([] {
		ASSERT_EQ(align_area->base_pfn, 0x80400u);
		// Order 12: the first frame of the area that is a multiple of 4096 frames.
		struct page *p = cma_alloc(align_area, 1, 12, false);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(page_to_pfn(p), 0x81000u);
		EXPECT_TRUE(test_bit(0xc00, align_area->bitmap));
		EXPECT_EQ(page_count(p), 1);
		// Up to order 10 every area's base qualifies.
		struct page *q = cma_alloc(align_area, 4, 10, false);
		ASSERT_NE(q, nullptr);
		EXPECT_EQ(page_to_pfn(q), 0x80400u);
		struct page *r = cma_alloc(align_area, 1, 0, false);
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(page_to_pfn(r), 0x80404u);
		EXPECT_EQ(bits_set(align_area), 6u);

		EXPECT_TRUE(cma_release(align_area, p, 1));
		EXPECT_TRUE(cma_release(align_area, q, 4));
		EXPECT_TRUE(cma_release(align_area, r, 1));
		EXPECT_EQ(bits_set(align_area), 0u);
		// Past the area's end: not its page.
		EXPECT_FALSE(cma_release(align_area, pfn_to_page(0x81400), 1));
	});
}

// Bits of two pages: three pages take two bits, and the next run starts after both.
TEST(CmaAlloc, BitsCoverPowerOfTwoPages)
{
	run_on_machine([] {
		struct page *a = cma_alloc(pairs_area, 3, 0, false);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(page_to_pfn(a), pairs_area->base_pfn);
		EXPECT_EQ(bits_set(pairs_area), 2u);
		struct page *b = cma_alloc(pairs_area, 1, 0, false);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(page_to_pfn(b), pairs_area->base_pfn + 4);
		EXPECT_TRUE(cma_release(pairs_area, a, 3));
		EXPECT_EQ(bits_set(pairs_area), 1u);
		EXPECT_TRUE(cma_release(pairs_area, b, 1));
		EXPECT_EQ(bits_set(pairs_area), 0u);
		// The whole area at once, and then nothing more.
		struct page *all = cma_alloc(pairs_area, 2048, 0, false);
		ASSERT_NE(all, nullptr);
		std::string log = capture([] { EXPECT_EQ(cma_alloc(pairs_area, 1, 0, false), nullptr); });
		EXPECT_NE(log.find("cma: cma_alloc: pairs: alloc failed, req-size: 1 pages, ret: -12\n"), std::string::npos)
			<< log;
		log = capture([] { EXPECT_EQ(cma_alloc(pairs_area, 1, 0, true), nullptr); });
		EXPECT_EQ(log.find("alloc failed"), std::string::npos) << log;
		log = capture([] { cma_report(nullptr, 0, nullptr); });
		EXPECT_NE(log.find("cma: cma-1 pages: => 2048 used of 2048 total pages\n"), std::string::npos) << log;
		EXPECT_TRUE(cma_release(pairs_area, all, 2048));
	});
}

// Frames the allocator had lent to movable pages: the run is taken all the same, the pages
// move out with their contents and the run comes back whole.
TEST(CmaAlloc, BorrowedFramesAreMigratedOut)
{
	run_on_machine([] {
		unsigned long base = align_area->base_pfn;
		// Take the first 2048 frames, keep five as a driver's pages and lend the rest back:
		// the area's bits are clear again, as for frames the page allocator handed out.
		struct page *run = cma_alloc(align_area, 2048, 0, false);
		ASSERT_NE(run, nullptr);
		const unsigned long owned[] = {0, 1, 1023, 1024, 2047};
		for (unsigned long i = 0; i < 2048; i++) {
			bool keep = false;
			for (unsigned long o : owned)
				keep |= i == o;
			if (keep)
				own(base + i);
			else
				__free_page(pfn_to_page(base + i));
		}
		bitmap_clear(align_area->bitmap, 0, 2048);

		struct page *again = cma_alloc(align_area, 2048, 0, false);
		ASSERT_NE(again, nullptr);
		EXPECT_EQ(page_to_pfn(again), base);
		EXPECT_EQ(owner.migrated, 5);
		for (size_t slot = 0; slot < owner.pages.size(); slot++) {
			unsigned long pfn = page_to_pfn(owner.pages[slot]);
			EXPECT_FALSE(pfn >= base && pfn < base + 2048) << "slot " << slot;
			EXPECT_TRUE(owner_pattern_intact(slot)) << "slot " << slot;
		}
		for (unsigned long i = 0; i < 2048; i++)
			ASSERT_EQ(page_count(pfn_to_page(base + i)), 1) << i;
		EXPECT_TRUE(cma_release(align_area, again, 2048));
		owner_release_all();
	});
}

namespace {

void busy_probe(void *data, unsigned long, const struct page *, unsigned int, unsigned int) { ++*(int *)data; }

} // namespace

// A page that will not move keeps the only run busy: the search ends, pauses and starts
// again, five times since fewer than three runs were found, then the call fails as busy
// and the area's bits are clear again.
TEST(CmaAlloc, ABusyRunIsRetriedAfterPausesThenFails)
{
	run_on_machine([] {
		struct page *all = cma_alloc(pairs_area, 2048, 0, false);
		ASSERT_NE(all, nullptr);
		unsigned long base = pairs_area->base_pfn;
		own(base + 100);
		for (unsigned long i = 0; i < 2048; i++)
			if (i != 100)
				__free_page(pfn_to_page(base + i));
		bitmap_clear(pairs_area->bitmap, 0, 1024);
		owner.refuse = true;

		int retries = 0;
		ASSERT_EQ(register_trace_cma_alloc_busy_retry(busy_probe, &retries), 0);
		unsigned long start = jiffies;
		std::string log = capture([] { EXPECT_EQ(cma_alloc(pairs_area, 2048, 0, false), nullptr); });
		unregister_trace_cma_alloc_busy_retry(busy_probe, &retries);
		EXPECT_EQ(retries, 6);
		EXPECT_GE(jiffies - start, 5u * 100 / 4);
		EXPECT_NE(log.find("cma: cma_alloc: pairs: alloc failed, req-size: 2048 pages, ret: -16\n"), std::string::npos)
			<< log;
		EXPECT_EQ(bits_set(pairs_area), 0u);
		EXPECT_EQ(page_to_pfn(owner.pages[0]), base + 100);
		owner_release_all();
		// With the page gone the run comes back.
		struct page *again = cma_alloc(pairs_area, 2048, 0, false);
		EXPECT_EQ(again, pfn_to_page(base));
		if (again)
			EXPECT_TRUE(cma_release(pairs_area, again, 2048));
	});
}
