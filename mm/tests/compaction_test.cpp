// Compaction on the host's simulated memory, a fresh machine for every test: the deferral
// arithmetic, the suitability test with its fragmentation threshold, a restart that forgets
// the skip hints, and the capture of a block that direct compaction freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "page_alloc_fixture.h"
#include "movable_owner.h"
#include <ombri/compaction.h>
#include <ombri/gfp.h>
#include <ombri/page-isolation.h>
#include <ombri/sched.h>

using namespace page_alloc_test;
using namespace movable_owner_test;

namespace {

// The deferral counters alone, on a zone of their own.
TEST(CompactionDeferral, SixFailuresOfOrderFourDeferSixtyThreeAttempts)
{
	// Order 4 succeeded once (so orders up to 4 count as working), then failed six times.
	struct zone zone = {};
	zone.compact_order_failed = 5;
	for (int i = 0; i < 6; i++)
		defer_compaction(&zone, 4);
	EXPECT_EQ(zone.compact_defer_shift, 6u);
	EXPECT_EQ(zone.compact_order_failed, 4);
	EXPECT_FALSE(compaction_deferred(&zone, 3)) << "orders below the failed one are never deferred";
	zone.compact_considered = 0;
	for (int attempt = 1; attempt <= 63; attempt++)
		ASSERT_TRUE(compaction_deferred(&zone, 4)) << "attempt " << attempt;
	EXPECT_FALSE(compaction_restarting(&zone, 4));
	EXPECT_FALSE(compaction_deferred(&zone, 4)) << "the 64th attempt runs";
	EXPECT_TRUE(compaction_restarting(&zone, 4));
	EXPECT_FALSE(compaction_restarting(&zone, 3));
	// Later attempts keep running: the count stays at the limit.
	EXPECT_FALSE(compaction_deferred(&zone, 5));
	EXPECT_EQ(zone.compact_considered, 64u);
	// A seventh failure does not raise the limit past 64.
	defer_compaction(&zone, 4);
	EXPECT_EQ(zone.compact_defer_shift, 6u);
	EXPECT_EQ(zone.compact_considered, 0u);
}

TEST(CompactionDeferral, ResetsWithAndWithoutSuccess)
{
	struct {
		unsigned int shift;
		int order_failed;
		int order;
		bool success;
		unsigned int want_shift;
		int want_order_failed;
	} cases[] = {
		{3, 4, 4, true, 0, 5},
		{3, 4, 6, false, 3, 7},
		{3, 4, 3, false, 3, 4},
		{3, 4, 3, true, 0, 4},
	};
	for (auto &c : cases) {
		struct zone zone = {};
		zone.compact_defer_shift = c.shift;
		zone.compact_considered = 5;
		zone.compact_order_failed = c.order_failed;
		compaction_defer_reset(&zone, c.order, c.success);
		EXPECT_EQ(zone.compact_defer_shift, c.want_shift) << "order " << c.order << " success " << c.success;
		EXPECT_EQ(zone.compact_order_failed, c.want_order_failed) << "order " << c.order << " success " << c.success;
		EXPECT_EQ(zone.compact_considered, c.success ? 0u : 5u);
	}
	// One failure: the first attempt after it waits, the second runs.
	struct zone zone = {};
	defer_compaction(&zone, 2);
	EXPECT_TRUE(compaction_deferred(&zone, 2));
	EXPECT_FALSE(compaction_deferred(&zone, 2));
}

// A fresh 16 MiB machine whose free memory lies only in order-0 pages of one unmovable
// block, pages of a movable owner in between; every other block is given the CMA type, so
// that neither the watermark test nor compaction's end test counts its free pages.
class FragmentedZone : public ::testing::Test {
protected:
	unsigned long block = 0;
	std::vector<int> old_types;

