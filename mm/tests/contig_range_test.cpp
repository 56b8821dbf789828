// Page-block isolation and contiguous range allocation over the host's simulated memory:
// block types and free counts across isolation and its undo, the final free test, exact
// ranges taken from free memory and from blocks holding pages that must move or cannot.
#include "../../fs/tests/vfs_fixture.h"
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "movable_owner.h"
#include "page_alloc_fixture.h"
#include "../../lib/tests/console_text.h"
#include <ombri/compaction.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/page-isolation.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/workqueue.h>

using namespace page_alloc_test;

namespace {

// Every body runs in a kernel task of the simulated machine: migration locks pages and
// drains wait for the CPUs' workers.
void in_machine_task(std::function<void()> fn)
{
	vfs_test::machine_up();
	static bool up;
	if (!up) {
		up = true;
		mm_internals_setup();
		host_exact_vmstat();
	}
	vfs_test::run_in_task(std::move(fn));
}

// Free pages once the per-CPU lists are home (migration targets refill them).
unsigned long nr_free()
{
	drain_all_pages(normal_zone());
	return zone_page_state(normal_zone(), NR_FREE_PAGES);
}
unsigned long nr_free_cma() { return zone_page_state(normal_zone(), NR_FREE_CMA_PAGES); }
int block_type(unsigned long pfn) { return get_pageblock_migratetype(pfn_to_page(pfn)); }

// The start of n consecutive whole free page blocks (highest first, away from what boot
// allocated), after the per-CPU lists were sent home.
unsigned long free_run(unsigned int n)
{
	drain_all_pages(normal_zone());
	auto blocks = free_blocks(normal_zone());
	unsigned long best = 0;
	for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
		if (it->second != pageblock_order)
			continue;
		unsigned long start = it->first;
		bool whole = true;
		for (unsigned int i = 1; i < n && whole; i++)
			whole = blocks.count({start - i * pageblock_nr_pages, pageblock_order}) != 0;
		if (whole) {
			best = start - (n - 1) * pageblock_nr_pages;
			break;
		}
	}
	EXPECT_NE(best, 0u) << "no run of " << n << " free blocks";
	return best;
}

using namespace movable_test;

TEST(PageIsolation, IsolatedBlocksLeaveTheFreeCountAndComeBack)
{
	in_machine_task([] {
		unsigned long start = free_run(4);
		unsigned long before = nr_free();
		unsigned long isolated_before = normal_zone()->nr_isolate_pageblock;
		ASSERT_EQ(start_isolate_page_range(start, start + 4 * pageblock_nr_pages, MIGRATE_MOVABLE, 0), 4);
		for (unsigned int i = 0; i < 4; i++)
			EXPECT_EQ(block_type(start + i * pageblock_nr_pages), MIGRATE_ISOLATE) << "block " << i;
		EXPECT_EQ(nr_free(), before - 4096);
		EXPECT_EQ(normal_zone()->nr_isolate_pageblock, isolated_before + 4);
		// Nothing is handed out from an isolated block, whatever the type asks.
		struct page *page = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
		ASSERT_NE(page, nullptr);
		EXPECT_FALSE(page_to_pfn(page) >= start && page_to_pfn(page) < start + 4096) << page_to_pfn(page);
		__free_page(page);

		undo_isolate_page_range(start, start + 4 * pageblock_nr_pages, MIGRATE_MOVABLE);
		for (unsigned int i = 0; i < 4; i++)
			EXPECT_EQ(block_type(start + i * pageblock_nr_pages), MIGRATE_MOVABLE) << "block " << i;
		drain_all_pages(normal_zone());
		EXPECT_EQ(nr_free(), before);
		EXPECT_EQ(normal_zone()->nr_isolate_pageblock, isolated_before);
	});
}

