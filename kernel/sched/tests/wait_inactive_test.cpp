// Waiting until a task is off its CPU, on the tick machine: the target set its sleeping
// state and was preempted before it could switch away, so it must run once more.
#include <gtest/gtest.h>
#include <atomic>

#include "tick_machine.h"

namespace {

using namespace tick_machine;

std::atomic<bool> target_asleep_state, release_target, waited;
std::atomic<unsigned long> wait_result;
struct task_struct *target;

// Spins in its sleeping state, preemptible, until let go; then sleeps.
int target_fn(void *)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	target_asleep_state = true;
	while (!release_target) {
		local_irq_disable();
		local_irq_enable();
	}
	schedule();
	return 0;
}

// Wakes on the target's CPU, preempting it, and waits for it there.
int waiter_fn(void *)
{
	release_target = true;
	wait_result = wait_task_inactive(target, TASK_UNINTERRUPTIBLE);
	waited = true;
	return 0;
}

TEST(WaitTaskInactive, APreemptedTargetGetsTheCpuOfAWaiterOfEveryClass)
{
	const struct {
		const char *name;
		int fifo;
	} waiters[] = { { "ordinary", 0 }, { "FIFO 50", 50 } };
	for (const auto &w : waiters) {
		SCOPED_TRACE(w.name);
		target_asleep_state = release_target = waited = false;
		wait_result = 0;
		target = pinned_task(target_fn, nullptr, HOG_CPU, "wti-target");
		struct task_struct *waiter = pinned_task(waiter_fn, nullptr, HOG_CPU, "wti-waiter");
		ASSERT_TRUE(target && waiter);
		get_task_struct(target);
		get_task_struct(waiter);
		if (w.fifo) {
			struct sched_param param = { w.fifo };
			ASSERT_EQ(sched_setscheduler_nocheck(waiter, SCHED_FIFO, &param), 0);
		} else {
			// Far ahead in virtual time, so that it preempts at once.
			waiter->se.vruntime = 0;
		}
		wake_up_process(target);
		ticks_until([] { return target_asleep_state.load(); });
		wake_up_process(waiter);
		// A real-time waiter that kept yielding would hold the CPU until its budget ran
		// out, a second later.
		int ticks = 0;
		for (; ticks < 20 && !waited; ticks++) {
			for (int spin = 0; spin < 1000 && !waited; spin++)
				host_yield();
			if (!waited)
				tick();
		}
		EXPECT_TRUE(waited.load()) << ticks;
		EXPECT_NE(wait_result.load(), 0UL);
		while (!waited)
			tick();
		EXPECT_EQ(target->state, TASK_UNINTERRUPTIBLE);
		wake_up_process(target);
		until([&] { return target->exit_state && waiter->exit_state; });
		put_task_struct(target);
		put_task_struct(waiter);
	}
}

} // namespace
