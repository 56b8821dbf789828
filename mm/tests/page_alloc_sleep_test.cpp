// The page allocator's slow path run by a real kernel task on the host's simulated machine:
// where it waits instead of spinning.
#include "../../kernel/locking/tests/sleepers.h"

#include "page_alloc_fixture.h"
#include <ombri/completion.h>
#include <ombri/gfp.h>
#include <ombri/mutex.h>
#include <ombri/reclaim.h>

using namespace page_alloc_test;

namespace {

// A task that needs memory while another holds the out-of-memory lock lets the holder work:
// it sleeps a jiffy at a time, uninterruptibly, and gets its page once memory is back.
TEST(PageAllocSleep, ABusyOutOfMemoryLockCostsASleep)
{
	host_mm_init(kBase, 16 << 20);
	kmem_cache_init();
	gfp_t saved_mask = gfp_allowed_mask;
	gfp_allowed_mask = (gfp_t)0x17FFFFF; // boot is over: requests may reclaim
	// The task exists before memory runs short: its own record needs memory too.
	DECLARE_COMPLETION(go);
	struct page *got = nullptr;
	sim_task t;
	t.start(1, [&] {
		wait_for_completion(&go);
		got = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0);
	});
	ASSERT_TRUE(wait_until([&] { return queued_on(&go.wait) == 1; }));

	struct zone *zone = normal_zone();
	unsigned long saved_wmark[NR_WMARK];
	memcpy(saved_wmark, zone->_watermark, sizeof(saved_wmark));
	// Nothing passes the marks, and reclaim finds nothing: only a kill could help.
	unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
	for (int w = 0; w < NR_WMARK; w++)
		zone->_watermark[w] = 2 * free;
	mutex_lock(&oom_lock);
	complete(&go);
	bool slept = wait_until([&] {
		return __atomic_load_n(&t.task()->state, __ATOMIC_ACQUIRE) == TASK_UNINTERRUPTIBLE &&
		       !__atomic_load_n(&t.task()->on_rq, __ATOMIC_ACQUIRE);
	});
	EXPECT_TRUE(slept) << "the allocation spins instead of waiting for the lock holder";

	memcpy(zone->_watermark, saved_wmark, sizeof(saved_wmark));
	mutex_unlock(&oom_lock);
	jiffy_passes();
	EXPECT_TRUE(t.finish());
	EXPECT_NE(got, nullptr);
	if (got)
		__free_pages(got, 0);
	gfp_allowed_mask = saved_mask;
}

} // namespace
