// The fast searches of compaction's scanners on the host's simulated memory: a fresh 32 MiB
// machine per test whose pages are all taken, then given back as chosen free blocks, so that
// the free lists hold exactly what a case lays out. The migration scanner's search picks a
// block of a free page in the low part of the zone (not a skip-marked one, not for small or
// unmovable requests); the free scanner's search takes a free page near the free scanner,
// preferring the upper quarter of the way, settling for the upper half.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "page_alloc_fixture.h"
#include "../compaction_internal.h"
#include <ombri/compaction.h>
#include <ombri/gfp.h>
#include <ombri/page-isolation.h>

using namespace page_alloc_test;
using compaction_internal::fast_find_migrateblock;
using compaction_internal::fast_isolate_freepages;

namespace {

constexpr unsigned long kBlock = 1024; // pages per page block

class FreeListZone : public ::testing::Test {
protected:
	std::set<unsigned long> taken;
	unsigned long start = 0;

	void SetUp() override
	{
		taken.clear();
		host_mm_init(kBase, 32 << 20);
		host_exact_vmstat();
		struct zone *zone = normal_zone();
		start = zone->zone_start_pfn;
		ASSERT_EQ(start % kBlock, 0u);
		ASSERT_EQ(zone_end_pfn(zone) - start, 8 * kBlock);
		struct page *page;
		while ((page = alloc_pages(__GFP_MOVABLE | __GFP_NOWARN | __GFP_MEMALLOC, 0)))
			taken.insert(page_to_pfn(page));
		drain_local_pages(zone);
		ASSERT_TRUE(free_blocks(zone).empty());
		for (unsigned long pfn = start; pfn < zone_end_pfn(zone); pfn += kBlock)
			set_pageblock_migratetype(pfn_to_page(pfn), MIGRATE_MOVABLE);
		// Headroom for the order-0 watermark, on a list no search looks at: the first 64
		// frames, given an unmovable block of their own.
		for (int w = 0; w < NR_WMARK; w++)
			zone->_watermark[w] = 0;
		set_pageblock_migratetype(pfn_to_page(start), MIGRATE_UNMOVABLE);
		give_back(start, 6);
	}

	// Frees the 2^order frames at pfn, which then form one free block.
	void give_back(unsigned long pfn, unsigned int order)
	{
		for (unsigned long p = pfn; p < pfn + (1UL << order); p++) {
			ASSERT_EQ(taken.erase(p), 1u) << "frame " << p << " was not taken";
			__free_pages(pfn_to_page(p), 0);
		}
		drain_local_pages(normal_zone());
		ASSERT_EQ(free_blocks(normal_zone()).count({pfn, order}), 1u) << pfn;
	}

	// A run from the zone start to the last block, as a fresh kcompactd run would set it.
	struct compact_run run(int order)
	{
		struct compact_run cc = {};
		INIT_LIST_HEAD(&cc.freepages);
		INIT_LIST_HEAD(&cc.migratepages);
		cc.zone = normal_zone();
		cc.order = order;
		cc.search_order = (s16)order;
		cc.mode = MIGRATE_SYNC_LIGHT;
		cc.migratetype = MIGRATE_MOVABLE;
		cc.migrate_pfn = start;
		cc.free_pfn = start + 7 * kBlock;
		return cc;
	}

	bool skip_marked(unsigned long pfn)
	{
		return get_pfnblock_flags_mask(pfn_to_page(pfn), pfn, PB_migrate_skip, 1);
	}
	void mark_skip(unsigned long pfn) { set_pfnblock_flags_mask(pfn_to_page(pfn), 1, pfn, PB_migrate_skip, 1); }

