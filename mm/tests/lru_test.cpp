// The LRU lists and the per-CPU vectors: when a vector drains, where each move puts a
// page, the aging on access, and the bulk release.
#include "page_alloc_fixture.h"

#include <vector>

#include <ombri/mm.h>
#include <ombri/swap.h>

using namespace page_alloc_test;

namespace {

class Lru : public slab_boot {
protected:
	struct lruvec *lruvec() { return &contig_page_data.__lruvec; }
	// A node counter with every CPU's outstanding difference.
	long node_count(enum node_stat_item item)
	{
		long x = atomic_long_read(&contig_page_data.vm_stat[item]);
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			x += contig_page_data.per_cpu_nodestats[cpu].vm_node_stat_diff[item];
		return x;
	}
	unsigned long events(enum vm_event_item item)
	{
		unsigned long v[NR_VM_EVENT_ITEMS];
		all_vm_events(v);
		return v[item];
	}
	std::vector<struct page *> pages(int n)
	{
		std::vector<struct page *> v;
		for (int i = 0; i < n; i++) {
			struct page *page = alloc_page(GFP_KERNEL);
			EXPECT_NE(page, nullptr);
			v.push_back(page);
		}
		return v;
	}
	void on_lru(const std::vector<struct page *> &v)
	{
		for (struct page *page : v)
			lru_cache_add_file(page);
		lru_add_drain();
	}
	void put_all(const std::vector<struct page *> &v)
	{
		for (struct page *page : v)
			put_page(page);
	}
};

TEST_F(Lru, TheFifteenthPageDrainsTheVectorTheFourteenthDoesNot)
{
	auto v = pages(15);
	long before = node_count(NR_INACTIVE_FILE);
	for (int i = 0; i < 14; i++)
		lru_cache_add_file(v[i]);
	EXPECT_FALSE(PageLRU(v[0]));
	EXPECT_EQ(node_count(NR_INACTIVE_FILE), before);
	lru_cache_add_file(v[14]);
	for (struct page *page : v) {
		EXPECT_TRUE(PageLRU(page));
		// The vector's references are gone again.
		EXPECT_EQ(page_ref_count(page), 1);
	}
	EXPECT_EQ(node_count(NR_INACTIVE_FILE), before + 15);
	EXPECT_EQ(lruvec()->lists[LRU_INACTIVE_FILE].next, &v[14]->lru);
	put_all(v);
	EXPECT_EQ(node_count(NR_INACTIVE_FILE), before);
}

TEST_F(Lru, ACompoundPageIsNeverLeftInAVector)
{
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	ASSERT_NE(head, nullptr);
	lru_cache_add_file(head);
	EXPECT_TRUE(PageLRU(head));
	put_page(head);
}

// The first access only marks a page referenced; the second activates it, in this CPU's
// add vector if it still waits there, so that it goes straight to the active list.
TEST_F(Lru, SecondAccessActivates)
{
	auto v = pages(2);
	long active = node_count(NR_ACTIVE_FILE);
	lru_cache_add_file(v[0]);
	mark_page_accessed(v[0]);
	EXPECT_TRUE(PageReferenced(v[0]));
	EXPECT_FALSE(PageActive(v[0]));
	mark_page_accessed(v[0]);
	EXPECT_TRUE(PageActive(v[0]));
	EXPECT_FALSE(PageReferenced(v[0]));
	lru_add_drain();
	EXPECT_EQ(node_count(NR_ACTIVE_FILE), active + 1);
	EXPECT_EQ(lruvec()->lists[LRU_ACTIVE_FILE].next, &v[0]->lru);

	// On the list already: activated at the next drain, and counted.
	on_lru({v[1]});
	unsigned long pgactivate = events(PGACTIVATE);
	mark_page_accessed(v[1]);
	mark_page_accessed(v[1]);
	EXPECT_FALSE(PageActive(v[1]));
	lru_add_drain();
	EXPECT_TRUE(PageActive(v[1]));
	EXPECT_EQ(events(PGACTIVATE), pgactivate + 1);
	EXPECT_EQ(node_count(NR_ACTIVE_FILE), active + 2);
	// An active page that is referenced again stays as it is.
	mark_page_accessed(v[1]);
	mark_page_accessed(v[1]);
	EXPECT_TRUE(PageReferenced(v[1]));
	put_all(v);
}

TEST_F(Lru, DeactivatingPutsDirtyPagesAtTheHeadForReclaimAndCleanOnesAtTheTail)
{
	auto v = pages(3);
	on_lru(v);
	SetPageDirty(v[0]);
	SetPageActive(v[2]); // not on the active list: deactivation takes it off whatever it is on
	unsigned long rotated = events(PGROTATED);
	deactivate_file_page(v[0]);
	deactivate_file_page(v[1]);
	lru_add_drain();
	struct list_head *inactive = &lruvec()->lists[LRU_INACTIVE_FILE];
	EXPECT_EQ(inactive->next, &v[0]->lru);
	EXPECT_TRUE(PageReclaim(v[0]));
	EXPECT_EQ(inactive->prev, &v[1]->lru);
	EXPECT_FALSE(PageReclaim(v[1]));
	EXPECT_EQ(events(PGROTATED), rotated + 1);
	ClearPageDirty(v[0]);
	ClearPageActive(v[2]);
	put_all(v);
}

TEST_F(Lru, LockedAreasMlockOnlyWithoutSpecialFlags)
{
	auto v = pages(2);
	long mlock = (long)zone_page_state_snapshot(normal_zone(), NR_MLOCK);
	long unevictable = node_count(NR_UNEVICTABLE);
	__lru_cache_add_active_or_unevictable(v[0], VM_LOCKED | VM_IO);
	__lru_cache_add_active_or_unevictable(v[1], VM_LOCKED);
	lru_add_drain();
	EXPECT_TRUE(PageActive(v[0]));
	EXPECT_FALSE(PageMlocked(v[0]));
	EXPECT_TRUE(PageMlocked(v[1]));
	EXPECT_TRUE(PageUnevictable(v[1]));
	EXPECT_EQ((long)zone_page_state_snapshot(normal_zone(), NR_MLOCK), mlock + 1);
	EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable + 1);
	// What frees an mlocked page clears it first.
	ClearPageMlocked(v[1]);
	__mod_zone_page_state(normal_zone(), NR_MLOCK, -1);
	put_all(v);
	EXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable);
}

