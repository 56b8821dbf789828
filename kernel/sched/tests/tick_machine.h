// A simulated machine of four CPUs for the real-time budget and the deadline class: one
// virtual clock that only the test's ticks move (each a jiffy, 4 ms, posted to CPU 1), so
// what a task runs, when its timers fire and what the period timers refill are exact.
#pragma once

#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>

#include "../../tests/pinned_task.h"

#include <asm/host.h>
#include <ombri/clocksource.h>
#include <ombri/hrtimer.h>
#include <ombri/irq_work.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/kthread.h>
#include <ombri/posix-timers.h>
#include <ombri/sched_clock.h>
#include <ombri/sysctl.h>
#include <ombri/tick_device.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include "../sched.h"

// The host's headers bring their own sched_param record, of the same layout as ours.
extern "C" int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);

namespace tick_machine {

inline constexpr unsigned int HOG_CPU = 1;
inline constexpr u64 TICK_MS = 4;

// 62.5 MHz: 16 ns a cycle.
inline std::atomic<u64> vcycles{1000000};
inline u64 vcounter_read(struct clocksource *) { return vcycles.load(); }
inline u64 vclock_ns(void) { return vcycles.load() * 16; }

inline struct clocksource vcounter = {
	.read = vcounter_read,
	.mask = CLOCKSOURCE_MASK(56),
	.name = "budget_vcounter",
	.rating = 300,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_SUSPEND_NONSTOP,
};

inline std::atomic<unsigned long> ticks_taken;

// The timer interrupt of the hog's CPU, which is also the jiffies CPU here: a jiffy passes,
// the tick charges the running task, the expired timers run (the period timer among them)
// and so do the CPU-time limits.
inline void budget_tick(void)
{
	vcycles += TICK_NSEC / 16;
	write_seqlock(&jiffies_seq);
	jiffies_advance(1);
	write_sequnlock(&jiffies_seq);
	tk_tick_update();
	account_process_tick(current, 0);
	run_local_timers();
	timer_softirq_action(nullptr);
	local_irq_disable();
	irq_work_tick();
	scheduler_tick();
	run_posix_cpu_timers();
	ticks_taken++;
}

struct Machine : testing::Environment {
	void SetUp() override
	{
		timekeeping_init();
		jiffies_clocksource_init();
		cs_boot_finish();
		clocksource_register_hz(&vcounter, 62500000);
		init_timers();
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			hrtimers_prepare_cpu(cpu);
		sched_clock_register([] { return vclock_ns(); }, 64, NSEC_PER_SEC);
		host_sched_start(4);
		sched_clock_init();
		host_set_tick_handler(budget_tick);
	}
};
inline testing::Environment *const machine = testing::AddGlobalTestEnvironment(new Machine);

inline void tick(unsigned int n = 1)
{
	while (n--) {
		unsigned long before = ticks_taken.load();
		host_post_interrupt(HOG_CPU, HOST_IRQ_TICK);
		while (ticks_taken.load() == before)
			host_yield();
		// The handler counts itself before the CPU acts on a reschedule it asked for (a
		// throttled hog giving way, a refilled one coming back): the next tick must find
		// the switch made, or it charges the task that was about to leave.
		for (int spin = 0; spin < 100000 && test_tsk_need_resched(READ_ONCE(cpu_curr(HOG_CPU))); spin++)
			host_yield();
		// CPU 0, the test's own, expires its timers too: a timer started there runs.
		local_irq_disable();
		hrtimer_run_queues();
		local_irq_enable();
	}
}

template <typename F> void until(F cond)
{
	while (!cond())
		host_yield();
}

// Ticks until cond holds, for what waits behind a fair task or a worker; the bound (2,000
// ticks) only ends a run that would never get there, so a loaded host just takes longer.
template <typename F> void ticks_until(F cond)
{
	for (int i = 0; i < 2000 && !cond(); i++) {
		for (int spin = 0; spin < 1000 && !cond(); spin++)
			host_yield();
		if (!cond())
			tick();
	}
	ASSERT_TRUE(cond());
}

// A spinner that takes interrupts between its steps; the FIFO one makes itself real-time
// on its own CPU, so the budget's period timer starts there.
struct spinner {
	int fifo_prio = 0;
	std::atomic<bool> spinning{false}, stop{false};
	struct task_struct *task = nullptr;
};

inline int spin(void *arg)
{
	auto *s = static_cast<spinner *>(arg);
	if (s->fifo_prio) {
		struct sched_param param = { s->fifo_prio };
		sched_setscheduler_nocheck(current, SCHED_FIFO, &param);
	}
	s->spinning = true;
	while (!s->stop) {
		local_irq_disable();
		local_irq_enable();
	}
	return 0;
}

inline void start(spinner &s, const char *name, int fifo_prio)
{
	s.fifo_prio = fifo_prio;
	s.spinning = false;
	s.stop = false;
	s.task = pinned_task(spin, &s, HOG_CPU, name);
	ASSERT_NE(s.task, nullptr);
	wake_up_process(s.task);
	// A fair spinner already on the CPU gives way only at a tick.
	ticks_until([&] { return s.spinning.load(); });
}

inline void stop(spinner &s)
{
	s.stop = true;
	// Ticks until it has run again to see the flag, should it be throttled now.
	while (!s.task->exit_state && __atomic_load_n(&s.task->on_rq, __ATOMIC_ACQUIRE)) {
		tick();
		host_yield();
	}
	kthread_stop(s.task);
}

inline u64 runtime_of(const spinner &s) { return __atomic_load_n(&s.task->se.sum_exec_runtime, __ATOMIC_RELAXED); }

// Ticks until the period timer has stopped itself, as it does once no CPU has real-time
// work or time charged.
inline void until_budget_idle()
{
	for (int i = 0; i < 1000 && READ_ONCE(global_rt_budget.timer_active); i++)
		tick();
	ASSERT_EQ(READ_ONCE(global_rt_budget.timer_active), 0U);
}

// The scheduler's sysctl rows, written as the proc file would with a kernel buffer.
inline struct ctl_table *row(const char *name)
{
	for (struct ctl_table *t = sched_sysctl_table; t->procname; t++)
		if (!strcmp(t->procname, name))
			return t;
	ADD_FAILURE() << name;
	return nullptr;
}

inline int write_row(const char *name, const std::string &value)
{
	struct ctl_table *t = row(name);
	std::string text = value;
	size_t len = text.size();
	loff_t pos = 0;
	return t->proc_handler(t, 1, text.data(), &len, &pos);
}

} // namespace tick_machine
