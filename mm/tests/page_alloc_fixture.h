/* Host tests of the page allocator boot it over a fresh RAM window for every test. */
#ifndef MM_TESTS_PAGE_ALLOC_FIXTURE_H
#define MM_TESTS_PAGE_ALLOC_FIXTURE_H

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <asm/processor.h>
#include <ombri/cpumask.h>
#include <ombri/slab.h>
#include <asm/memory.h>
#include <ombri/memblock.h>
#include <ombri/page_alloc.h>
#include <ombri/rcupdate.h>
#include <ombri/reclaim.h>
#include <ombri/vmstat.h>
#include <ombri/workqueue.h>
#include "../internal.h"

namespace page_alloc_test {

constexpr phys_addr_t kBase = 0x80000000;

// Four possible CPUs, as on the phone, so that host threads can play them, over memory
// and the slab allocator booted for each test.
class slab_boot : public ::testing::Test {
protected:
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask;

	void SetUp() override
	{
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		// Before any memory is set up, so that the queues outlive every test's reset.
		host_workqueue_early();
		host_mm_init(kBase, 64 << 20);
		kmem_cache_init();
	}
	void TearDown() override
	{
		// Callbacks waiting for a grace period run before the next test resets the memory
		// they sit in.
		rcu_barrier();
		host_cpu_id = 0;
		nr_cpu_ids = saved_nr_cpu_ids;
		__cpu_possible_mask = saved_possible;
	}
};

// For suites of services that only need memory beneath them (vmalloc's users): memory
// and the slab allocator booted once for the whole test binary. A suite registers it with
// ::testing::AddGlobalTestEnvironment.
class memory_environment : public ::testing::Environment {
public:
	void SetUp() override
	{
		host_workqueue_early();
		host_mm_init(kBase, 64 << 20);
		kmem_cache_init();
	}
};

// Runs a queued item here and now, as its worker would (these tests start no workers),
// until it stops queueing itself again. True when it ran at all.
inline bool run_queued_work(struct work_struct *work)
{
	bool ran = false;
	while (cancel_work_sync(work)) {
		work->func(work);
		ran = true;
	}
	return ran;
}

inline struct zone *normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// Every free block of the zone as (pfn, order), with the lists' own consistency checked.
inline std::set<std::pair<unsigned long, unsigned>> free_blocks(struct zone *zone)
{
	std::set<std::pair<unsigned long, unsigned>> blocks;
	for (unsigned order = 0; order < MAX_ORDER; order++) {
		unsigned long n = 0;
		for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
			struct page *page;
			list_for_each_entry(page, &zone->free_area[order].free_list[mt], lru) {
				EXPECT_TRUE(PageBuddy(page));
				EXPECT_EQ(page->private_, order);
				EXPECT_TRUE(blocks.insert({page_to_pfn(page), order}).second);
				n++;
			}
		}
		EXPECT_EQ(n, zone->free_area[order].nr_free) << "order " << order;
	}
	return blocks;
}

inline unsigned long free_pages_in(const std::set<std::pair<unsigned long, unsigned>> &blocks)
{
	unsigned long n = 0;
	for (auto &b : blocks)
		n += 1UL << b.second;
	return n;
}

} // namespace page_alloc_test

#endif