	void SetUp() override
	{
		host_mm_init(kBase, 16 << 20);
		host_exact_vmstat();
		// The lowest whole free block, where the migration scanner starts.
		unsigned long lowest = ~0UL;
		for (auto &b : free_blocks(normal_zone()))
			if (b.second == pageblock_order)
				lowest = b.first < lowest ? b.first : lowest;
		std::vector<struct page *> others;
		struct page *page;
		while ((page = alloc_pages(GFP_KERNEL | __GFP_NOWARN, pageblock_order)) && page_to_pfn(page) != lowest)
			others.push_back(page);
		for (struct page *p : others)
			__free_pages(p, pageblock_order);
		ASSERT_NE(page, nullptr);
		block = page_to_pfn(page);
		ASSERT_EQ(block % pageblock_nr_pages, 0u);
		ASSERT_EQ(get_pageblock_migratetype(page), MIGRATE_UNMOVABLE);
		split_page(page, pageblock_order);
		for (unsigned long i = 0; i < pageblock_nr_pages; i++)
			own(block + i);
		for (size_t slot = 1; slot < owner.pages.size(); slot += 2)
			owner_release(slot);
		drain_local_pages(normal_zone());

		struct zone *zone = normal_zone();
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn += pageblock_nr_pages) {
			struct page *p = pfn_to_page(pfn);
			old_types.push_back(get_pageblock_migratetype(p));
			if (pfn == block)
				continue;
			set_pageblock_migratetype(p, MIGRATE_CMA);
			int moved = move_freepages_block(zone, p, MIGRATE_CMA, nullptr);
			__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, moved);
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	void TearDown() override { owner_release_all(); }
};

// A fresh 16 MiB machine where every free page is an order-0 page: all of memory taken,
// then every odd frame given back.
class OrderZeroZone : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_mm_init(kBase, 16 << 20);
		host_exact_vmstat();
		std::vector<struct page *> taken;
		struct page *page;
		while ((page = alloc_pages(GFP_NOWAIT | __GFP_MEMALLOC | __GFP_NOWARN, 0)))
			taken.push_back(page);
		for (struct page *p : taken)
			if (page_to_pfn(p) & 1)
				__free_pages(p, 0);
		drain_local_pages(normal_zone());
		for (auto &b : free_blocks(normal_zone()))
			ASSERT_EQ(b.second, 0u) << b.first;
	}
};

TEST_F(OrderZeroZone, TheFragmentationThresholdSkipsOnlyCostlyOrders)
{
	struct zone *zone = normal_zone();
	int saved = sysctl_extfrag_threshold;
	int index = fragmentation_index(zone, 4);
	ASSERT_GT(index, 0);
	ASSERT_LT(index, 1000);
	struct {
		int threshold;
		int order;
		enum compact_result want;
	} cases[] = {
		{500, 4, index > 500 ? COMPACT_CONTINUE : COMPACT_SKIPPED},
		{index - 1, 4, COMPACT_CONTINUE},
		{index, 4, COMPACT_SKIPPED},
		{1000, 4, COMPACT_SKIPPED},
		{1000, 3, COMPACT_CONTINUE},
		{0, 4, COMPACT_CONTINUE},
	};
	for (auto &c : cases) {
		sysctl_extfrag_threshold = c.threshold;
		EXPECT_EQ(compaction_suitable(zone, c.order, 0, 0), c.want)
			<< "threshold " << c.threshold << " order " << c.order << " index " << index;
	}
	sysctl_extfrag_threshold = saved;
	// Whole-zone runs are always suitable.
	EXPECT_EQ(compaction_suitable(zone, -1, 0, 0), COMPACT_CONTINUE);
}

// Whether compaction in some zone of the list can help: order 0 (reclaimable pages are
// counted per block of the order, which for order 0 must not divide by it) and order 4 pass
// on the order-0 headroom, measured against the min mark for small orders and the low mark
// for costly ones.
TEST_F(OrderZeroZone, ZonelistSuitabilityNeedsOrderZeroHeadroom)
{
	struct alloc_context ac = {};
	ac.zonelist = &contig_page_data.node_zonelists[0];
	ac.highest_zone_index = ZONE_NORMAL;
	EXPECT_TRUE(compaction_zonelist_suitable(&ac, 0, 0));
	EXPECT_TRUE(compaction_zonelist_suitable(&ac, 4, 0));
	struct zone *zone = normal_zone();
	unsigned long saved_min = zone->_watermark[WMARK_MIN], saved_low = zone->_watermark[WMARK_LOW];
	// Costly orders measure their headroom against the low mark, the others the min mark.
	zone->_watermark[WMARK_MIN] = zone_page_state(zone, NR_FREE_PAGES) + 100;
	EXPECT_FALSE(compaction_zonelist_suitable(&ac, 0, 0));
	EXPECT_TRUE(compaction_zonelist_suitable(&ac, 4, 0));
	zone->_watermark[WMARK_LOW] = zone->_watermark[WMARK_MIN];
	EXPECT_FALSE(compaction_zonelist_suitable(&ac, 4, 0));
	zone->_watermark[WMARK_MIN] = saved_min;
	zone->_watermark[WMARK_LOW] = saved_low;
}

