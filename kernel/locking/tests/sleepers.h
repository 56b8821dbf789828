// Real kernel tasks on the host's simulated machine of four CPUs, for the tests of the
// sleeping primitives. The test's own thread is CPU 0's idle task: it may take locks that
// are free, but never sleeps; everything that blocks runs in a task.
#pragma once

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <functional>

#include "../../tests/pinned_task.h"

#include <asm/host.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/hrtimer.h>
#include <ombri/kthread.h>
#include <ombri/sched.h>
#include <ombri/sched_clock.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/wait.h>
#include <ombri/sysctl.h>
#include <asm/thread_info.h>

// The scheduler's rows of the kernel sysctl directory (kernel/sched/init.cpp).
extern "C" struct ctl_table sched_sysctl_table[];

namespace sleepers {

// The scheduler clock runs in real time here: spinners on a lock held by readers stop
// after a bounded time of it.
inline u64 real_clock_ns(void)
{
	return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

inline std::atomic<unsigned long> wheel_ticks;

// The simulated CPUs the machine brings up; a suite wanting more sets it during static
// initialisation, before the environment starts.
inline unsigned int machine_cpus = 4;

// What the timer interrupt does on every CPU here: the scheduler's tick, then the wheel's
// expired timers, as leaving the interrupt runs its softirq (whose lock unmasks interrupts,
// which the rest of the exit expects masked again).
inline void wheel_tick(void)
{
	account_process_tick(current, 0);
	scheduler_tick();
	run_local_timers();
	timer_softirq_action(nullptr);
	local_irq_disable();
	wheel_ticks++;
}

// Real-time tasks here are charged real time, but the budget's period timer runs only
// when a test ticks: the budget is off, as an administrator turns it off (runtime -1).
// The budget has a machine of its own (kernel/sched/tests/rt_budget_test.cpp).
inline void rt_budget_off(void)
{
	for (struct ctl_table *t = sched_sysctl_table; t->procname; t++) {
		// No string header here: the suites that include this one bring their own.
		const char *want = "sched_rt_runtime_us", *name = t->procname;
		while (*want && *want == *name)
			want++, name++;
		if (*want || *name)
			continue;
		char value[] = "-1";
		size_t len = 2;
		loff_t pos = 0;
		ASSERT_EQ(t->proc_handler(t, 1, value, &len, &pos), 0);
	}
}

struct machine : testing::Environment {
	void SetUp() override
	{
		timekeeping_init();
		init_timers();
		hrtimers_init();
		sched_clock_register(real_clock_ns, 64, NSEC_PER_SEC);
		host_sched_start(machine_cpus);
		sched_clock_init();
		host_set_tick_handler(wheel_tick);
		rt_budget_off();
	}
};
inline testing::Environment *const machine_env = testing::AddGlobalTestEnvironment(new machine);

} // namespace sleepers

// Polls cond, letting the tasks of this CPU run in between; false after a generous bound,
// so that a lost wake-up fails the test instead of hanging it. The bound also covers a whole
// test body run in a task (suites that make disk images with the real tools take over
// fifteen seconds alone and longer beside a full parallel run).
template <typename F> bool wait_until(F cond, int seconds = 120)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		host_yield();
	}
	return true;
}

// One jiffy passes: the clock moves and CPUs 1 to 3 (where the tests' tasks sleep) take a
// tick, so timed sleeps end by their timers. Nothing else moves jiffies or runs the wheels
// here: a timed sleep in a test that never calls this never ends.
inline void jiffy_passes(void)
{
	jiffies_advance(1);
	unsigned long before = sleepers::wheel_ticks.load();
	for (unsigned int cpu = 1; cpu < 4; cpu++)
		host_post_interrupt(cpu, HOST_IRQ_TICK);
	wait_until([&] { return sleepers::wheel_ticks.load() >= before + 3; });
}

// Gives a task that should now be blocked time to run (and wrongly get through).
inline void settle()
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
	while (std::chrono::steady_clock::now() < end)
		host_yield();
}

// A kernel task that runs fn on one CPU.
class sim_task {
public:
	void start(unsigned int cpu, std::function<void()> fn)
	{
		fn_ = std::move(fn);
		task_ = pinned_task(trampoline, this, cpu, "sim/%u");
		ASSERT_NE(task_, nullptr);
		wake_up_process(task_);
	}
	// Tasks are reaped only here, at the end of the test: a locker may still be looking at
	// a task that owned its lock a moment ago, and task records are not yet kept for an
	// RCU grace period after their last reference goes.
	~sim_task()
	{
		if (task_ && wait_until([&] { return done_.load(); }))
			kthread_stop(task_);
	}
	bool done() const { return done_; }
	// Off its CPU in a sleeping state: past every check it makes before schedule().
	bool asleep() const
	{
		return task_ && __atomic_load_n(&task_->state, __ATOMIC_ACQUIRE) != TASK_RUNNING &&
		       !__atomic_load_n(&task_->on_cpu, __ATOMIC_ACQUIRE);
	}
	// False when the task is still blocked after a generous bound (a longer one for a task
	// that runs a whole scenario with outside tools, minutes on a loaded host).
	bool finish(int seconds = 120) { return wait_until([&] { return done_.load(); }, seconds); }
	// As finish, with the clock running meanwhile, for a task that sleeps by time (msleep,
	// schedule_timeout, a timed wait) or makes tasks that do.
	bool finish_ticking()
	{
		return wait_until([&] {
			jiffy_passes();
			return done_.load();
		});
	}
	struct task_struct *task() const { return task_; }

private:
	static int trampoline(void *arg)
	{
		auto *self = static_cast<sim_task *>(arg);
		self->fn_();
		self->done_ = true;
		return 0;
	}

	std::function<void()> fn_;
	struct task_struct *task_ = nullptr;
	std::atomic<bool> done_{false};
};

// Entries on a wait queue now.
inline int queued_on(struct wait_queue_head *wq)
{
	int n = 0;
	struct list_head *pos;
	spin_lock_irq(&wq->lock);
	list_for_each(pos, &wq->head)
		n++;
	spin_unlock_irq(&wq->lock);
	return n;
}

// A signal pending for the running task, as far as the sleeping primitives can tell.
class pending_signal {
public:
	pending_signal() { set_thread_flag(TIF_SIGPENDING); }
	~pending_signal() { clear_thread_flag(TIF_SIGPENDING); }
};
