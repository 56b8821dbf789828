#include <gtest/gtest.h>

#include "lock_cpus.h"

#include <ombri/osq_lock.h>
#include <ombri/preempt.h>
#include <ombri/percpu.h>

namespace {

u32 tail(optimistic_spin_queue *q) { return __atomic_load_n(&q->tail, __ATOMIC_SEQ_CST); }

TEST(OptimisticSpinQueue, SingleSpinnerTakesEmptyQueue)
{
	optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;
	host_cpu_id = 3;
	EXPECT_TRUE(osq_lock(&q));
	EXPECT_TRUE(osq_is_locked(&q));
	EXPECT_EQ(tail(&q), 4u);
	osq_unlock(&q);
	EXPECT_EQ(tail(&q), 0u);
	host_cpu_id = 0;
}

struct spinner {
	std::atomic<int> result{-1};
	std::atomic<thread_info *> ti{nullptr};
	std::thread thread;

	void start(optimistic_spin_queue *q, unsigned int cpu, bool unlock_after)
	{
		thread = run_on_cpu(cpu, [this, q, unlock_after] {
			ti = current_thread_info();
			preempt_disable();
			bool head = osq_lock(q);
			result = head;
			if (head && unlock_after)
				osq_unlock(q);
			preempt_enable();
			clear_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED);
		});
		wait_until([&] { return ti.load() != nullptr; });
	}
};

// Head on CPU 1, then spinners on CPUs 2 and 3. The middle one must reschedule: it leaves,
// and the head's release goes straight to CPU 3.
TEST(OptimisticSpinQueue, LeavingSpinnerLinksNeighbours)
{
	optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;
	host_cpu_id = 1;
	ASSERT_TRUE(osq_lock(&q));

	spinner middle, last;
	middle.start(&q, 2, false);
	ASSERT_TRUE(wait_until([&] { return tail(&q) == 3; }));
	last.start(&q, 3, true);
	ASSERT_TRUE(wait_until([&] { return tail(&q) == 4; }));
	ASSERT_TRUE(wait_until([&] { return per_cpu(osq_node, 1).next == &per_cpu(osq_node, 2) && per_cpu(osq_node, 2).next == &per_cpu(osq_node, 3); }));

	set_ti_thread_flag(middle.ti, TIF_NEED_RESCHED);
	middle.thread.join();
	EXPECT_EQ(middle.result, 0);
	EXPECT_EQ(per_cpu(osq_node, 1).next, &per_cpu(osq_node, 3));
	EXPECT_EQ(per_cpu(osq_node, 3).prev, &per_cpu(osq_node, 1));
	settle();
	EXPECT_EQ(last.result, -1) << "still waiting for the head";

	osq_unlock(&q);
	last.thread.join();
	EXPECT_EQ(last.result, 1);
	EXPECT_EQ(tail(&q), 0u);
	host_cpu_id = 0;
}

// The last spinner leaves: the tail moves back to its predecessor, the head.
TEST(OptimisticSpinQueue, LeavingTailGivesTailBack)
{
	optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;
	host_cpu_id = 1;
	ASSERT_TRUE(osq_lock(&q));
	spinner s;
	s.start(&q, 2, false);
	ASSERT_TRUE(wait_until([&] { return per_cpu(osq_node, 1).next == &per_cpu(osq_node, 2); }));
	set_ti_thread_flag(s.ti, TIF_NEED_RESCHED);
	s.thread.join();
	EXPECT_EQ(s.result, 0);
	EXPECT_EQ(tail(&q), 2u);
	EXPECT_EQ(per_cpu(osq_node, 1).next, nullptr);
	osq_unlock(&q);
	EXPECT_EQ(tail(&q), 0u);
	host_cpu_id = 0;
}

// Handed the head role while it tries to leave: it stays and reports success.
TEST(OptimisticSpinQueue, HeadRoleWinsOverLeaving)
{
	optimistic_spin_queue q = OSQ_LOCK_UNLOCKED;
	host_cpu_id = 1;
	ASSERT_TRUE(osq_lock(&q));
	spinner s;
	s.start(&q, 2, true);
	ASSERT_TRUE(wait_until([&] { return per_cpu(osq_node, 1).next == &per_cpu(osq_node, 2); }));
	// Unlink it from the head as a concurrent unlock would, grant it the head role, and
	// only then ask it to reschedule: step A can no longer detach and must see locked.
	__atomic_store_n(&per_cpu(osq_node, 1).next, nullptr, __ATOMIC_SEQ_CST);
	__atomic_store_n(&q.tail, 3u, __ATOMIC_SEQ_CST);
	set_ti_thread_flag(s.ti, TIF_NEED_RESCHED);
	__atomic_store_n(&per_cpu(osq_node, 2).locked, 1, __ATOMIC_SEQ_CST);
	s.thread.join();
	EXPECT_EQ(s.result, 1);
	EXPECT_EQ(tail(&q), 0u);
	host_cpu_id = 0;
}

} // namespace