// Direct compaction's own frees of the order it wants go straight to it.
TEST_F(FragmentedZone, ACapturedBlockReturnsSuccessWithoutTheFreeLists)
{
	ASSERT_FALSE(current->flags & PF_KTHREAD);
	struct alloc_context ac = {};
	ac.zonelist = &contig_page_data.node_zonelists[0];
	ac.highest_zone_index = ZONE_NORMAL;
	ac.migratetype = MIGRATE_UNMOVABLE;
	struct page *captured = nullptr;
	enum compact_result result =
		try_to_compact_pages(GFP_KERNEL, 2, 0, &ac, COMPACT_PRIO_SYNC_FULL, &captured);
	EXPECT_EQ(result, COMPACT_SUCCESS);
	ASSERT_NE(captured, nullptr);
	unsigned long pfn = page_to_pfn(captured);
	EXPECT_EQ(pfn % 4, 0u);
	EXPECT_TRUE(pfn >= block && pfn < block + pageblock_nr_pages) << pfn - block;
	EXPECT_FALSE(PageBuddy(captured));
	for (auto &b : free_blocks(normal_zone()))
		EXPECT_FALSE(b.first <= pfn + 3 && pfn < b.first + (1UL << b.second)) << "on a free list: " << b.first;
	EXPECT_EQ(current->capture_control, nullptr);
	prepare_new_block(captured, 2, GFP_KERNEL, 0);
	__free_pages(captured, 2);
	// Every owned page that moved kept its contents.
	for (size_t slot = 0; slot < owner.pages.size(); slot += 2)
		EXPECT_TRUE(owner_pattern_intact(slot)) << "slot " << slot;
	EXPECT_GT(owner.migrated, 0);
}

TEST_F(FragmentedZone, WithoutCaptureTheSameRunFindsTheBlockOnTheFreeLists)
{
	// A run with no capture record (kcompactd's kind): the block is merged and left free.
	struct compact_run cc = {};
	cc.order = 2;
	cc.zone = normal_zone();
	cc.mode = MIGRATE_SYNC_LIGHT;
	cc.gfp_mask = GFP_KERNEL;
	cc.whole_zone = cc.skip_hints_off = cc.any_block_suitable = true;
	cc.classzone_idx = ZONE_NORMAL;
	EXPECT_EQ(compact_zone_run(&cc, nullptr), COMPACT_SUCCESS);
	drain_local_pages(normal_zone());
	bool found = false;
	for (unsigned int order = 2; order < MAX_ORDER; order++)
		found |= !list_empty(&normal_zone()->free_area[order].free_list[MIGRATE_UNMOVABLE]);
	EXPECT_TRUE(found);
}

// The 64th attempt after six failures is a restart: with a flush pending it clears the
// skip hints that would otherwise hide every block.
TEST_F(FragmentedZone, ARestartClearsTheSkipHints)
{
	for (bool flush : {false, true}) {
		struct zone *zone = normal_zone();
		for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn += pageblock_nr_pages)
			set_pfnblock_flags_mask(pfn_to_page(pfn), 1, pfn, PB_migrate_skip, 1);
		zone->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;
		zone->compact_considered = 64;
		zone->compact_order_failed = 4;
		zone->compact_blockskip_flush = flush;
		int migrated_before = owner.migrated;

		struct compact_run cc = {};
		cc.order = 4;
		cc.zone = zone;
		cc.mode = MIGRATE_SYNC_LIGHT;
		cc.gfp_mask = GFP_KERNEL;
		cc.any_block_suitable = true;
		cc.classzone_idx = ZONE_NORMAL;
		// Order 4 is costly: the fragmentation index must not stop the run.
		int saved = sysctl_extfrag_threshold;
		sysctl_extfrag_threshold = 0;
		enum compact_result result = compact_zone_run(&cc, nullptr);
		sysctl_extfrag_threshold = saved;
		EXPECT_FALSE(zone->compact_blockskip_flush) << "flush " << flush;
		if (flush) {
			EXPECT_EQ(result, COMPACT_SUCCESS);
			EXPECT_GT(owner.migrated, migrated_before);
		} else {
			EXPECT_NE(result, COMPACT_SUCCESS);
			EXPECT_EQ(owner.migrated, migrated_before) << "every block was skipped";
		}
	}
}

} // namespace
