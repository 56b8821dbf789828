// Expedited grace periods on the real CPUs: only a busy CPU is interrupted (idle ones are
// known to be quiescent from their dynticks counters), and the wait ends without the
// grace-period thread, whose tick-driven scans a normal grace period waits for.
#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_param.h>
#include <ombri/smp_ipi.h>
#include <ombri/timekeeping.h>

#include "../tree.h"

namespace {

bool spin_stop;
bool spinning;

// Busy in the kernel without ever scheduling on its own: the CPU is not idle and has no
// quiescent state to show until something asks.
int busy_spinner(void *)
{
	WRITE_ONCE(spinning, true);
	while (!READ_ONCE(spin_stop))
		cpu_relax();
	return 0;
}

// The grace period's own interrupts: other work (a wake-up placed on an idle CPU, an
// interrupt-context item) may send an idle CPU a cross-call in the meantime.
unsigned long exp_ipis(int cpu)
{
	return READ_ONCE(per_cpu_ptr(&rcu_data, cpu)->exp_ipis);
}

void expedited_interrupts_only_the_busy_cpu(struct ktest *t)
{
	if (num_online_cpus() < 4) {
		ktest_skip(t, "needs 4 CPUs");
		return;
	}
	// This task stays on CPU 0: woken elsewhere it would keep an idle CPU busy while the
	// grace period picks the CPUs to interrupt.
	struct cpumask saved;
	cpumask_copy(&saved, current->cpus_ptr);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
	WRITE_ONCE(spin_stop, false);
	WRITE_ONCE(spinning, false);
	struct task_struct *spinner = kthread_create_on_cpu(busy_spinner, nullptr, 2, "exp_spin/%u");
	if (IS_ERR(spinner)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot start the spinner");
		set_cpus_allowed_ptr(current, &saved);
		return;
	}
	wake_up_process(spinner);
	while (!READ_ONCE(spinning))
		schedule_timeout_uninterruptible(1);

	// CPUs 1 and 3 sit idle, but only mostly: the scheduler may place a short-lived task
	// there (a worker, kthreadd) just as a grace period looks. Of several grace periods the
	// quietest counts for them; the spinner's CPU is interrupted by every one.
	unsigned long least1 = ULONG_MAX, least3 = ULONG_MAX, sent[4] = {};
	for (int round = 0; round < 5; round++) {
		schedule_timeout_uninterruptible(HZ / 10);
		unsigned long before[4];
		for (int cpu = 0; cpu < 4; cpu++)
			before[cpu] = exp_ipis(cpu);
		unsigned long s = rcu_exp_batches_completed();
		synchronize_rcu_expedited();
		for (int cpu = 0; cpu < 4; cpu++)
			sent[cpu] = exp_ipis(cpu) - before[cpu];
		KTEST_EXPECT(t, rcu_exp_batches_completed() - s >= 4);
		KTEST_EXPECT(t, sent[2] > 0);
		least1 = sent[1] < least1 ? sent[1] : least1;
		least3 = sent[3] < least3 ? sent[3] : least3;
	}
	WRITE_ONCE(spin_stop, true);

	KTEST_EXPECT_EQ(t, least1, 0UL);
	KTEST_EXPECT_EQ(t, least3, 0UL);
	pr_info("rcu_exp: expedited interrupts during the last grace period: %lu %lu %lu %lu\n", sent[0], sent[1],
		sent[2], sent[3]);
	set_cpus_allowed_ptr(current, &saved);
}

int normal_waiter(void *arg)
{
	synchronize_rcu();
	WRITE_ONCE(*(bool *)arg, true);
	return 0;
}

// Why the expedited form returns sooner: it needs nothing of the grace-period thread and its
// tick-driven scans. With that thread kept off its CPU by a real-time spinner (which, not
// being in a reader, answers the expedited IPI at once), the expedited wait ends, while a
// normal wait begun before it cannot end until the thread runs again.
void expedited_returns_without_the_grace_period_thread(struct ktest *t)
{
	if (num_online_cpus() < 4) {
		ktest_skip(t, "needs 4 CPUs");
		return;
	}
	struct task_struct *gp = rcu_state.gp_kthread;
	struct cpumask saved, saved_self;
	cpumask_copy(&saved, &gp->cpus_mask);
	// Off the spinner's CPU, or it would hold this test off too.
	cpumask_copy(&saved_self, &current->cpus_mask);
	if (set_cpus_allowed_ptr(current, cpumask_of(0))) {
		ktest_fail(t, __FILE__, __LINE__, "cannot move to CPU 0");
		return;
	}
	WRITE_ONCE(spin_stop, false);
	WRITE_ONCE(spinning, false);
	struct task_struct *spinner = kthread_create_on_cpu(busy_spinner, nullptr, 3, "exp_fifo/%u");
	struct sched_param sp = { .sched_priority = 1 };
	if (IS_ERR(spinner) || sched_setscheduler_nocheck(spinner, SCHED_FIFO, &sp) ||
	    set_cpus_allowed_ptr(gp, cpumask_of(3))) {
		ktest_fail(t, __FILE__, __LINE__, "cannot set the spinner and the thread up");
		return;
	}
	wake_up_process(spinner);
	while (!READ_ONCE(spinning))
		schedule_timeout_uninterruptible(1);

	// Boot's expediting is still on: the normal wait needs it off.
	rcu_unexpedite_gp();
	bool normal_done = false;
	struct task_struct *waiter = kthread_create_on_cpu(normal_waiter, &normal_done, 1, "exp_norm/%u");
	if (IS_ERR(waiter)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot start the normal waiter");
		normal_done = true;
	} else {
		wake_up_process(waiter);
	}
	schedule_timeout_uninterruptible(2);
	unsigned long s = rcu_exp_batches_completed();
	synchronize_rcu_expedited();
	KTEST_EXPECT(t, rcu_exp_batches_completed() - s >= 4);
	// The thread can be woken but not run: the normal grace period stays where it was.
	schedule_timeout_uninterruptible(HZ / 10);
	KTEST_EXPECT(t, !READ_ONCE(normal_done));
	KTEST_EXPECT(t, !task_curr(gp));

	WRITE_ONCE(spin_stop, true);
	while (!READ_ONCE(normal_done))
		schedule_timeout_uninterruptible(1);
	rcu_expedite_gp();
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(gp, &saved), 0);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &saved_self), 0);
}

const struct ktest_case rcu_exp_cases[] = {
	KTEST_CASE(expedited_interrupts_only_the_busy_cpu),
	KTEST_CASE(expedited_returns_without_the_grace_period_thread),
	{},
};

} // namespace

KTEST_SUITE(rcu_exp, rcu_exp_cases);
