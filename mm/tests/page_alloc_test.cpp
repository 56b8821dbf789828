/*
 * Boots the page allocator on a small simulated RAM window and checks it from the hand-over of
 * boot memory through buddy lists, watermarks, per-CPU lists, fallbacks and reports. A test either
 * calls boot() or shapes memory first: host_mm_setup, then memblock reservations and pageblock
 * types, then the hand-over, which frees what is still unreserved. The fixture's free_blocks and
 * the zone's free counter see the buddy lists alone, so pages on per-CPU lists must spill or be
 * drained before counts are compared. Several tests write marks and counters directly, so that the
 * expected numbers do not depend on what booting consumed.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "page_alloc_fixture.h"
#include "../../lib/tests/console_text.h"
#include <ombri/gfp.h>
#include <ombri/string.h>
#include <ombri/jiffies.h>
#include <ombri/sysctl.h>

using namespace page_alloc_test;

#include <asm/host.h>

namespace {

// Added to requests that may fail on purpose, so that they print no failure report into the test's
// output.
constexpr gfp_t kQuiet = __GFP_NOWARN;

class PageAlloc : public ::testing::Test {
protected:
	// Sets up and hands over in one step. A test that has to reserve ranges first calls
	// host_mm_setup and does the hand-over itself.
	void boot(size_t size) { host_mm_init(kBase, size); }
};

// The free range is 8 MiB plus one page, so the split into blocks shows both the largest order and
// a leftover single page.
TEST_F(PageAlloc, HandOverFreesAlignedBlocks)
{
	host_mm_setup(kBase, 16 << 20);
	// Only [0x80000000, 0x80801000) stays free for the hand-over.
	ASSERT_EQ(0, memblock_reserve(0x80801000, kBase + (16 << 20) - 0x80801000));
	memblock_free_all();

	auto blocks = free_blocks(normal_zone());
	// Frames 0x80000 to 0x80800 make two order-10 blocks of 1024 pages, and frame 0x80800 stands
	// alone: 1024 + 1024 + 1 = 2049 pages.
	EXPECT_EQ(blocks, (std::set<std::pair<unsigned long, unsigned>>{{0x80000, 10}, {0x80400, 10}, {0x80800, 0}}));
	EXPECT_EQ(zone_page_state(normal_zone(), NR_FREE_PAGES), 2049u);
	EXPECT_EQ(zone_managed_pages(normal_zone()), 2049u);
	EXPECT_EQ(totalram_pages(), 2049u);
	// Reserved frames are marked and never free.
	EXPECT_TRUE(PageReserved(pfn_to_page(0x80801)));
	// The last free frame, directly below the first reserved one, checks the other side of the
	// boundary.
	EXPECT_FALSE(PageReserved(pfn_to_page(0x80800)));
}

TEST_F(PageAlloc, MemoryLineMatchesMemblock)
{
	testing::internal::CaptureStderr();
	boot(32 << 20);
	std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	// Pages are 4 KiB, so the count times 4 gives the KiB the line prints.
	unsigned long free_k = global_zone_page_state(NR_FREE_PAGES) * 4;
	char line[200];
	snprintf(line, sizeof(line), "Memory: %luK/%luK available (", free_k, 32UL << 10);
	EXPECT_NE(out.find(line), std::string::npos) << out;
	// The 32 MiB window holds 8192 pages; those not managed by the allocator are the reserved
	// ones.
	unsigned long reserved_k = (8192 - totalram_pages()) * 4;
	snprintf(line, sizeof(line), "%luK reserved, 0K cma-reserved)\n", reserved_k);
	EXPECT_NE(out.find(line), std::string::npos) << out;
	EXPECT_NE(out.find("Built 1 zonelists, mobility grouping on.  Total pages: "), std::string::npos) << out;
	// What memblock kept back, the memory map and the section tables, is all that is missing.
	unsigned long untouched = 0;
	// Counts page by page what memblock left unreserved, independently of the allocator's own
	// arithmetic.
	for (phys_addr_t p = kBase; p < kBase + (32 << 20); p += PAGE_SIZE)
		untouched += !memblock_is_region_reserved(p, PAGE_SIZE);
	EXPECT_EQ(totalram_pages(), untouched);
}

// The free lists always equal the canonical buddy decomposition of the free pages: every
// aligned block whose pages are all free, as large as it gets.
TEST_F(PageAlloc, FreeListsMatchAReferenceModel)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	auto initial = free_blocks(zone);
	// The model is a plain set of free frame numbers, seeded from the lists after boot and updated
	// beside every allocation and free.
	std::set<unsigned long> free_pfns;
	for (auto &b : initial)
		for (unsigned long p = 0; p < (1UL << b.second); p++)
			free_pfns.insert(b.first + p);

	// Rebuilds the expected lists from free_pfns alone. Going from the largest order down and
	// removing what each block covers leaves only the remainder for smaller orders, so no block is
	// reported that could have been part of a larger one.
	auto canonical = [&]() {
		std::set<std::pair<unsigned long, unsigned>> out;
		std::set<unsigned long> left = free_pfns;
		for (int order = MAX_ORDER - 1; order >= 0; order--) {
			for (auto it = left.begin(); it != left.end();) {
				unsigned long pfn = *it, n = 1UL << order;
				// A buddy block starts at a multiple of its size: an order-3 block may start at
				// frame 8 or 16, but not at 12, even if frames 12 to 19 are free.
				bool whole = !(pfn & (n - 1));
				for (unsigned long i = 1; whole && i < n; i++)
					whole = left.count(pfn + i);
				if (!whole) {
					++it;
					continue;
				}
				out.insert({pfn, (unsigned)order});
				for (unsigned long i = 0; i < n; i++)
					left.erase(pfn + i);
				// The erase above invalidated the iterator, so the walk looks up its next position
				// by frame number.
				it = left.lower_bound(pfn + n);
			}
		}
		return out;
	};

	const gfp_t types[] = {0, __GFP_MOVABLE, __GFP_RECLAIMABLE};
	// A fixed seed repeats the same sequence on each run, so an op number in a failure message can
	// be reproduced.
	std::mt19937 rng(42);
	std::vector<std::pair<struct page *, unsigned>> held;
	for (int op = 0; op < 3000; op++) {
		// Two draws in three allocate, so memory tends to fill up; with nothing held, allocating
		// is the only choice.
		if (held.empty() || rng() % 3) {
			unsigned order = rng() % MAX_ORDER;
			// Favours small orders but still reaches large ones: a first draw of 5 becomes order
			// 1, while a draw from 7 up is replaced by a fresh one over the whole range.
			order = order > 6 ? rng() % MAX_ORDER : order % 4;
			struct page *page = alloc_pages(types[rng() % 3] | kQuiet, order);
			// Running out is expected here. The model stays unchanged, as a failed request took
			// nothing.
			if (!page)
				continue;
			unsigned long pfn = page_to_pfn(page);
			// Erasing must remove exactly one entry per page; zero would mean the page was already
			// handed out.
			for (unsigned long i = 0; i < (1UL << order); i++)
				ASSERT_EQ(free_pfns.erase(pfn + i), 1u) << "op " << op << " handed out a page that is not free";
			ASSERT_EQ(page_ref_count(page), 1);
			held.push_back({page, order});
		} else {
			size_t i = rng() % held.size();
			auto [page, order] = held[i];
			// Fills the gap with the last entry, which keeps removal cheap; the order of held
			// blocks does not matter.
			held[i] = held.back();
			held.pop_back();
			unsigned long pfn = page_to_pfn(page);
			__free_pages(page, order);
			for (unsigned long p = 0; p < (1UL << order); p++)
				free_pfns.insert(pfn + p);
		}
		// The lists of this small zone spill every page at once.
		ASSERT_EQ(zone_pageset(zone, 0)->pcp.count, 0);
		// The comparison needs empty per-CPU lists, because a page waiting there is free in the
		// model but absent from the buddy lists.
		auto blocks = free_blocks(zone);
		ASSERT_EQ(blocks, canonical()) << "op " << op;
		ASSERT_EQ(zone_page_state(zone, NR_FREE_PAGES), free_pfns.size());
	}
	for (auto &[page, order] : held)
		__free_pages(page, order);
	// With everything returned, merging must restore the exact blocks seen after boot, so no
	// fragmentation is left behind.
	EXPECT_EQ(free_blocks(zone), initial);
}

TEST_F(PageAlloc, TwoOrderNineBuddiesMergeAndOrderTenStays)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	// Without __GFP_COMP the 1024 pages are not tied into a compound page, so they can be given
	// back in two parts.
	struct page *a = alloc_pages(__GFP_MOVABLE | kQuiet, 10);
	ASSERT_NE(a, nullptr);
	// Give back the two halves as order-9 blocks: they merge into one order-10 block.
	set_page_count(a + 512, 1);
	// Read while the block is held, so the merge shows up as exactly one more order-10 block.
	size_t before = zone->free_area[10].nr_free;
	__free_pages(a, 9);
	EXPECT_TRUE(PageBuddy(a));
	EXPECT_EQ(a->private_, 9u);
	// The second half finds its free buddy at a. The merged block is recorded on the lower page,
	// so a now carries order 10 and a + 512 loses its buddy mark.
	__free_pages(a + 512, 9);
	EXPECT_EQ(zone->free_area[10].nr_free, before + 1);
	EXPECT_EQ(a->private_, 10u);
	EXPECT_FALSE(PageBuddy(a + 512));
}

TEST_F(PageAlloc, WatermarksFollowMinFreeAndExtraFree)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	// Pages are 4 KiB, so 1024 kB gives a min of 256. The gap is the larger of min / 4 = 64 and
	// 10/10000 of the managed pages, 262, hence 256 + 262 = 518 and 256 + 524 = 780. An extra 4096
	// kB is 1024 pages, scaled by managed / total: half of it, 512, in the third row.
	struct {
		int min_free_kbytes, extra_free_kbytes;
		unsigned long managed, total;
		unsigned long min, low, high;
	} cases[] = {
		{1024, 0, 262144, 262144, 256, 518, 780},
		// The extra margin raises low and high by its share of all pages.
		{1024, 4096, 262144, 262144, 256, 518 + 1024, 780 + 1024},
		{1024, 4096, 262144, 524288, 256, 518 + 512, 780 + 512},
		// Small zones: the gap is a quarter of min.
		{4096, 0, 4000, 4000, 1024, 1024 + 256, 1024 + 512},
	};
	for (auto &c : cases) {
		// The marks are computed from this counter, so large zones can be tried although the
		// window has only 4096 pages.
		atomic_long_set(&zone->managed_pages, (long)c.managed);
		min_free_kbytes = c.min_free_kbytes;
		extra_free_kbytes = c.extra_free_kbytes;
		vm_total_pages = c.total;
		// A leftover boost must be cleared by the recomputation; a nonzero start makes that
		// visible.
		zone->watermark_boost = 77;
		setup_per_zone_wmarks();
		EXPECT_EQ(zone->_watermark[WMARK_MIN], c.min) << c.managed;
		EXPECT_EQ(zone->_watermark[WMARK_LOW], c.low) << c.managed;
		EXPECT_EQ(zone->_watermark[WMARK_HIGH], c.high) << c.managed;
		EXPECT_EQ(zone->watermark_boost, 0u);
		EXPECT_EQ(totalreserve_pages, c.high);
	}
}

TEST_F(PageAlloc, WatermarkSysctlsCheckRangesAndRecompute)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	// Looks a sysctl up by name in the table, which ends at an empty procname. The helper below
	// uses the result directly, so the name has to be in the table.
	auto row = [](const char *name) {
		for (struct ctl_table *t = page_alloc_vm_table; t->procname; t++)
			if (!strcmp(t->procname, name))
				return t;
		return (struct ctl_table *)nullptr;
	};
	// Calls the row's handler as a write from user space would. The text is copied without its
	// terminator, so the handler has to go by len; it must fit the 32-byte buffer.
	auto write = [&](const char *name, const char *text) {
		char buf[32];
		size_t len = strlen(text);
		memcpy(buf, text, len);
		loff_t pos = 0;
		struct ctl_table *t = row(name);
		return t->proc_handler(t, 1, buf, &len, &pos);
	};
	// A round size, so that the marks below are plain numbers.
	atomic_long_set(&zone->managed_pages, 10000);
	// 2048 kB is 512 pages of 4 KiB.
	EXPECT_EQ(0, write("min_free_kbytes", "2048"));
	EXPECT_EQ(min_free_kbytes_user, 2048);
	EXPECT_EQ(zone->_watermark[WMARK_MIN], 512u);
	// The gap up to the low mark: a quarter of min while that is more than the scale's share.
	EXPECT_EQ(zone->_watermark[WMARK_LOW], 512u + 128);
	// The accepted range is 1 to 1000. Both values just outside are refused and the factor stays
	// at 10.
	EXPECT_EQ(-EINVAL, write("watermark_scale_factor", "0"));
	EXPECT_EQ(-EINVAL, write("watermark_scale_factor", "1001"));
	EXPECT_EQ(watermark_scale_factor, 10);
	// The factor counts ten-thousandths: 1000 of them on 10000 pages make a gap of 1000 pages,
	// which now exceeds a quarter of min, 128.
	EXPECT_EQ(0, write("watermark_scale_factor", "1000"));
	EXPECT_EQ(zone->_watermark[WMARK_LOW], 512u + 1000);
	EXPECT_EQ(zone->_watermark[WMARK_HIGH], 512u + 2000);
	// A refused write must leave the earlier value in place, which the boot computation below then
	// has to respect.
	EXPECT_EQ(-EINVAL, write("min_free_kbytes", "-1"));
	EXPECT_EQ(min_free_kbytes, 2048);
	// A user's choice survives the boot computation.
	testing::internal::CaptureStderr();
	init_per_zone_wmark_min();
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("because user defined value 2048 is preferred"), std::string::npos) << out;
	EXPECT_EQ(min_free_kbytes, 2048);
}

// A request passes a mark only with more pages free than the mark, lowered for the callers
// allowed to dig deeper: half for high priority, a quarter more for harder tries, half for
// the OOM killer. Each row is checked at the first passing count and one below it.
TEST_F(PageAlloc, WatermarkBoundaryForEachCallerClass)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	// With no high-atomic reserve and no lowmem reserve, the mark and the flags alone decide the
	// answer.
	zone->nr_reserved_highatomic = 0;
	zone->lowmem_reserve[0] = 0;
	ASSERT_EQ(zone_page_state(zone, NR_FREE_CMA_PAGES), 0);
	// The mark is 100 and free pages must exceed what is left of it. High leaves 50, harder 75,
	// the OOM killer 50. High and harder together first halve to 50, then take off a quarter, 12,
	// leaving 38, so 39 is the first count that passes.
	const struct {
		unsigned int flags;
		long first_pass;
	} rows[] = {
		{0, 101},
		{PGALLOC_HIGH, 51},
		{PGALLOC_HARDER, 76},
		{PGALLOC_OOM, 51},
		{PGALLOC_HIGH | PGALLOC_HARDER, 39},
	};
	for (const auto &r : rows) {
		// The free count is passed as an argument, so the zone's own counters need not change
		// between rows.
		EXPECT_TRUE(__zone_watermark_ok(zone, 0, 100, 0, r.flags, r.first_pass)) << std::hex << r.flags;
		EXPECT_FALSE(__zone_watermark_ok(zone, 0, 100, 0, r.flags, r.first_pass - 1)) << std::hex << r.flags;
	}
}

TEST_F(PageAlloc, BoostedZoneServesAtomicOrderZeroOnly)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	long free = (long)zone_page_state(zone, NR_FREE_PAGES);
	// The plain min mark is just below what is free, the boost lifts it above.
	zone->_watermark[WMARK_MIN] = (unsigned long)free - 16;
	zone->_watermark[WMARK_LOW] = zone->_watermark[WMARK_HIGH] = (unsigned long)free + 100;
	// The boost puts the mark near four times the free count. Even halved and cut by a further
	// quarter, as an atomic request may do, it stays near one and a half times, so only ignoring
	// the boost lets a request through.
	zone->watermark_boost = 3 * (unsigned long)free;
	zone->lowmem_reserve[0] = 0;
	struct page *p = alloc_pages(GFP_ATOMIC | kQuiet, 0);
	EXPECT_NE(p, nullptr);
	// The exception for order 0 does not extend to order 1, which is still held to the boosted
	// mark.
	EXPECT_EQ(alloc_pages(GFP_ATOMIC | kQuiet, 1), nullptr);
	if (p)
		__free_pages(p, 0);
}

TEST_F(PageAlloc, PcpSizing)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	// Checks the upper cap, where four times 262144 pages still gives 63, and the lower edge,
	// where one page fewer than 8192 drops the result from 1 to 0.
	struct {
		unsigned long managed;
		int batch;
	} cases[] = {{262144, 63}, {1 << 20, 63}, {131072, 31}, {8192, 1}, {8191, 0}, {100, 0}};
	for (auto &c : cases) {
		atomic_long_set(&zone->managed_pages, (long)c.managed);
		EXPECT_EQ(zone_pcp_batch_size(zone), c.batch) << c.managed;
	}
	// Below 8192 pages: batch 1, high 0, every free spills at once.
	atomic_long_set(&zone->managed_pages, 4000);
	// The computed size is 0 for so small a zone, but the list is given a batch of 1.
	zone_pcp_update(zone);
	EXPECT_EQ(zone_pageset(zone, 0)->pcp.batch, 1);
	EXPECT_EQ(zone_pageset(zone, 0)->pcp.high, 0);
}

TEST_F(PageAlloc, PercpuPagelistFractionSysctl)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	atomic_long_set(&zone->managed_pages, 800000);
	struct ctl_table *t = page_alloc_vm_table;
	// The loop has no end check, so the row must be in the table.
	while (strcmp(t->procname, "percpu_pagelist_fraction"))
		t++;
	auto write = [&](const char *text) {
		char buf[16];
		size_t len = strlen(text);
		memcpy(buf, text, len);
		loff_t pos = 0;
		return t->proc_handler(t, 1, buf, &len, &pos);
	};
	// 5 is refused while 8 is accepted; 0, used further down, switches the fraction off.
	EXPECT_EQ(-EINVAL, write("5"));
	EXPECT_EQ(percpu_pagelist_fraction, 0);
	EXPECT_EQ(0, write("8"));
	// One eighth of the 800000 managed pages.
	EXPECT_EQ(zone_pageset(zone, 0)->pcp.high, 100000);
	EXPECT_EQ(zone_pageset(zone, 0)->pcp.batch, 96);
	// Back to automatic sizing.
	EXPECT_EQ(0, write("0"));
	EXPECT_EQ(zone_pageset(zone, 0)->pcp.high, 6 * 63);
	EXPECT_EQ(zone_pageset(zone, 0)->pcp.batch, 63);
}

TEST_F(PageAlloc, PcpListsBatchAndDrain)
{
	boot(64 << 20);
	struct zone *zone = normal_zone();
	// Give this zone real lists: high 6, batch 1 would spill too soon to see.
	struct per_cpu_pages *pcp = &zone_pageset(zone, 0)->pcp;
	// High 8 and batch 4: the list holds a few pages without spilling during the steps below.
	pageset_update(pcp, 8, 4);
	// The empty list refills with four pages and hands one out, which leaves three.
	struct page *p = alloc_pages(__GFP_MOVABLE | kQuiet, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pcp->count, 3) << "a refill takes a batch";
	// Read after the refill, so the pages on the list are already missing from it and freeing p
	// onto the list must not change it.
	unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
	__free_pages(p, 0);
	EXPECT_EQ(pcp->count, 4);
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), free) << "pages on the lists count as taken";
	// The test plays CPU 0 alone, without workers to drain every CPU (page_drain_test does).
	drain_local_pages(NULL);
	EXPECT_EQ(pcp->count, 0);
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), free + 4);

	// A page of an isolated pageblock skips the lists.
	p = alloc_pages(__GFP_MOVABLE | kQuiet, 0);
	ASSERT_NE(p, nullptr);
	// Clears the rest of the batch the request brought in; otherwise the zero count below would
	// say nothing about p.
	drain_local_pages(zone);
	// The block changes type while p is allocated, so the free has to look at the pageblock's type
	// at that moment.
	set_pageblock_migratetype(p, MIGRATE_ISOLATE);
	free = zone_page_state(zone, NR_FREE_PAGES);
	__free_pages(p, 0);
	EXPECT_EQ(pcp->count, 0);
	// p may have merged into a larger block headed by another page, so its own buddy mark would
	// not be a reliable test.
	EXPECT_TRUE(is_free_buddy_page(p));
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), free) << "isolated pages are not counted free";
}

TEST_F(PageAlloc, CmaBlocksOnlyForCmaRequests)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	// Turn every free block into CMA: nothing else is left.
	for (unsigned order = 0; order < MAX_ORDER; order++)
		for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
			struct page *page, *tmp;
			// The safe form of the walk is needed because list_move takes the current page off the
			// list being walked.
			list_for_each_entry_safe(page, tmp, &zone->free_area[order].free_list[mt], lru) {
				// The pageblock type changes together with the list, so that pages split off or
				// freed later are still treated as CMA.
				set_pageblock_migratetype(page, MIGRATE_CMA);
				list_move(&page->lru, &zone->free_area[order].free_list[MIGRATE_CMA]);
			}
		}
	// Every free page is now CMA, so the counter has to equal the free count; a request without
	// CMA access then sees nothing available.
	atomic_long_set(&zone->vm_stat[NR_FREE_CMA_PAGES], (long)zone_page_state(zone, NR_FREE_PAGES));
	EXPECT_EQ(alloc_pages(__GFP_MOVABLE | kQuiet, 0), nullptr) << "fails the watermark without __GFP_CMA";
	EXPECT_EQ(alloc_pages(__GFP_MOVABLE | kQuiet, 2), nullptr);
	// The same request is made with the flag set and then clear, so the flag alone explains the
	// different outcome.
	zone->cma_alloc = true;
	EXPECT_EQ(alloc_pages(__GFP_MOVABLE | __GFP_CMA | kQuiet, 2), nullptr) << "none while cma_alloc is set";
	zone->cma_alloc = false;
	struct page *p = alloc_pages(__GFP_MOVABLE | __GFP_CMA | kQuiet, 2);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_CMA);
	struct page *q = alloc_pages(__GFP_MOVABLE | __GFP_CMA | kQuiet, 0);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(q), MIGRATE_CMA);
	__free_pages(q, 0);
	__free_pages(p, 2);
}

TEST_F(PageAlloc, MovableRequestSplitsTheSmallestForeignBlock)
{
	host_mm_setup(kBase, 16 << 20);
	// One pageblock of free memory: [4, 8) and [16, 32) of it, both unmovable blocks.
	phys_addr_t pb = kBase + (4 << 20);
	// The four reservations leave pages 4 to 7 and 16 to 31 of the pageblock free: one order-2 and
	// one order-4 block.
	ASSERT_EQ(0, memblock_reserve(kBase, pb - kBase));
	ASSERT_EQ(0, memblock_reserve(pb + PFN_PHYS(32), kBase + (16 << 20) - pb - PFN_PHYS(32)));
	ASSERT_EQ(0, memblock_reserve(pb, PFN_PHYS(4)));
	ASSERT_EQ(0, memblock_reserve(pb + PFN_PHYS(8), PFN_PHYS(8)));
	// Set before the hand-over, so that the blocks are put on the unmovable lists as they are
	// freed.
	set_pageblock_migratetype(pfn_to_page(PHYS_PFN(pb)), MIGRATE_UNMOVABLE);
	host_mm_handover();
	struct zone *zone = normal_zone();
	// Only 20 pages are free, so the marks are zeroed to keep them from refusing the request.
	zone->_watermark[WMARK_MIN] = zone->_watermark[WMARK_LOW] = zone->_watermark[WMARK_HIGH] = 0;
	// No movable block exists, so the request has to borrow from the unmovable lists.
	struct page *p = alloc_pages(__GFP_MOVABLE | kQuiet, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_to_pfn(p), PHYS_PFN(pb) + 4) << "the order-2 block, not the order-4 one";
	EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE) << "a small block does not take the pageblock";
	// An unmovable request takes the pageblock when half of it is free or alike.
	__free_pages(p, 0);
}

TEST_F(PageAlloc, HighAtomicReserveIsCapped)
{
	boot(64 << 20);
	struct zone *zone = normal_zone();
	// One percent of the managed pages plus one pageblock. The reserve grows in whole pageblocks,
	// so the check in the loop rounds this up.
	unsigned long limit = zone_managed_pages(zone) / 100 + pageblock_nr_pages;
	std::vector<struct page *> held;
	// Down through the watermarks into the slow path, where atomic requests reserve.
	for (int i = 0; i < 10000; i++) {
		struct page *p = alloc_pages(GFP_ATOMIC | kQuiet, 1);
		// 10000 requests of two pages exceed the 16384 pages of the window, so the loop ends here,
		// by failure.
		if (!p)
			break;
		held.push_back(p);
		ASSERT_LE(zone->nr_reserved_highatomic, round_up(limit, pageblock_nr_pages));
	}
	// Shows that the loop really reached the reserving path; the cap would hold trivially for a
	// reserve that stayed empty.
	EXPECT_GT(zone->nr_reserved_highatomic, 0u);
	EXPECT_EQ(zone->nr_reserved_highatomic % pageblock_nr_pages, 0u);
	for (auto *p : held)
		__free_pages(p, 1);
}

TEST_F(PageAlloc, PageFragments)
{
	boot(16 << 20);
	// A zeroed cache owns no page; the first request fetches one.
	struct page_frag_cache nc = {};
	char *a = (char *)page_frag_alloc(&nc, 100, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	struct page *page = virt_to_head_page(a);
	EXPECT_EQ(compound_order(page), 3u);
	// Fragments are cut from the end of the 32 KiB page downwards, so the first 100 bytes sit at
	// its top and the next fragment directly below.
	EXPECT_EQ(a, (char *)page_address(page) + 32768 - 100);
	char *b = (char *)page_frag_alloc(&nc, 200, GFP_KERNEL);
	EXPECT_EQ(b, a - 200);
	// A fragment larger than any page never comes back, and nothing wraps.
	EXPECT_EQ(page_frag_alloc(&nc, 0xffffffffu, GFP_KERNEL), nullptr);
	page_frag_free(a);
	page_frag_free(b);
	// The cache holds many references in advance and pagecnt_bias says how many are unused. They
	// are dropped here in one go, from the page nc.va points into.
	__page_frag_cache_drain(virt_to_head_page(nc.va), nc.pagecnt_bias);
	EXPECT_EQ(page_ref_count(page), 0);
	// The page either heads its free block or was merged into a larger one.
	EXPECT_TRUE(PageBuddy(page) || is_free_buddy_page(page));
}

TEST_F(PageAlloc, FragmentTooLargeForTheFallbackPageKeepsIt)
{
	host_mm_setup(kBase, 16 << 20);
	// Only single pages are free: the cache falls back from 32 KiB to one page.
	ASSERT_EQ(0, memblock_reserve(kBase, 16 << 20));
	// Frees every second page only, so no two free pages are buddies and nothing merges above
	// order 0.
	for (int i = 0; i < 16; i++)
		ASSERT_EQ(0, memblock_free(kBase + (4 << 20) + PFN_PHYS(2 * i), PAGE_SIZE));
	host_mm_handover();
	struct zone *zone = normal_zone();
	zone->_watermark[WMARK_MIN] = zone->_watermark[WMARK_LOW] = zone->_watermark[WMARK_HIGH] = 0;
	struct page_frag_cache nc = {};
	char *a = (char *)page_frag_alloc(&nc, 1000, GFP_ATOMIC);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(nc.size, 4096);
	// Returns the only fragment, so the cache alone holds the page and may reuse it.
	page_frag_free(a);
	void *va = nc.va;
	// 5000 bytes cannot fit the 4096-byte page even when it is empty, so the request fails without
	// giving the page up.
	EXPECT_EQ(page_frag_alloc(&nc, 5000, GFP_ATOMIC), nullptr);
	EXPECT_EQ(nc.va, va) << "the page is kept";
	EXPECT_EQ(page_ref_count(virt_to_page(va)), 32769);
	// The emptied page serves again from the top.
	EXPECT_EQ(page_frag_alloc(&nc, 4000, GFP_ATOMIC), (char *)va + 96);
	// The 4000-byte fragment, placed at 4096 - 4000 = 96, was not freed. Its reference is the
	// extra one dropped here, which brings the count to zero.
	__page_frag_cache_drain(virt_to_page(va), nc.pagecnt_bias + 1);
	EXPECT_TRUE(is_free_buddy_page(virt_to_page(va)));
}

TEST_F(PageAlloc, ExactAllocationsGiveBackTheRest)
{
	boot(16 << 20);
	unsigned long free = global_zone_page_state(NR_FREE_PAGES);
	// Five pages need an order-3 block of eight; the three left over go back. __GFP_COMP must not
	// stop the block from being split.
	void *p = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL | __GFP_COMP);
	ASSERT_NE(p, nullptr);
	// Single pages given back may wait on per-CPU lists, where they do not count as free.
	drain_all_pages(NULL);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free - 5);
	free_pages_exact(p, 5 * PAGE_SIZE);
	drain_all_pages(NULL);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free);
	// MAX_ORDER is one above the largest order, so the request is refused whatever is free.
	EXPECT_EQ(alloc_pages(GFP_KERNEL | kQuiet, MAX_ORDER), nullptr);
}

TEST_F(PageAlloc, FailureReportIsRateLimited)
{
	boot(16 << 20);
	std::vector<struct page *> held;
	// Takes every order-10 block, so that later requests of that order must fail. The last,
	// failing request here is quiet and prints nothing.
	for (struct page *p; (p = alloc_pages(__GFP_MOVABLE | kQuiet, 10));)
		held.push_back(p);
	host_jiffies = 1000 * HZ;
	// Makes n failing requests that are allowed to report, and counts the reports in the captured
	// output.
	auto failures = [](int n) {
		testing::internal::CaptureStderr();
		for (int i = 0; i < n; i++)
			EXPECT_EQ(alloc_pages(GFP_KERNEL, 10), nullptr);
		std::string out = testing::internal::GetCapturedStderr();
		size_t count = 0;
		// Moving one past each match keeps find from returning the same one again.
		for (size_t pos = 0; (pos = out.find("page allocation failure: order:10, mode:", pos)) != std::string::npos; pos++)
			count++;
		return count;
	};
	EXPECT_EQ(failures(2), 1u) << "two failures within 10 seconds print one report";
	// Eleven seconds later the limit's window is over and a new report may be printed.
	host_jiffies += 11 * HZ;
	EXPECT_EQ(failures(1), 1u);
	for (auto *p : held)
		__free_pages(p, 10);
}

TEST_F(PageAlloc, FreeAreaReportLettersAndTotals)
{
	host_mm_setup(kBase, 16 << 20);
	// Exactly two free order-3 blocks, in a movable and in a CMA pageblock.
	phys_addr_t pb0 = kBase + (4 << 20), pb1 = kBase + (8 << 20), end = kBase + (16 << 20);
	ASSERT_EQ(0, memblock_reserve(kBase, pb0 - kBase));
	ASSERT_EQ(0, memblock_reserve(pb0 + PFN_PHYS(8), pb1 - pb0 - PFN_PHYS(8)));
	ASSERT_EQ(0, memblock_reserve(pb1 + PFN_PHYS(8), end - pb1 - PFN_PHYS(8)));
	// Has to come before the hand-over, which sorts blocks by their pageblock's type.
	set_pageblock_migratetype(pfn_to_page(PHYS_PFN(pb1)), MIGRATE_CMA);
	memblock_free_all();
	// The hand-over counts blocks as movable; the CMA one moves to its own counter.
	atomic_long_set(&normal_zone()->vm_stat[NR_FREE_CMA_PAGES], 8);
	testing::internal::CaptureStderr();
	show_free_areas(0, NULL);
	std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	// Two order-3 blocks of 32 kB make 64 kB, or 16 pages, 8 of them CMA. The letters name the
	// types present at that order, movable and CMA.
	EXPECT_NE(out.find("Normal: 0*4kB 0*8kB 0*16kB 2*32kB (MC) 0*64kB"), std::string::npos) << out;
	EXPECT_NE(out.find("= 64kB\n"), std::string::npos) << out;
	EXPECT_NE(out.find("lowmem_reserve[]: 0 0\n"), std::string::npos) << out;
	EXPECT_NE(out.find(" free:16 free_pcp:0 free_cma:8\n"), std::string::npos) << out;

	// An empty node mask filters out node 0 with its zones, while the system-wide totals must
	// still be printed.
	nodemask_t none = {{0}};
	testing::internal::CaptureStderr();
	show_free_areas(SHOW_MEM_FILTER_NODES, &none);
	out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(out.find("Node 0"), std::string::npos) << out;
	EXPECT_EQ(out.find("Normal"), std::string::npos) << out;
	EXPECT_NE(out.find("active_anon:"), std::string::npos) << out;
	EXPECT_NE(out.find("total pagecache pages"), std::string::npos) << out;
}

TEST_F(PageAlloc, AvailableMemoryNeverNegative)
{
	boot(16 << 20);
	EXPECT_GT(si_mem_available(), 0);
	// A reserve far beyond the memory present would make the estimate negative; it has to stop at
	// 0.
	totalreserve_pages = 1UL << 40;
	EXPECT_EQ(si_mem_available(), 0);
	struct sysinfo_mem info;
	si_meminfo(&info);
	EXPECT_EQ(info.totalram, totalram_pages());
	EXPECT_EQ(info.mem_unit, 4096u);
}

TEST_F(PageAlloc, FreeReservedArea)
{
	host_mm_setup(kBase, 16 << 20);
	phys_addr_t area = kBase + (1 << 20);
	// Reserved before the hand-over, so these eight pages are still out of the allocator's hands
	// when the test frees them.
	ASSERT_EQ(0, memblock_reserve(area, 8 * PAGE_SIZE));
	host_mm_handover();
	char *va = (char *)__va(area);
	memset(va, 0x5a, 8 * PAGE_SIZE);
	unsigned long total = totalram_pages();
	testing::internal::CaptureStderr();
	// The end lies 100 bytes into the fifth page, and only whole pages are freed, so the count is
	// 4. Without a name no message is printed.
	EXPECT_EQ(free_reserved_area(va, va + 4 * PAGE_SIZE + 100, -1, NULL), 4u);
	EXPECT_EQ(testing::internal::GetCapturedStderr().find("Freeing"), std::string::npos);
	EXPECT_EQ(totalram_pages(), total + 4);
	// Freed pages are cleared only when handed out again, so the contents are still there.
	EXPECT_EQ(va[0], 0x5a);
	testing::internal::CaptureStderr();
	// The remaining four pages, 16 KiB, are freed under a name, which produces the message.
	EXPECT_EQ(free_reserved_area(va + 4 * PAGE_SIZE, va + 8 * PAGE_SIZE, 0, "test"), 4u);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("Freeing test memory: 16K"), std::string::npos) << out;
	EXPECT_FALSE(PageReserved(virt_to_page(va + 4 * PAGE_SIZE)));
}

TEST_F(PageAlloc, LargeSystemHashSizing)
{
	boot(16 << 20);
	// The table is sized from these counts, so a system of 1 GiB can be played on a 16 MiB window.
	kernel_page_count = 262144;
	all_page_count = 262144;
	unsigned int shift = 0, mask = 0;
	testing::internal::CaptureStderr();
	// Scale 14 asks for one entry per 16 KiB: 1 GiB / 16 KiB = 65536 = 2^16 entries, so shift is
	// 16 and mask 65535. At 8 bytes each that is 524288 bytes, 128 pages, order 7.
	void *table = alloc_large_system_hash("Test", 8, 0, 14, HASH_ZERO, &shift, &mask, 0, 0);
	std::string out = testing::internal::GetCapturedStderr();
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(shift, 16u);
	EXPECT_EQ(mask, 0xffffu);
	EXPECT_NE(out.find("Test hash table entries: 65536 (order: 7, 524288 bytes, linear)"), std::string::npos) << out;
	free_pages_exact(table, 8 << 16);
}

TEST_F(PageAlloc, ZoneIsContiguousAndPageblocksStartMovable)
{
	boot(16 << 20);
	struct zone *zone = normal_zone();
	EXPECT_TRUE(zone->contiguous);
	// Types are kept per pageblock, so one lookup at the first frame of each covers the whole
	// zone.
	for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn += pageblock_nr_pages)
		EXPECT_EQ(get_pfnblock_migratetype(pfn_to_page(pfn), pfn), MIGRATE_MOVABLE) << std::hex << pfn;
}

} // namespace
