// Tasks RCU on the host's simulated CPUs: a grace period waits for every task that was
// runnable to switch voluntarily, and reports one that keeps the CPU.
#include "rcu_log.h"

#include <atomic>
#include <string>

#include "rcu_machine.h"
#include "../tasks.h"

#include <ombri/cpumask.h>
#include <ombri/irqflags.h>

namespace {

using namespace rcu_machine;

class RcuTasks : public ::testing::Test {
protected:
	void SetUp() override
	{
		ready_step();
		if (!rcu_tasks_kthread_ptr) {
			rcu_spawn_tasks_kthread();
			ASSERT_NE(rcu_tasks_kthread_ptr, nullptr);
			// The mask is set while the thread sleeps, waiting for work only this test
			// gives it: a running one is moved by its CPU's stopper, and waiting for that
			// would put this thread, CPU 0's idle task, to sleep. Where the new thread first
			// runs is the scheduler's choice.
			struct task_struct *t = rcu_tasks_kthread_ptr;
			ASSERT_TRUE(wait_until([t] {
				return !READ_ONCE(t->on_cpu) && READ_ONCE(t->state) != TASK_RUNNING;
			})) << "the Tasks RCU thread never went to sleep";
			// Its timed sleeps end on ticks of the CPUs the test moves.
			struct cpumask m;
			cpumask_clear(&m);
			cpumask_set_cpu(3, &m);
			ASSERT_EQ(set_cpus_allowed_ptr(rcu_tasks_kthread_ptr, &m), 0);
		}
	}
};

// Keeps CPU 2 without ever switching voluntarily; the ticks it takes preempt it at most.
struct spinner {
	std::atomic<bool> stop{false}, spinning{false};
	sim_task task;
	void start()
	{
		task.start(2, [this] {
			spinning = true;
			while (!stop.load()) {
				local_irq_disable();
				local_irq_enable();
			}
		});
		ASSERT_TRUE(wait_until([this] { return spinning.load(); }));
	}
};

TEST_F(RcuTasks, CallbackRunsAfterAGracePeriodAndInOrder)
{
	static flag_cb a, b;
	static std::atomic<int> order;
	order = 0;
	call_rcu_tasks(&a.head, [](struct rcu_head *) { order = order * 10 + 1; });
	call_rcu_tasks(&b.head, [](struct rcu_head *) { order = order * 10 + 2; });
	EXPECT_TRUE(tick_until([] { return order.load() == 12; }));
}

TEST_F(RcuTasks, TaskThatNeverSwitchesHoldsTheGracePeriodAndIsReported)
{
	spinner s;
	s.start();
	int saved = rcu_task_stall_timeout;
	rcu_task_stall_timeout = 100;
	static flag_cb cb;
	rcu_log log;
	call_rcu_tasks(&cb.head, flag_cb::fn);
	// Scans at 25, 27, 31, ... jiffies after the holdout list is made: past 100 jiffies
	// comes the first report (each jiffy waits for the thread to make its scan).
	ASSERT_TRUE(tick_until([&] { return READ_ONCE(s.task.task()->rcu_tasks_holdout) != 0; }));
	for (int i = 0; i < 250; i++)
		rcu_jiffy();
	EXPECT_EQ(cb.runs.load(), 0) << "the grace period ended while a task kept its CPU";
	s.stop = true;
	ASSERT_TRUE(s.task.finish());
	EXPECT_TRUE(tick_until([] { return cb.runs.load() == 1; }));
	rcu_task_stall_timeout = saved;

	EXPECT_GE(log.count("INFO: rcu_tasks detected stalls on tasks:"), 1);
	// The spinner: not idle, its switch count unchanged, still held, on CPU 2.
	bool named = false;
	for (const std::string &l : log.lines())
		named |= std::regex_search(l, std::regex(R"(: \.\. nvcsw: (\d+)/\1 holdout: 1 idle_cpu: -1/2$)"));
	EXPECT_TRUE(named) << testing::PrintToString(log.lines());
}

TEST_F(RcuTasks, SynchronizeWaitsForTheHoldoutToSwitch)
{
	spinner s;
	s.start();
	sim_task waiter;
	waiter.start(1, [] { synchronize_rcu_tasks(); });
	for (int i = 0; i < 60; i++)
		rcu_jiffy();
	EXPECT_FALSE(waiter.done());
	s.stop = true;
	ASSERT_TRUE(s.task.finish());
	EXPECT_TRUE(finish_rcu_ticking(waiter));
	// With nothing left to wait for, the barrier is one grace period.
	sim_task barrier;
	barrier.start(1, [] { rcu_barrier_tasks(); });
	EXPECT_TRUE(finish_rcu_ticking(barrier));
}

} // namespace
