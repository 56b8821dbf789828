// Working-set detection: the shadow an eviction leaves, the refault distance that decides
// an activation, the list of index nodes holding only shadows and its shrinker's bound.
#include <string>
#include <vector>

#include "../../fs/tests/pagecache_fs.h"
#include "../vmscan_internal.h"

#include <ombri/shrinker.h>
#include <ombri/slab.h>
#include <ombri/vmstat.h>
#include <ombri/workingset.h>

using namespace pagecache_test;

namespace {

// Drives evictions and refaults against the node's real eviction clock and counters. One half
// feeds hand-made pages and clock values to the eviction and refault functions; the other reads a
// file, reclaims its pages and watches shadows replace them in the index, which puts a node on the
// shadow list once no page is left in it. Clock, counters and list are shared by the whole
// process, so tests undo what they set or compare with a value read before. The list and its
// shrinker have to be set up before a test looks at them.
constexpr size_t kPage = 4096;

// Adds the differences still held by each CPU to the node's counter; a single refault or
// activation usually stays below the fold threshold and would not show in the shared value alone.
long node_count(enum node_stat_item item)
{
	long x = atomic_long_read(&contig_page_data.vm_stat[item]);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		x += contig_page_data.per_cpu_nodestats[cpu].vm_node_stat_diff[item];
	return x;
}

// The shadow-node list and its shrinker, once per process (start-up does it at boot).
void workingset_up()
{
	// A second setup would register the same list and shrinker again. The flag is set after the
	// assertion, which on failure leaves this helper but not the calling test.
	static bool up;
	if (!up) {
		ASSERT_EQ(workingset_setup(), 0);
		up = true;
	}
}

// A handle on the node's own inactive_age, not a private clock: tests that set it put it back to 0
// at the end.
struct atomic_clock {
	atomic_long_t *clock = &contig_page_data.__lruvec.inactive_age;
	void set(long v) { atomic_long_set(clock, v); }
	long get() { return atomic_long_read(clock); }
};

// A page as reclaim hands it to the eviction: locked, off the LRU, nobody's reference.
struct evicted_page {
	struct page *page;
	explicit evicted_page(bool workingset)
	{
		// A fresh page has one reference; freezing it takes the count from 1 to 0, the state in
		// which reclaim owns the page alone.
		page = alloc_page(GFP_KERNEL);
		EXPECT_TRUE(page_ref_freeze(page, 1));
		__SetPageLocked(page);
		if (workingset)
			SetPageWorkingset(page);
	}
	~evicted_page()
	{
		// The flags go first and the count returns to 1 before put_page, which then drops the last
		// reference and frees a page without leftover state.
		__ClearPageLocked(page);
		ClearPageWorkingset(page);
		page_ref_unfreeze(page, 1);
		put_page(page);
	}
};

TEST(Workingset, ShadowEntryHoldsClockGroupAndFlag)
{
	run_in_task([] {
		atomic_clock clock;
		struct row {
			long clock_before;
			bool workingset;
			unsigned long value;
		};
		// The clock sits above 18 low bits, which leaves 46 of 64 for it; bits 2 to 17 are 0 in
		// these rows. The eviction ticks first and stores the new time: 4 becomes 5, and 5 ×
		// 262144 = 1310720, plus 2 for the flag and 1 for the tag. The tag keeps even a wrapped
		// clock of 0 from looking like an empty slot.
		const row rows[] = {
			{4, true, 1310723},  // clock 5 << 18 | flag << 1 | tag
			{4, false, 1310721},
			{0, false, 262145},  // clock 1
			{(1L << 46) - 1, false, 1}, // clock 2^46 wraps to 0 in 46 bits
		};
		for (const row &r : rows) {
			clock.set(r.clock_before);
			evicted_page ep(r.workingset);
			void *shadow = workingset_eviction(ep.page);
			EXPECT_EQ((unsigned long)shadow, r.value) << r.clock_before;
			EXPECT_TRUE(xa_is_value(shadow));
			EXPECT_EQ(clock.get(), r.clock_before + 1);
		}
		clock.set(0);
	});
}

TEST(Workingset, RefaultDistanceAgainstTheActiveFileList)
{
	run_in_task([] {
		atomic_clock clock;
		struct row {
			long refault_clock;
			bool workingset;
			bool activated;
			bool restored;
		};
		const row rows[] = {
			{105, false, true, false},  // distance 100: as long as the active list
			{106, false, false, false}, // distance 101: one past it
			{105, true, true, true},    // was active when evicted: a restore
			{106, true, false, false},
			{5, false, true, false},    // no eviction since
		};
		// 100 active file pages, as far as the counters go.
		mod_node_page_state(&contig_page_data, NR_ACTIVE_FILE, 100);
		for (const row &r : rows) {
			SCOPED_TRACE(r.refault_clock);
			// The eviction ticks the clock to 5, so 5 is the time in the shadow and a refault at
			// 105 is 100 ticks later.
			clock.set(4);
			void *shadow;
			{
				// The page is freed at the end of this block; the refault below works from the
				// shadow alone, with a different page.
				evicted_page ep(r.workingset);
				shadow = workingset_eviction(ep.page);
			}
			clock.set(r.refault_clock);
			long refault = node_count(WORKINGSET_REFAULT), activate = node_count(WORKINGSET_ACTIVATE),
			     restore = node_count(WORKINGSET_RESTORE);
			struct page *page = alloc_page(GFP_KERNEL);
			workingset_refault(page, shadow);
			EXPECT_EQ(PageActive(page), r.activated);
			EXPECT_EQ(PageWorkingset(page), r.restored);
			EXPECT_EQ(node_count(WORKINGSET_REFAULT), refault + 1);
			EXPECT_EQ(node_count(WORKINGSET_ACTIVATE), activate + r.activated);
			EXPECT_EQ(node_count(WORKINGSET_RESTORE), restore + r.restored);
			// An activation is one more tick of the clock.
			EXPECT_EQ(clock.get(), r.refault_clock + r.activated);
			// Cleared before the last reference goes, since a page must not be freed with
			// PageActive set.
			ClearPageActive(page);
			ClearPageWorkingset(page);
			put_page(page);
		}
		// No real pages stand behind the 100, so they are taken out again or they would stretch
		// the active list for later tests.
		mod_node_page_state(&contig_page_data, NR_ACTIVE_FILE, -100);
		clock.set(0);
	});
}

TEST(Workingset, BucketOrderFollowsTheBitLengthOfMemory)
{
	struct row {
		unsigned long pages;
		int max_order;
		unsigned int bucket_order;
	};
	// max_order is the bit length of pages - 1: 131072 gives 17 and one page more gives 18. Orders
	// up to 46 fit the clock bits of a shadow; at 47 the bucket order becomes 1, so two ticks
	// share one stored value.
	const row rows[] = {
		{1, 0, 0},
		{2, 1, 0},
		{131072, 17, 0},
		{131073, 18, 0},
		{126976, 17, 0},  // 512 MiB less what firmware keeps
		{524288, 19, 0},
		{1UL << 46, 46, 0},
		{(1UL << 46) + 1, 47, 1},
	};
	for (const row &r : rows) {
		// Starts at a value no row expects, so a result that was not written shows up.
		int max_order = -1;
		EXPECT_EQ(shadow_bucket_order_for(r.pages, &max_order), r.bucket_order) << r.pages;
		EXPECT_EQ(max_order, r.max_order) << r.pages;
	}
}

TEST(Workingset, ShrinkerBoundIsAnEighthOfPresentPages)
{
	run_in_task([] {
		workingset_up();
		unsigned long saved_present = contig_page_data.node_present_pages;
		// 8192 / 8 gives a bound of 1024 nodes; the count is what exceeds it, so 1025 nodes report
		// 1 and 1100 report 76.
		contig_page_data.node_present_pages = 8192;
		struct shrink_control sc = {};
		sc.gfp_mask = GFP_KERNEL;
		// An empty list answers SHRINK_EMPTY, while a list within the bound answers 0.
		EXPECT_EQ(shadow_node_shrinker.count_objects(&shadow_node_shrinker, &sc), SHRINK_EMPTY);
		std::vector<struct list_head *> items;
		struct row {
			size_t nodes;
			unsigned long count;
		};
		const row rows[] = {{1, 0}, {1024, 0}, {1025, 1}, {1100, 76}};
		for (const row &r : rows) {
			// The list grows from row to row, so the rows have to be in ascending order.
			while (items.size() < r.nodes) {
				// Bare list heads are enough for counting, but they are no index nodes: they have
				// to be off the list before anything scans it.
				auto *item = (struct list_head *)kmalloc(sizeof(struct list_head), GFP_KERNEL);
				INIT_LIST_HEAD(item);
				ASSERT_TRUE(list_lru_add(&shadow_node_lru, item));
				items.push_back(item);
			}
			EXPECT_EQ(shadow_node_shrinker.count_objects(&shadow_node_shrinker, &sc), r.count) << r.nodes;
		}
		for (struct list_head *item : items) {
			list_lru_del(&shadow_node_lru, item);
			kfree(item);
		}
		contig_page_data.node_present_pages = saved_present;
	});
}

// Reclaims one cached page of the file the way a reclaim batch would.
unsigned long evict(struct address_space *mapping, pgoff_t index)
{
	// Pages just read may still wait in a per-CPU batch; unless they reach the LRU first, the
	// isolation fails.
	lru_add_drain();
	struct page *page = find_get_page(mapping, index);
	EXPECT_NE(page, nullptr);
	if (!page)
		return 0;
	EXPECT_EQ(isolate_lru_page(page), 0);
	// The isolation holds its own reference, so the one from the lookup goes; kept, it would make
	// the page look in use and reclaim would leave it.
	put_page(page);
	struct reclaim_control rc = {};
	rc.gfp_mask = GFP_KERNEL;
	rc.priority = DEF_PRIORITY;
	rc.reclaim_idx = MAX_NR_ZONES - 1;
	rc.allow_unmap = 1;
	LIST_HEAD(list);
	list_add(&page->lru, &list);
	struct reclaim_stat stat;
	unsigned long n = reclaim_page_list(&list, &contig_page_data, &rc, (enum ttu_flags)0, &stat, false);
	// A page that was not reclaimed is still on the local list and has to return to the LRU before
	// that list goes out of scope.
	while (!list_empty(&list)) {
		struct page *p = list_first_entry(&list, struct page, lru);
		list_del(&p->lru);
		putback_lru_page(p);
	}
	return n;
}

TEST(Workingset, ANodeWithAPageStaysOffTheListUntilThePageGoes)
{
	run_in_task([] {
		workingset_up();
		one_medium_file mf(std::string(3 * kPage, 'w'));
		open_file f(mf.fs, mf.d);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(f.read(i * (loff_t)kPage, 1), "w");
		long nodes = node_count(WORKINGSET_NODES);
		unsigned long listed = list_lru_count(&shadow_node_lru);

		EXPECT_EQ(evict(mf.mapping, 1), 1u);
		EXPECT_EQ(evict(mf.mapping, 2), 1u);
		EXPECT_EQ(mf.mapping->nrexceptional, 2u);
		EXPECT_TRUE(xa_is_value(xa_load(&mf.mapping->i_pages, 1)));
		// Page 0 still lives in the node.
		EXPECT_EQ(list_lru_count(&shadow_node_lru), listed);
		EXPECT_EQ(node_count(WORKINGSET_NODES), nodes);

		// With page 0 gone the node holds three shadows and no page, so it joins the list and is
		// counted.
		EXPECT_EQ(evict(mf.mapping, 0), 1u);
		EXPECT_EQ(list_lru_count(&shadow_node_lru), listed + 1);
		EXPECT_EQ(node_count(WORKINGSET_NODES), nodes + 1);

		// Read again, the page replaces its shadow: a refault, and the node holds a
		// page once more.
		long refaults = node_count(WORKINGSET_REFAULT);
		EXPECT_EQ(f.read(kPage, 1), "w");
		EXPECT_EQ(node_count(WORKINGSET_REFAULT), refaults + 1);
		EXPECT_EQ(list_lru_count(&shadow_node_lru), listed);
		EXPECT_EQ(node_count(WORKINGSET_NODES), nodes);
		// Three shadows less the one that page 1 replaced.
		EXPECT_EQ(mf.mapping->nrexceptional, 2u);
	});
}

TEST(Workingset, ShrinkerFreesAShadowOnlyNode)
{
	run_in_task([] {
		workingset_up();
		one_medium_file mf(std::string(2 * kPage, 's'));
		open_file f(mf.fs, mf.d);
		EXPECT_EQ(f.read(0, 1), "s");
		EXPECT_EQ(f.read(kPage, 1), "s");
		EXPECT_EQ(evict(mf.mapping, 0), 1u);
		EXPECT_EQ(evict(mf.mapping, 1), 1u);
		// An absolute count: it relies on earlier tests leaving no node of theirs on the list.
		ASSERT_EQ(list_lru_count(&shadow_node_lru), 1u);
		long reclaimed = node_count(WORKINGSET_NODERECLAIM);
		struct shrink_control sc = {};
		sc.gfp_mask = GFP_KERNEL;
		sc.nr_to_scan = 1;
		// Called without count_objects, which reported 0 for a lone node in the bound test.
		shadow_node_shrinker.scan_objects(&shadow_node_shrinker, &sc);
		EXPECT_EQ(list_lru_count(&shadow_node_lru), 0u);
		EXPECT_EQ(node_count(WORKINGSET_NODERECLAIM), reclaimed + 1);
		// Both shadows go with their node, and the mapping's count has to drop with them, from 2
		// to 0.
		EXPECT_EQ(mf.mapping->nrexceptional, 0u);
		EXPECT_EQ(xa_load(&mf.mapping->i_pages, 0), nullptr);
		EXPECT_EQ(xa_load(&mf.mapping->i_pages, 1), nullptr);
	});
}

} // namespace