TEST(PageIsolation, AnIsolatedThirdBlockFailsTheRangeAndKeepsTheOthersTypes)
{
	in_machine_task([] {
		unsigned long start = free_run(4);
		unsigned long before = nr_free();
		set_pageblock_migratetype(pfn_to_page(start + pageblock_nr_pages), MIGRATE_RECLAIMABLE);
		unsigned long third = start + 2 * pageblock_nr_pages;
		ASSERT_EQ(start_isolate_page_range(third, third + pageblock_nr_pages, MIGRATE_MOVABLE, 0), 1);

		EXPECT_EQ(start_isolate_page_range(start, start + 4 * pageblock_nr_pages, MIGRATE_MOVABLE, 0), -EBUSY);
		EXPECT_EQ(block_type(start), MIGRATE_MOVABLE);
		EXPECT_EQ(block_type(start + pageblock_nr_pages), MIGRATE_RECLAIMABLE);
		EXPECT_EQ(block_type(third), MIGRATE_ISOLATE);
		EXPECT_EQ(block_type(third + pageblock_nr_pages), MIGRATE_MOVABLE);
		EXPECT_EQ(nr_free(), before - 1024);

		undo_isolate_page_range(third, third + pageblock_nr_pages, MIGRATE_MOVABLE);
		set_pageblock_migratetype(pfn_to_page(start + pageblock_nr_pages), MIGRATE_MOVABLE);
		EXPECT_EQ(nr_free(), before);
	});
}

TEST(PageIsolation, ACmaBlockGivesBackItsCmaCount)
{
	in_machine_task([] {
		unsigned long start = free_run(1);
		struct zone *zone = normal_zone();
		unsigned long flags;
		// Make the block a CMA block as the reservation would, free pages and counts alike.
		spin_lock_irqsave(&zone->lock, flags);
		set_pageblock_migratetype(pfn_to_page(start), MIGRATE_CMA);
		int moved = move_freepages_block(zone, pfn_to_page(start), MIGRATE_CMA, nullptr);
		__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, moved);
		spin_unlock_irqrestore(&zone->lock, flags);
		ASSERT_EQ(moved, 1024);
		unsigned long cma_before = nr_free_cma();

		ASSERT_EQ(start_isolate_page_range(start, start + pageblock_nr_pages, MIGRATE_CMA, 0), 1);
		EXPECT_EQ(nr_free_cma(), cma_before - 1024);
		undo_isolate_page_range(start, start + pageblock_nr_pages, MIGRATE_CMA);
		EXPECT_EQ(nr_free_cma(), cma_before);
		EXPECT_EQ(block_type(start), MIGRATE_CMA);

		// A request for another type is refused by the block's kind alone, with the reason.
		testing::internal::CaptureStderr();
		EXPECT_EQ(start_isolate_page_range(start, start + pageblock_nr_pages, MIGRATE_MOVABLE, REPORT_FAILURE), -EBUSY);
		std::string out = testing::internal::GetCapturedStderr();
		EXPECT_NE(out.find("page dumped because: CMA page"), std::string::npos) << out;
		EXPECT_EQ(block_type(start), MIGRATE_CMA);

		spin_lock_irqsave(&zone->lock, flags);
		set_pageblock_migratetype(pfn_to_page(start), MIGRATE_MOVABLE);
		moved = move_freepages_block(zone, pfn_to_page(start), MIGRATE_MOVABLE, nullptr);
		__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, -moved);
		spin_unlock_irqrestore(&zone->lock, flags);
	});
}