TEST_F(Lru, ReleasePagesFreesOnlyTheLastReferences)
{
	auto v = pages(3);
	on_lru(v);
	get_page(v[1]);
	long inactive = node_count(NR_INACTIVE_FILE);
	// Pages already waiting in this CPU's lists (start-up allocations leave some) must not
	// be counted with the two freed here.
	drain_local_pages(NULL);
	unsigned long free_before = zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES);
	release_pages(v.data(), 3);
	EXPECT_EQ(node_count(NR_INACTIVE_FILE), inactive - 2);
	EXPECT_TRUE(PageLRU(v[1]));
	EXPECT_EQ(page_ref_count(v[1]), 1);
	drain_local_pages(NULL);
	EXPECT_EQ(zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES), free_before + 2);
	put_page(v[1]);
}

TEST_F(Lru, SwapClusterFollowsMemorySize)
{
	long saved = atomic_long_read(&_totalram_pages);
	struct Case {
		long pages;
		int cluster;
	} cases[] = {{4095, 2}, {4096, 3}};
	for (const Case &c : cases) {
		atomic_long_set(&_totalram_pages, c.pages);
		swap_setup();
		EXPECT_EQ(page_cluster, c.cluster) << c.pages;
	}
	atomic_long_set(&_totalram_pages, saved);
}

} // namespace
