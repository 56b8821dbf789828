// Reaping idle workers on the virtual clock, alone in its process: the idle timer is
// deferrable, and the wheel's shared deferrable base is run by the CPU that keeps jiffies,
// which this test makes CPU 3 from the start.
#include "workqueue_fixture.h"

#include <vector>

#include <ombri/tick.h>

using namespace wq_test;

namespace {

// Three idle workers beside four busy ones are too many: the one idle longest goes once it
// has been idle for 75,000 jiffies, and then no other.
TEST(Workqueue, AnIdleWorkerBeyondTheRatioIsReapedAfterFiveMinutes)
{
	// The idle timer is deferrable: the CPU keeping jiffies runs those timers, here CPU 3.
	int saved_duty = tick_jiffies_cpu;
	tick_jiffies_cpu = 3;
	struct workqueue_struct *wq = alloc_workqueue("reap", WQ_HIGHPRI, 0);
	ASSERT_NE(wq, nullptr);
	struct wq_worker_pool *pool = &wq_cpu_pools[3][1];
	std::vector<probe *> items;
	auto block_one = [&] {
		probe *p = new probe(true);
		items.push_back(p);
		queue_work_on(3, wq, &p->work);
		ASSERT_TRUE(wait_until([&] { return p->running.load() == 1; }));
		settle();
	};
	// Every worker that takes the last idle one's place makes a spare first.
	block_one();
	int spares = pool->nr_idle;
	ASSERT_GE(spares, 1);
	ASSERT_LE(spares, 3);
	// Busy ones that become idle: four stay busy, three idle in all.
	int busy = 4, release = 3 - spares;
	while ((int)items.size() < busy + release)
		block_one();
	for (int i = 0; i < release; i++)
		complete(&items[i]->release);
	ASSERT_TRUE(wait_until([&] { return pool->nr_idle == 3; }));
	settle();
	ASSERT_EQ(pool->nr_workers - pool->nr_idle, 4);
	int workers = pool->nr_workers;
	EXPECT_TRUE(timer_pending(&pool->idle_timer));

	// Every jiffy passes on the wheel: five minutes of them.
	unsigned long idle_since = jiffies;
	while (jiffies - idle_since < IDLE_WORKER_TIMEOUT - 1)
		jiffy_passes();
	settle();
	EXPECT_EQ(pool->nr_workers, workers) << "not idle long enough yet";
	for (int i = 0; i < 600 && pool->nr_workers == workers; i++)
		jiffy_passes();
	EXPECT_EQ(pool->nr_workers, workers - 1) << "pending " << timer_pending(&pool->idle_timer) << " expires "
						 << pool->idle_timer.expires << " now " << jiffies << " since "
						 << idle_since << " flags " << std::hex << pool->idle_timer.flags;
	EXPECT_EQ(pool->nr_idle, 2);
	for (int i = 0; i < 1000; i++)
		jiffy_passes();
	settle();
	EXPECT_EQ(pool->nr_workers, workers - 1) << "two idle are never too many";
	tick_jiffies_cpu = saved_duty;
	for (size_t i = (size_t)release; i < items.size(); i++)
		complete(&items[i]->release);
	flush_workqueue(wq);
	destroy_settled(wq);
	for (probe *p : items)
		delete p;
}

} // namespace