TEST(PageIsolation, FreeTestStopsAtTheFirstBusyFrame)
{
	in_machine_task([] {
		unsigned long start = free_run(2);
		unsigned long end = start + 2 * pageblock_nr_pages;
		ASSERT_EQ(start_isolate_page_range(start, end, MIGRATE_MOVABLE, 0), 2);
		EXPECT_EQ(test_pages_isolated(start, end, false), 0);
		undo_isolate_page_range(start, end, MIGRATE_MOVABLE);
		// A range that is not isolated fails at once.
		EXPECT_EQ(test_pages_isolated(start, end, false), -EBUSY);

		// One allocated frame inside: the test fails; the last frame before it passes alone.
		ASSERT_EQ(alloc_contig_range(start, end, MIGRATE_MOVABLE, GFP_KERNEL), 0);
		unsigned long busy = start + 1500;
		for (unsigned long pfn = start; pfn < end; pfn++)
			if (pfn != busy)
				__free_page(pfn_to_page(pfn));
		// The busy frame is a plain movable-zone user page here: isolation must not trip on
		// it, so it is marked as on an LRU for the unmovable-page test.
		__SetPageLRU(pfn_to_page(busy));
		drain_all_pages(normal_zone());
		ASSERT_EQ(start_isolate_page_range(start, end, MIGRATE_MOVABLE, 0), 2);
		EXPECT_EQ(test_pages_isolated(start, end, false), -EBUSY);
		// The walk stops exactly at the busy frame: the range up to it is free.
		EXPECT_EQ(test_pages_isolated(start, busy, false), 0);
		EXPECT_EQ(test_pages_isolated(start, busy + 1, false), -EBUSY);
		EXPECT_EQ(test_pages_isolated(start, start + pageblock_nr_pages, false), 0);
		undo_isolate_page_range(start, end, MIGRATE_MOVABLE);
		__ClearPageLRU(pfn_to_page(busy));
		__free_page(pfn_to_page(busy));
	});
}

TEST(PageIsolationDeathTest, UnalignedRangeEndStopsTheKernel)
{
	testing::FLAGS_gtest_death_test_style = "threadsafe";
	unsigned long start = 0;
	in_machine_task([&] { start = free_run(1); });
	EXPECT_DEATH(start_isolate_page_range(start, start + pageblock_nr_pages + 1, MIGRATE_MOVABLE, 0), "");
	EXPECT_DEATH(undo_isolate_page_range(start, start + 1023, MIGRATE_MOVABLE), "");
}

TEST(ContigRange, AFreeRangeIsTakenExactlyAndGivenBack)
{
	in_machine_task([] {
		unsigned long start = free_run(3);
		auto before_blocks = free_blocks(normal_zone());
		unsigned long before = nr_free();
		// [start + 100, start + 2148): both ends inside free blocks.
		struct {
			unsigned long from, to;
		} cases[] = {
			{start, start + 1024},
			{start + 100, start + 2148},
			{start + 1023, start + 1025},
			{start, start + 3072},
		};
		for (auto &c : cases) {
			unsigned long n = c.to - c.from;
			ASSERT_EQ(alloc_contig_range(c.from, c.to, MIGRATE_MOVABLE, GFP_KERNEL), 0) << c.from - start;
			EXPECT_EQ(nr_free(), before - n) << c.from - start;
			for (unsigned long pfn = c.from; pfn < c.to; pfn++) {
				struct page *page = pfn_to_page(pfn);
				ASSERT_EQ(page_count(page), 1) << pfn;
				ASSERT_FALSE(PageBuddy(page)) << pfn;
			}
			// The neighbours on both sides are free again.
			if (c.from > start)
				EXPECT_TRUE(is_free_buddy_page(pfn_to_page(c.from - 1))) << c.from - start;
			if (c.to < start + 3072)
				EXPECT_TRUE(is_free_buddy_page(pfn_to_page(c.to))) << c.from - start;
			for (unsigned long b = start; b < start + 3072; b += pageblock_nr_pages)
				EXPECT_EQ(block_type(b), MIGRATE_MOVABLE);
			free_contig_range(c.from, (unsigned int)n);
			drain_all_pages(normal_zone());
			EXPECT_EQ(nr_free(), before) << c.from - start;
		}
		EXPECT_EQ(free_blocks(normal_zone()), before_blocks);
	});
}