	// The frames of the isolated blocks, in list order.
	static std::vector<std::pair<unsigned long, unsigned>> blocks_of(struct list_head *blocks)
	{
		std::vector<std::pair<unsigned long, unsigned>> out;
		struct page *page;
		list_for_each_entry(page, blocks, lru)
			out.push_back({page_to_pfn(page), (unsigned)page_private(page)});
		return out;
	}
};

// From the zone start the search looks at the first half of the way to the free scanner:
// blocks 0 to 2 of 7 (the end, 0xe00 pages on, rounded down to block 3's start).
TEST_F(FreeListZone, TheMigrationSearchPicksAFreePageInTheLowHalf)
{
	struct migrate_case {
		const char *name;
		std::vector<unsigned long> chunks; // order-4 free blocks, as offsets from the zone start
		std::vector<unsigned long> skipped; // blocks marked skip beforehand
		int order;
		bool direct_unmovable;
		unsigned long from;   // the scanner's position, from the zone start
		bool hit;
		unsigned long want;   // the position it starts from, from the zone start
	};
	const migrate_case cases[] = {
		{"a free page in block 2", {0x800}, {}, 6, false, 0, true, 0x800},
		{"the last chunk before the end of the area", {0xbf0}, {}, 6, false, 0, true, 0x800},
		{"block 3 is past the area", {0xc00}, {}, 6, false, 0, false, 0},
		{"a skip-marked block is passed over", {0x800, 0x400}, {0x800}, 6, false, 0, true, 0x400},
		{"order 3 scans linearly", {0x800}, {}, 3, false, 0, false, 0},
		{"a direct run for an unmovable request", {0x800}, {}, 6, true, 0, false, 0},
		{"inside a block the scan goes on", {0x800}, {}, 6, false, 0x405, false, 0x405},
	};
	for (const migrate_case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		for (unsigned long off : c.chunks)
			give_back(start + off, 4);
		for (unsigned long off : c.skipped)
			mark_skip(start + off);
		struct compact_run cc = run(c.order);
		cc.migrate_pfn = start + c.from;
		if (c.direct_unmovable) {
			cc.direct_compaction = true;
			cc.migratetype = MIGRATE_UNMOVABLE;
		}
		bool hit = false;
		EXPECT_EQ(fast_find_migrateblock(&cc, &hit) - start, c.want);
		EXPECT_EQ(hit, c.hit);
		if (c.hit) {
			EXPECT_TRUE(skip_marked(start + c.want)) << "kept from other scanners";
			EXPECT_EQ(cc.fast_search_failures, 0u);
			EXPECT_EQ(cc.fast_search_start_pfn & ~(kBlock - 1), start + c.want);
		} else {
			EXPECT_EQ(cc.fast_search_start_pfn, 0u);
		}
	}
}

// A later search that finds nothing starts the linear scan at the lowest block an earlier
// search of the run chose, once.
TEST_F(FreeListZone, AFailedMigrationSearchGoesBackToTheBlockFoundEarlier)
{
	give_back(start + 0x810, 4);
	struct compact_run cc = run(6);
	bool hit = false;
	ASSERT_EQ(fast_find_migrateblock(&cc, &hit), start + 0x800);
	ASSERT_TRUE(hit);
	EXPECT_EQ(cc.fast_search_start_pfn, start + 0x810);
	// On from block 4: the area reaches only to block 4's own start, and the one free page
	// below lies in a block this run marked.
	cc.migrate_pfn = start + 0x1000;
	EXPECT_EQ(fast_find_migrateblock(&cc, &hit), start + 0x800);
	EXPECT_FALSE(hit);
	EXPECT_EQ(cc.migrate_pfn, start + 0x800);
	EXPECT_EQ(cc.fast_search_start_pfn, ~0UL);
	cc.migrate_pfn = start + 0x1000;
	EXPECT_EQ(fast_find_migrateblock(&cc, &hit), start + 0x1000) << "used once only";
}

// From the free scanner at block 7 with the migration scanner at the zone start, the
// preferred pages lie from block 5 up (a quarter of the way back, rounded down), the
// acceptable ones from block 3 up (half of it).
TEST_F(FreeListZone, TheFreeSearchPrefersTheUpperQuarterAndSettlesForTheUpperHalf)
{
	struct free_case {
		const char *name;
		std::vector<std::pair<unsigned long, unsigned>> chunks; // (offset, order), in freeing order
		unsigned int migrate_count;
		std::vector<std::pair<unsigned long, unsigned>> want; // isolated blocks (offset, order)
		unsigned long free_pfn;   // the free position afterwards, from the zone start
		int search_order; // where the next search begins
		unsigned int failures;
	};
	const free_case cases[] = {
		{"preferred over acceptable", {{0x1400, 4}, {0xc00, 4}}, 0, {{0x1400, 4}}, 0x1400, 4, 0},
		{"acceptable over preferred freed first", {{0xc00, 4}, {0x1400, 4}}, 0, {{0x1400, 4}}, 0x1400, 4, 0},
		{"the higher of two acceptable ones", {{0xc00, 4}, {0x1100, 4}}, 0, {{0x1100, 4}}, 0x1000, 4, 0},
		{"below the acceptable area: none, the scanner goes to the highest block seen", {{0x800, 4}}, 0, {}, 0x800, 3, 1},
		{"a smaller order when the larger ones have none", {{0x1800, 2}}, 0, {{0x1800, 2}}, 0x1800, 2, 0},
		{"the rest of the block for pending migrations", {{0x1400, 4}, {0x1500, 3}}, 24, {{0x1400, 4}, {0x1500, 3}},
		 0x1400, 4, 0},
	};
	for (const free_case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		for (auto &chunk : c.chunks)
			give_back(start + chunk.first, chunk.second);
		struct zone *zone = normal_zone();
		zone->compact_init_free_pfn = start + 7 * kBlock;
		zone->compact_cached_free_pfn = start + 7 * kBlock;
		struct compact_run cc = run(5);
		cc.migrate_count = c.migrate_count;
		LIST_HEAD(blocks);
		unsigned long want_pages = 0;
		for (auto &w : c.want)
			want_pages += 1UL << w.second;
		EXPECT_EQ(fast_isolate_freepages(&cc, &blocks), want_pages);
		std::vector<std::pair<unsigned long, unsigned>> got;
		for (auto &b : blocks_of(&blocks))
			got.push_back({b.first - start, b.second});
		EXPECT_EQ(got, c.want);
		EXPECT_EQ(cc.free_count, want_pages);
		EXPECT_EQ(cc.free_pfn - start, c.free_pfn);
		EXPECT_EQ(cc.search_order, c.search_order);
		EXPECT_EQ(cc.fast_search_failures, c.failures);
		if (c.migrate_count)
			EXPECT_FALSE(skip_marked(start + 0x1400)) << "the block gave enough";
		// Back to the free lists, as compaction releases unused targets.
		while (!list_empty(&blocks)) {
			struct page *page = list_first_entry(&blocks, struct page, lru);
			list_del(&page->lru);
			unsigned int order = (unsigned int)page_private(page);
			set_page_private(page, 0);
			prep_allocated_page(page, order, 0);
			__free_pages(page, order);
		}
	}
}

// A block that cannot cover the pending migrations is marked, so the linear scan passes it.
TEST_F(FreeListZone, AFreeSearchBlockThatFallsShortIsMarkedSkip)
{
	give_back(start + 0x1400, 4);
	struct compact_run cc = run(5);
	normal_zone()->compact_init_free_pfn = start + 7 * kBlock;
	cc.migrate_count = 32;
	LIST_HEAD(blocks);
	EXPECT_EQ(fast_isolate_freepages(&cc, &blocks), 16u);
	EXPECT_TRUE(skip_marked(start + 0x1400));
	// A quick direct attempt takes what it found and leaves the block alone.
	SetUp();
	give_back(start + 0x1400, 4);
	cc = run(5);
	normal_zone()->compact_init_free_pfn = start + 7 * kBlock;
	cc.migrate_count = 32;
	cc.direct_compaction = true;
	cc.mode = MIGRATE_ASYNC;
	INIT_LIST_HEAD(&blocks);
	EXPECT_EQ(fast_isolate_freepages(&cc, &blocks), 16u);
	EXPECT_FALSE(skip_marked(start + 0x1400));
}

} // namespace
