// Counting semaphores.
#include <gtest/gtest.h>
#include <atomic>

#include "sleepers.h"

#include <ombri/jiffies.h>
#include <ombri/semaphore.h>

namespace {

TEST(Semaphore, ExhaustedSemaphoreRefusesWithoutSleeping)
{
	struct semaphore sem;
	sema_init(&sem, 1);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(sem.count, 0u);
	EXPECT_EQ(down_trylock(&sem), 1);
	EXPECT_EQ(sem.count, 0u);
	// A timeout of zero must fail at once, and the list checked below shows that no waiter was
	// left behind.
	EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	EXPECT_EQ(-ETIME, -62);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	{
		pending_signal sig;
		EXPECT_EQ(down_interruptible(&sem), -EINTR);
		EXPECT_TRUE(list_empty(&sem.wait_list));
		// A killable sleep is not ended by an ordinary signal: it would wait.
		up(&sem);
		// The unit just returned makes count 1, so this takes it without sleeping, and the pending
		// signal does not turn that into -EINTR.
		EXPECT_EQ(down_killable(&sem), 0);
	}
	EXPECT_EQ(current->state, TASK_RUNNING);
}

TEST(Semaphore, UpHandsTheUnitToTheLongestWaiter)
{
	DEFINE_SEMAPHORE(sem);
	down(&sem);
	std::atomic<int> order[2] = {{-1}, {-1}};
	std::atomic<int> next{0};
	sim_task waiters[2];
	for (int i = 0; i < 2; i++) {
		waiters[i].start((unsigned)i + 1, [&, i] {
			down(&sem);
			order[i] = next++;
			up(&sem);
		});
		// Waiter i is on the list before the next one starts, so the queue order is known to be 0,
		// then 1.
		ASSERT_TRUE(wait_until([&] {
			unsigned long flags;
			int n = 0;
			struct list_head *pos;
			raw_spin_lock_irqsave(&sem.lock, flags);
			list_for_each(pos, &sem.wait_list)
				n++;
			raw_spin_unlock_irqrestore(&sem.lock, flags);
			return n == i + 1;
		}));
	}
	up(&sem);
	// The unit went straight to the first waiter, never through count.
	EXPECT_EQ(sem.count, 0u);
	for (auto &w : waiters)
		EXPECT_TRUE(w.finish());
	EXPECT_EQ(order[0].load(), 0);
	EXPECT_EQ(order[1].load(), 1);
	// With nobody left waiting, the second waiter's up puts the unit back into count, 0 to 1.
	EXPECT_EQ(sem.count, 1u);
}

TEST(Semaphore, TimedDownGivesUpWhenTimeRunsOut)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	// Starts at a value that is neither success (0) nor -ETIME, so a result that was never stored
	// shows.
	std::atomic<int> ret{1};
	sim_task waiter;
	waiter.start(1, [&] { ret = down_timeout(&sem, 5); });
	ASSERT_TRUE(wait_until([&] { return !list_empty(&sem.wait_list); }));
	// The clock moves on until the waiter gives up.
	EXPECT_TRUE(wait_until([&] {
		jiffy_passes();
		return waiter.done();
	}));
	EXPECT_EQ(ret.load(), -ETIME);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	EXPECT_EQ(sem.count, 0u);
}

} // namespace