TEST(ContigRange, AStartInsideAFreeOrderFiveBlockGivesBackItsLowerPart)
{
	in_machine_task([] {
		unsigned long start = free_run(1);
		// Shape the block so that [start + 32, start + 64) is one free order-5 block.
		// The rest of the block are a driver's movable pages, which isolation accepts.
		ASSERT_EQ(alloc_contig_range(start, start + 1024, MIGRATE_MOVABLE, GFP_KERNEL), 0);
		for (unsigned long pfn = start + 32; pfn < start + 64; pfn++)
			__free_page(pfn_to_page(pfn));
		for (unsigned long pfn = start; pfn < start + 1024; pfn++)
			if (pfn < start + 32 || pfn >= start + 64)
				own(pfn);
		drain_all_pages(normal_zone());
		ASSERT_TRUE(PageBuddy(pfn_to_page(start + 32)));
		ASSERT_EQ(pfn_to_page(start + 32)->private_, 5u);
		unsigned long before = nr_free();

		ASSERT_EQ(alloc_contig_range(start + 40, start + 50, MIGRATE_MOVABLE, GFP_KERNEL), 0);
		EXPECT_EQ(nr_free(), before - 10);
		for (unsigned long pfn = start + 32; pfn < start + 64; pfn++) {
			bool taken = pfn >= start + 40 && pfn < start + 50;
			EXPECT_EQ(PageBuddy(pfn_to_page(pfn)) || page_count(pfn_to_page(pfn)) == 0, !taken) << pfn - start;
		}
		free_contig_range(start + 40, 10);
		drain_all_pages(normal_zone());
		EXPECT_TRUE(PageBuddy(pfn_to_page(start + 32)));
		EXPECT_EQ(pfn_to_page(start + 32)->private_, 5u);
		EXPECT_EQ(owner.migrated, 0);
		owner_release_all();
	});
}

TEST(ContigRange, AnUnmovablePageMakesTheRangeBusyAndNothingStaysIsolated)
{
	in_machine_task([] {
		unsigned long start = free_run(2);
		ASSERT_EQ(alloc_contig_range(start, start + 2048, MIGRATE_MOVABLE, GFP_KERNEL), 0);
		unsigned long pinned = start + 1024 + 7;
		for (unsigned long pfn = start; pfn < start + 2048; pfn++)
			if (pfn != pinned)
				__free_page(pfn_to_page(pfn));
		drain_all_pages(normal_zone());
		unsigned long before = nr_free();

		EXPECT_EQ(alloc_contig_range(start, start + 2048, MIGRATE_MOVABLE, GFP_KERNEL), -EBUSY);
		EXPECT_EQ(block_type(start), MIGRATE_MOVABLE);
		EXPECT_EQ(block_type(start + 1024), MIGRATE_MOVABLE);
		EXPECT_EQ(nr_free(), before);
		// The block without it can still be had.
		EXPECT_EQ(alloc_contig_range(start, start + 1024, MIGRATE_MOVABLE, GFP_KERNEL), 0);
		free_contig_range(start, 1024);
		__free_page(pfn_to_page(pinned));
	});
}

TEST(ContigRange, AFatalSignalEndsTheCallWithNothingIsolated)
{
	in_machine_task([] {
		unsigned long start = free_run(1);
		unsigned long isolated_before = normal_zone()->nr_isolate_pageblock;
		unsigned long before = nr_free();
		sigaddset(&current->pending.signal, SIGKILL);
		set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
		EXPECT_EQ(alloc_contig_range(start, start + 1024, MIGRATE_MOVABLE, GFP_KERNEL), -EINTR);
		sigdelset(&current->pending.signal, SIGKILL);
		clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
		EXPECT_EQ(normal_zone()->nr_isolate_pageblock, isolated_before);
		EXPECT_EQ(block_type(start), MIGRATE_MOVABLE);
		EXPECT_EQ(nr_free(), before);
		EXPECT_FALSE(normal_zone()->cma_alloc);
	});
}

