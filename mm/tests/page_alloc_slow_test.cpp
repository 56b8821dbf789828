// The page allocator's slow path as its callers see it: who may dig below the min mark,
// and the trace event that ends every request.
#include <gtest/gtest.h>

#include <vector>

#include "page_alloc_fixture.h"
#include <ombri/gfp.h>
#include <ombri/jiffies.h>
#include <ombri/notifier.h>
#include <ombri/oom.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>
#include <trace/events/kmem.h>

using namespace page_alloc_test;

namespace {

class PageAllocSlow : public ::testing::Test {
protected:
	void SetUp() override { host_mm_init(kBase, 16 << 20); }
	void TearDown() override { current->prio = saved_prio; }
	int saved_prio = current->prio;

	// The min mark just above what is free, the other marks far above: only a request
	// allowed to go a quarter below the min mark is served.
	void squeeze(void)
	{
		struct zone *zone = normal_zone();
		unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
		zone->_watermark[WMARK_MIN] = free + 16;
		zone->_watermark[WMARK_LOW] = zone->_watermark[WMARK_HIGH] = 2 * free;
		zone->watermark_boost = 0;
		zone->lowmem_reserve[0] = 0;
	}
};

// A real-time task that cannot reclaim goes harder, as an atomic request does; an ordinary
// task does not, nor does a real-time task's request made from an interrupt.
TEST_F(PageAllocSlow, RealTimeTasksGoBelowTheMinMark)
{
	squeeze();
	const gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
	ASSERT_FALSE(rt_task(current)) << "the boot task is an ordinary task";
	EXPECT_EQ(alloc_pages(gfp, 0), nullptr);

	current->prio = 50;
	preempt_count_add(HARDIRQ_OFFSET);
	EXPECT_EQ(alloc_pages(gfp, 0), nullptr);
	preempt_count_sub(HARDIRQ_OFFSET);

	struct page *p = alloc_pages(gfp, 0);
	EXPECT_NE(p, nullptr);
	// An atomic request that refuses the reserves is not helped by the task's priority.
	EXPECT_EQ(alloc_pages(__GFP_ATOMIC | __GFP_NOMEMALLOC | __GFP_NOWARN, 0), nullptr);
	if (p)
		__free_pages(p, 0);
}

struct page_alloc_seen {
	struct page *page;
	unsigned int order;
	gfp_t gfp;
	int migratetype;
};
std::vector<page_alloc_seen> page_events;

void page_alloc_probe(void *, struct page *page, unsigned int order, gfp_t gfp, int migratetype)
{
	page_events.push_back({ page, order, gfp, migratetype });
}

// Every request past the order check ends in one event: the page it got, or none, with the
// flags the allocator worked with (after the boot-time mask).
TEST_F(PageAllocSlow, EveryRequestEndsInOneEvent)
{
	gfp_t saved_mask = gfp_allowed_mask;
	page_events.clear();
	ASSERT_EQ(register_trace_mm_page_alloc(page_alloc_probe, nullptr), 0);
	struct page *fast = alloc_pages(__GFP_MOVABLE | __GFP_NOWARN, 2);
	squeeze();
	gfp_allowed_mask &= ~__GFP_IO;
	struct page *none = alloc_pages(GFP_NOWAIT | __GFP_IO | __GFP_NOWARN, 0);
	gfp_allowed_mask = saved_mask;
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER), nullptr);
	unregister_trace_mm_page_alloc(page_alloc_probe, nullptr);

	ASSERT_NE(fast, nullptr);
	EXPECT_EQ(none, nullptr);
	ASSERT_EQ(page_events.size(), 2u);
	EXPECT_EQ(page_events[0].page, fast);
	EXPECT_EQ(page_events[0].order, 2u);
	EXPECT_EQ(page_events[0].gfp, __GFP_MOVABLE | __GFP_NOWARN);
	EXPECT_EQ(page_events[0].migratetype, MIGRATE_MOVABLE);
	EXPECT_EQ(page_events[1].page, nullptr);
	EXPECT_EQ(page_events[1].order, 0u);
	EXPECT_EQ(page_events[1].gfp, (GFP_NOWAIT | __GFP_NOWARN) & gfp_allowed_mask);
	EXPECT_EQ(page_events[1].migratetype, MIGRATE_UNMOVABLE);
	__free_pages(fast, 2);
}

// An allocation-failure report ends with the memory reports of other subsystems, called
// through their chain; a request that asked for silence calls nobody.
TEST_F(PageAllocSlow, FailureReportsCallTheMemoryReportChain)
{
	static int calls;
	static unsigned long last_event = ~0UL;
	static void *last_data = (void *)1;
	static struct notifier_block nb = {};
	nb.notifier_call = [](struct notifier_block *, unsigned long event, void *data) {
		calls++;
		last_event = event;
		last_data = data;
		return 0;
	};
	ASSERT_EQ(show_mem_notifier_register(&nb), 0);
	struct {
		gfp_t gfp;
		int want_calls;
	} cases[] = {
		{GFP_KERNEL | __GFP_NOWARN, 0},
		{GFP_KERNEL, 1},
		{GFP_NOWAIT, 1},
	};
	for (auto &c : cases) {
		calls = 0;
		// Past the report's own rate limit each time.
		host_jiffies += 2500 + 1;
		testing::internal::CaptureStderr();
		warn_alloc(c.gfp, NULL, "page allocation failure: order:%u", 3u);
		testing::internal::GetCapturedStderr();
		EXPECT_EQ(calls, c.want_calls) << "gfp " << c.gfp;
		if (c.want_calls) {
			EXPECT_EQ(last_event, 0u);
			EXPECT_EQ(last_data, nullptr);
		}
	}
	// The block stays on the chain: unregistering waits for a grace period, which this
	// thread (an idle task) may not.
}

} // namespace
