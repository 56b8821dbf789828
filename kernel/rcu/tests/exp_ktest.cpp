// Expedited grace periods on the real CPUs: only a busy CPU is interrupted (idle ones are
// known to be quiescent from their dynticks counters), and the wait ends sooner than a
// normal grace period's, which waits for the tick-driven scans.
#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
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

unsigned int call_ipis(int cpu)
{
	return READ_ONCE(per_cpu_ptr(&irq_stat, cpu)->ipi_irqs[IPI_CALL_FUNC]);
}

void expedited_interrupts_only_the_busy_cpu(struct ktest *t)
{
	if (num_online_cpus() < 4) {
		ktest_skip(t, "needs 4 CPUs");
		return;
	}
	WRITE_ONCE(spin_stop, false);
	WRITE_ONCE(spinning, false);
	struct task_struct *spinner = kthread_create_on_cpu(busy_spinner, nullptr, 2, "exp_spin/%u");
	if (IS_ERR(spinner)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot start the spinner");
		return;
	}
	wake_up_process(spinner);
	while (!READ_ONCE(spinning))
		schedule_timeout_uninterruptible(1);

	// CPUs 1 and 3 sit idle; the grace period's worker runs on this CPU.
	schedule_timeout_uninterruptible(HZ / 10);
	unsigned int before[4];
	for (int cpu = 0; cpu < 4; cpu++)
		before[cpu] = call_ipis(cpu);
	unsigned long s = rcu_exp_batches_completed();
	synchronize_rcu_expedited();
	unsigned int after[4];
	for (int cpu = 0; cpu < 4; cpu++)
		after[cpu] = call_ipis(cpu);
	WRITE_ONCE(spin_stop, true);

	KTEST_EXPECT(t, rcu_exp_batches_completed() - s >= 4);
	KTEST_EXPECT(t, after[2] > before[2]);
	KTEST_EXPECT_EQ(t, after[1], before[1]);
	KTEST_EXPECT_EQ(t, after[3], before[3]);
	pr_info("rcu_exp: call IPIs during the expedited grace period: %u %u %u %u\n", after[0] - before[0],
		after[1] - before[1], after[2] - before[2], after[3] - before[3]);
}

u64 time_of(void (*wait)(void), int rounds)
{
	u64 start = ktime_get_ns();
	for (int i = 0; i < rounds; i++)
		wait();
	return ktime_get_ns() - start;
}

void expedited_returns_sooner_than_normal(struct ktest *t)
{
	// The boot phase expedites every grace period: the normal ones need that off.
	rcu_unexpedite_gp();
	u64 normal = time_of(synchronize_rcu, 5);
	u64 expedited = time_of(synchronize_rcu_expedited, 5);
	rcu_expedite_gp();
	pr_info("rcu_exp: 5 grace periods: normal %llu us, expedited %llu us\n", normal / 1000, expedited / 1000);
	KTEST_EXPECT(t, expedited < normal);
}

const struct ktest_case rcu_exp_cases[] = {
	KTEST_CASE(expedited_interrupts_only_the_busy_cpu),
	KTEST_CASE(expedited_returns_sooner_than_normal),
	{},
};

} // namespace

KTEST_SUITE(rcu_exp, rcu_exp_cases);
