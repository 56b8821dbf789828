// Completions and simple wait queues.
#include <gtest/gtest.h>
#include <atomic>

#include "../../locking/tests/sleepers.h"

#include <ombri/completion.h>
#include <ombri/jiffies.h>
#include <ombri/swait.h>

namespace {


TEST(Completion, EachEventLetsOneWaitThrough)
{
	DECLARE_COMPLETION(done);
	complete(&done);
	complete(&done);
	EXPECT_TRUE(completion_done(&done));
	wait_for_completion(&done);
	EXPECT_EQ(wait_for_completion_timeout(&done, 10), 10u);
	EXPECT_EQ(done.done, 0u);
	EXPECT_FALSE(try_wait_for_completion(&done));
	EXPECT_FALSE(completion_done(&done));
}

TEST(Completion, CompleteAllHoldsUntilReinit)
{
	struct completion done;
	init_completion(&done);
	complete_all(&done);
	for (int i = 0; i < 5; i++) {
		wait_for_completion(&done);
		EXPECT_TRUE(try_wait_for_completion(&done));
		EXPECT_EQ(wait_for_completion_interruptible(&done), 0);
	}
	complete(&done); // never counts past "everybody"
	EXPECT_EQ(done.done, UINT_MAX);
	reinit_completion(&done);
	EXPECT_FALSE(try_wait_for_completion(&done));
}

// When the time is up the wait still reports success (1 jiffy left) if the event is there,
// and 0 only when it is not.
TEST(Completion, EventAtExpiryCountsAsInTime)
{
	DECLARE_COMPLETION(done);
	// Without an event a zero timeout still sleeps until the next tick: in a task, since
	// this thread is an idle task and never sleeps.
	std::atomic<unsigned long> plain{9}, io{9};
	sim_task waiter;
	waiter.start(1, [&] {
		plain = wait_for_completion_timeout(&done, 0);
		io = wait_for_completion_io_timeout(&done, 0);
	});
	EXPECT_TRUE(wait_until([&] {
		jiffy_passes();
		return waiter.done();
	}));
	EXPECT_EQ(plain.load(), 0u);
	EXPECT_EQ(io.load(), 0u);
	complete(&done);
	EXPECT_EQ(wait_for_completion_timeout(&done, 0), 1u);
	complete(&done);
	EXPECT_EQ(wait_for_completion_killable_timeout(&done, 0), 1);
	EXPECT_EQ(done.done, 0u);
}

TEST(Completion, TimedWaitEndsWhenTimeRunsOut)
{
	DECLARE_COMPLETION(done);
	std::atomic<long> ret{-1};
	sim_task waiter;
	waiter.start(1, [&] { ret = (long)wait_for_completion_timeout(&done, 4); });
	ASSERT_TRUE(wait_until([&] { return waitqueue_active(&done.wait); }));
	// The clock moves on until the waiter gives up.
	EXPECT_TRUE(wait_until([&] {
		jiffy_passes();
		return waiter.done();
	}));
	EXPECT_EQ(ret.load(), 0);
	// The waiter left the queue, and a late event stays counted for the next one.
	EXPECT_FALSE(waitqueue_active(&done.wait));
	complete(&done);
	EXPECT_EQ(wait_for_completion_timeout(&done, 4), 4u);
}

TEST(Completion, SignalsEndOnlyTheWaitsThatAdmitThem)
{
	DECLARE_COMPLETION(done);
	{
		pending_signal sig;
		EXPECT_EQ(wait_for_completion_interruptible(&done), -ERESTARTSYS);
		EXPECT_EQ(wait_for_completion_interruptible_timeout(&done, 3), -ERESTARTSYS);
		EXPECT_FALSE(waitqueue_active(&done.wait));
		// An event already there is consumed, signal or not.
		complete(&done);
		EXPECT_EQ(wait_for_completion_interruptible(&done), 0);
		EXPECT_EQ(done.done, 0u);
	}
	EXPECT_EQ(current->state, TASK_RUNNING);
	// An ordinary signal does not end a killable wait: it times out instead (at the next
	// tick, so in a task: this thread is an idle task and never sleeps).
	std::atomic<long> ret{-1};
	sim_task waiter;
	waiter.start(1, [&] {
		pending_signal sig;
		ret = (long)wait_for_completion_killable_timeout(&done, 0);
	});
	EXPECT_TRUE(wait_until([&] {
		jiffy_passes();
		return waiter.done();
	}));
	EXPECT_EQ(ret.load(), 0);
}

TEST(Completion, BlockedTasksAreWokenOneEventEach)
{
	DECLARE_COMPLETION(done);
	std::atomic<int> through{0};
	sim_task waiters[3];
	for (unsigned i = 0; i < 3; i++)
		waiters[i].start(i + 1, [&] {
			wait_for_completion(&done);
			through++;
		});
	ASSERT_TRUE(wait_until([&] { return queued_on(&done.wait) == 3; }));
	complete(&done);
	ASSERT_TRUE(wait_until([&] { return through.load() == 1; }));
	settle();
	EXPECT_EQ(through.load(), 1);
	complete_all(&done);
	for (auto &w : waiters)
		EXPECT_TRUE(w.finish());
	EXPECT_EQ(through.load(), 3);
}

TEST(SimpleWaitQueue, WakeOneOnEmptyDoesNothing)
{
	DECLARE_SWAIT_QUEUE_HEAD(q);
	swake_up_one(&q);
	swake_up_all(&q);
	EXPECT_FALSE(swait_active(&q));
}

TEST(SimpleWaitQueue, SignalTakesTheWaiterOffTheQueue)
{
	DECLARE_SWAIT_QUEUE_HEAD(q);
	DECLARE_SWAITQUEUE(wait);
	prepare_to_swait_exclusive(&q, &wait, TASK_INTERRUPTIBLE);
	EXPECT_TRUE(swait_active(&q));
	__set_current_state(TASK_RUNNING);
	{
		pending_signal sig;
		EXPECT_EQ(prepare_to_swait_event(&q, &wait, TASK_INTERRUPTIBLE), -ERESTARTSYS);
		EXPECT_FALSE(swait_active(&q));
		EXPECT_EQ(prepare_to_swait_event(&q, &wait, TASK_UNINTERRUPTIBLE), 0);
		EXPECT_TRUE(swait_active(&q));
	}
	finish_swait(&q, &wait);
	EXPECT_FALSE(swait_active(&q));
	EXPECT_EQ(current->state, TASK_RUNNING);
}

TEST(SimpleWaitQueue, WakeAllWakesThosePresentAndWakeOneTheFirst)
{
	DECLARE_SWAIT_QUEUE_HEAD(q);
	struct swait_queue w[3];
	for (auto &e : w) {
		e.task = current;
		INIT_LIST_HEAD(&e.task_list);
		prepare_to_swait_exclusive(&q, &e, TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	swake_up_one(&q);
	EXPECT_TRUE(list_empty(&w[0].task_list));
	EXPECT_FALSE(list_empty(&w[1].task_list));
	swake_up_all(&q);
	EXPECT_TRUE(list_empty(&w[1].task_list));
	EXPECT_TRUE(list_empty(&w[2].task_list));
	EXPECT_FALSE(swait_active(&q));
}

TEST(SimpleWaitQueue, EventFormWaitsForTheCondition)
{
	DECLARE_SWAIT_QUEUE_HEAD(q);
	std::atomic<bool> ready{false};
	sim_task waiter;
	waiter.start(1, [&] { swait_event_exclusive(q, ready.load()); });
	ASSERT_TRUE(wait_until([&] { return swait_active(&q); }));
	ready = true;
	swake_up_one(&q);
	EXPECT_TRUE(waiter.finish());
	EXPECT_FALSE(swait_active(&q));
}

} // namespace
