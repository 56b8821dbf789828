// Draining every CPU's page lists while the CPUs allocate from them, on the host's
// simulated machine of four CPUs: each CPU's lists are drained by a worker on that CPU, so
// the drain never meets the CPU's own allocations in the middle of a list change.
#include "../../kernel/locking/tests/sleepers.h"
#include "page_alloc_fixture.h"

#include <vector>

#include <ombri/completion.h>
#include <ombri/gfp.h>
#include <ombri/workqueue.h>

using namespace page_alloc_test;

namespace {

TEST(PageDrain, DrainAllWhileOtherCpusAllocateLeavesEveryListWhole)
{
	host_mm_init(kBase, 64 << 20);
	kmem_cache_init();
	ASSERT_EQ(workqueue_init(), 0);
	mm_internals_setup();
	constexpr int kRounds = 4000;
	std::atomic<int> running{3};
	// Everybody sleeps until the count of free pages is taken, and the users stay until it
	// is taken again: their exits give back their stacks, which would count as found pages.
	static DECLARE_COMPLETION(go);
	static DECLARE_COMPLETION(counted);
	std::atomic<long> drains{0};
	std::atomic<unsigned long> free_after{0};
	sim_task users[3], drainer;
	for (unsigned int cpu = 1; cpu <= 3; cpu++) {
		users[cpu - 1].start(cpu, [&running] {
			wait_for_completion(&go);
			std::vector<struct page *> held;
			for (int i = 0; i < kRounds; i++) {
				struct page *page = alloc_page(GFP_KERNEL);
				ASSERT_NE(page, nullptr);
				held.push_back(page);
				if (held.size() > 24 || i % 3 == 0) {
					__free_page(held.front());
					held.erase(held.begin());
				}
				// Now and then the CPU's worker gets its turn.
				if (i % 64 == 0)
					host_yield();
			}
			for (struct page *page : held)
				__free_page(page);
			running--;
			wait_for_completion(&counted);
		});
	}
	drainer.start(0, [&] {
		wait_for_completion(&go);
		while (running.load()) {
			drain_all_pages(NULL);
			drains++;
		}
		// Every page comes back to the buddy lists once all CPUs' lists are empty.
		drain_all_pages(NULL);
		free_after = zone_page_state(normal_zone(), NR_FREE_PAGES);
		// The lists are walked while nothing else changes them: the users are parked, and
		// their exits afterwards free their stacks.
		free_blocks(normal_zone());
		complete_all(&counted);
	});
	// A pool's worker that takes an item first makes a spare worker: one item on every CPU
	// now, so that no worker's stack is taken while the pages are counted.
	static struct work_struct warm[4];
	for (int cpu = 0; cpu < 4; cpu++) {
		INIT_WORK(&warm[cpu], [](struct work_struct *) {});
		queue_work_on(cpu, mm_percpu_wq, &warm[cpu]);
	}
	for (auto &w : warm)
		flush_work(&w);
	// And the pages their making left on the CPUs' lists go back, as the last drain's will.
	drain_all_pages(NULL);
	// The tasks' own records and stacks are taken by now.
	unsigned long free_before = zone_page_state(normal_zone(), NR_FREE_PAGES);
	complete_all(&go);
	for (auto &u : users)
		ASSERT_TRUE(u.finish());
	ASSERT_TRUE(drainer.finish());
	EXPECT_GT(drains.load(), 0);
	EXPECT_EQ(free_after.load(), free_before);
}

} // namespace
