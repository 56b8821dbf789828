// Background compaction on the host's simulated machine: with no free block of order 4 left,
// an allocation of that order that may not compact by itself fails and wakes kcompactd
// (through the reclaim wake-up of a node where nothing can be reclaimed: its kswapd has given
// up on it and sleeps, so the wake-up goes to kcompactd instead); the thread moves pages of a
// movable owner until a block of the order is free, and the next attempt gets it.
#include "../../fs/tests/vfs_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "movable_owner.h"
#include "page_alloc_fixture.h"
#include "../vmscan_internal.h"
#include <ombri/compaction.h>
#include <ombri/gfp.h>
#include <ombri/vmstat.h>

using namespace page_alloc_test;
using namespace movable_owner_test;

namespace {

constexpr unsigned long kBlock = 1024;

unsigned long kcompactd_wakes()
{
	unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[KCOMPACTD_WAKE];
}

TEST(Kcompactd, AHighOrderFailureWakesItAndItCompacts)
{
	vfs_test::run_in_task([] {
		mm_internals_setup();
		host_exact_vmstat();
		// Boot is over: requests may wake reclaim.
		gfp_t saved_mask = gfp_allowed_mask;
		gfp_allowed_mask = (gfp_t)0x17FFFFF;
		ASSERT_EQ(kcompactd_run(0), 0);
		// Reclaim on this node has failed as often as it may: its kswapd sleeps, and its
		// wake-ups go to kcompactd.
		contig_page_data.kswapd_failures = 16;
		ASSERT_EQ(kswapd_run(0), 0);
		ASSERT_TRUE(wait_until([] { return waitqueue_active(&kswapd_of(0)->kswapd_wait); }));

		// Every free block of order 4 or more is taken, movable, so that the blocks stay
		// movable ones: first down to the low watermark without a reclaim flag, then down
		// to the minimum as the failing request will see it. Its failure does not wake the
		// thread yet: free memory is below the headroom compaction needs.
		const gfp_t no_direct = GFP_NOWAIT | __GFP_MOVABLE | __GFP_NOWARN;
		std::map<unsigned long, struct page *> chunks;
		struct page *page;
		// Pages home from the CPUs' lists may merge into more such blocks: taken as well.
		for (gfp_t gfp : {(gfp_t)(__GFP_MOVABLE | __GFP_NOWARN), no_direct, no_direct}) {
			drain_all_pages(normal_zone());
			while ((page = alloc_pages(gfp, 4)))
				chunks[page_to_pfn(page)] = page;
		}
		// One whole page block of them becomes the owner's pages, every other one given back:
		// half the block free, but no two free frames side by side.
		unsigned long block = 0;
		for (auto &c : chunks) {
			if (c.first % kBlock)
				continue;
			bool whole = true;
			for (unsigned long off = 0; off < kBlock && whole; off += 16)
				whole = chunks.count(c.first + off) != 0;
			if (whole) {
				block = c.first;
				break;
			}
		}
		ASSERT_NE(block, 0u) << "no page block of taken chunks";
		for (unsigned long off = 0; off < kBlock; off += 16) {
			split_page(chunks[block + off], 4);
			chunks.erase(block + off);
		}
		for (unsigned long pfn = block; pfn < block + kBlock; pfn++)
			own(pfn);
		for (size_t slot = 1; slot < owner.pages.size(); slot += 2)
			owner_release(slot);
		drain_all_pages(normal_zone());
		// The takes stole blocks across types, which boosted the watermarks; kswapd would
		// have reclaimed that boost away by now.
		normal_zone()->watermark_boost = 0;

		// Blocks the machine freed meanwhile are taken too, one at a time; the first request
		// that fails wakes the thread (half a free block is the headroom it wants), and
		// taking stops once it is woken, so that the block it makes is left for the next
		// attempt (the thread may run on another CPU at once).
		unsigned long wakes = kcompactd_wakes();
		EXPECT_TRUE(wait_until([&] {
			if (kcompactd_wakes() > wakes)
				return true;
			if ((page = alloc_pages(no_direct, 4)))
				chunks[page_to_pfn(page)] = page;
			else
				yield(); // the thread may share this task's CPU
			return false;
		}));
		// Once it has moved pages, a block of the order is there; one the machine freed
		// before that is kept aside.
		struct page *got = nullptr;
		EXPECT_TRUE(wait_until([&] {
			bool moved = READ_ONCE(owner.migrated) > 0;
			if ((page = alloc_pages(no_direct, 4))) {
				if (moved) {
					got = page;
					return true;
				}
				chunks[page_to_pfn(page)] = page;
			}
			yield();
			return false;
		}));
		EXPECT_GT(owner.migrated, 0);
		for (size_t slot = 0; slot < owner.pages.size(); slot += 2)
			EXPECT_TRUE(owner_pattern_intact(slot)) << "slot " << slot;

		if (got)
			__free_pages(got, 4);
		kcompactd_stop(0);
		kswapd_stop(0);
		contig_page_data.kswapd_failures = 0;
		owner_release_all();
		for (auto &c : chunks)
			__free_pages(c.second, 4);
		gfp_allowed_mask = saved_mask;
	});
}

} // namespace