TEST(ContigRange, FreeingPagesStillInUseWarnsWithTheirCount)
{
	in_machine_task([] {
		unsigned long start = free_run(1);
		ASSERT_EQ(alloc_contig_range(start, start + 8, MIGRATE_MOVABLE, GFP_KERNEL), 0);
		get_page(pfn_to_page(start + 2));
		get_page(pfn_to_page(start + 5));
		testing::internal::CaptureStderr();
		free_contig_range(start, 8);
		std::string out = testing::internal::GetCapturedStderr();
		EXPECT_NE(out.find("2 pages are still in use!"), std::string::npos) << out;
		EXPECT_NE(out.find("WARNING: CPU:"), std::string::npos) << out;
		EXPECT_EQ(page_count(pfn_to_page(start + 2)), 1);
		__free_page(pfn_to_page(start + 2));
		__free_page(pfn_to_page(start + 5));
	});
}

TEST(ContigRange, MovablePagesInTheRangeMoveOutWithTheirContents)
{
	in_machine_task([] {
		unsigned long start = free_run(2);
		ASSERT_EQ(alloc_contig_range(start, start + 2048, MIGRATE_MOVABLE, GFP_KERNEL), 0);
		// Owned frames at both ends of the range and of each block.
		const unsigned long owned[] = {0, 1, 511, 1023, 1024, 1500, 2047};
		for (unsigned long pfn = start; pfn < start + 2048; pfn++) {
			bool keep = false;
			for (unsigned long o : owned)
				keep |= pfn == start + o;
			if (keep)
				own(pfn);
			else
				__free_page(pfn_to_page(pfn));
		}
		drain_all_pages(normal_zone());
		unsigned long before = nr_free();

		ASSERT_EQ(alloc_contig_range(start, start + 2048, MIGRATE_MOVABLE, GFP_KERNEL), 0);
		EXPECT_EQ(owner.migrated, 7);
		for (size_t slot = 0; slot < owner.pages.size(); slot++) {
			unsigned long pfn = page_to_pfn(owner.pages[slot]);
			EXPECT_FALSE(pfn >= start && pfn < start + 2048) << "slot " << slot << " still inside";
			EXPECT_TRUE(owner_pattern_intact(slot)) << "slot " << slot;
			EXPECT_EQ(page_count(owner.pages[slot]), 1) << "slot " << slot;
			EXPECT_TRUE(PageMovable(owner.pages[slot])) << "slot " << slot;
			EXPECT_FALSE(PageIsolated(owner.pages[slot])) << "slot " << slot;
		}
		for (unsigned long pfn = start; pfn < start + 2048; pfn++)
			ASSERT_EQ(page_count(pfn_to_page(pfn)), 1) << pfn - start;
		// The range is taken; the seven new homes came from it, the seven old frames are in it.
		EXPECT_EQ(nr_free(), before - 2048);
		free_contig_range(start, 2048);
		owner_release_all();
	});
}

TEST(ContigRange, AMovablePageThatWillNotMoveLeavesTheRangeBusyAndIsKept)
{
	in_machine_task([] {
		unsigned long start = free_run(1);
		ASSERT_EQ(alloc_contig_range(start, start + 1024, MIGRATE_MOVABLE, GFP_KERNEL), 0);
		for (unsigned long pfn = start; pfn < start + 1024; pfn++)
			if (pfn == start + 300)
				own(pfn);
			else
				__free_page(pfn_to_page(pfn));
		drain_all_pages(normal_zone());
		unsigned long before = nr_free();
		owner.refuse = true;
		EXPECT_EQ(alloc_contig_range(start, start + 1024, MIGRATE_MOVABLE, GFP_KERNEL), -EBUSY);
		// Not migrated, never lost: the page is its owner's as before, handed back once.
		EXPECT_EQ(owner.pages[0], pfn_to_page(start + 300));
		EXPECT_TRUE(owner_pattern_intact(0));
		EXPECT_EQ(page_count(owner.pages[0]), 1);
		EXPECT_FALSE(PageIsolated(owner.pages[0]));
		EXPECT_EQ(owner.putbacks, 1);
		EXPECT_EQ(block_type(start), MIGRATE_MOVABLE);
		EXPECT_EQ(nr_free(), before);
		owner_release_all();
	});
}

} // namespace
