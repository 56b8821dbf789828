// Fair-task balancing on the real CPUs: spinners that all start on one CPU end up two per
// CPU, and with the other CPUs idle and tickless a CPU running two spinners has an idle CPU
// pull one of them. The test task itself sleeps on CPU 0 between its looks.
#include <asm/processor.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include "../sched.h"
#include "ktest_spinner.h"

namespace {

constexpr int kSpinners = 8;
volatile bool spin_stop;
struct task_struct *spinners[kSpinners];

int spinner(void *) { return ktest_spin_until(&spin_stop); }

// Starts n spinners held on `first`, then lets them run anywhere.
bool start_spinners(struct ktest *t, int n, int first)
{
	spin_stop = false;
	for (int i = 0; i < n; i++) {
		spinners[i] = kthread_create(spinner, nullptr, "bal-spin%d", i);
		KTEST_EXPECT(t, !IS_ERR(spinners[i]));
		if (IS_ERR(spinners[i]))
			return false;
		set_cpus_allowed_ptr(spinners[i], cpumask_of((unsigned)first));
		wake_up_process(spinners[i]);
	}
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, (int)task_cpu(spinners[i]), first);
	for (int i = 0; i < n; i++)
		set_cpus_allowed_ptr(spinners[i], cpu_possible_mask);
	return true;
}

void stop_spinners(int n)
{
	spin_stop = true;
	for (int i = 0; i < n; i++)
		kthread_stop(spinners[i]);
}

int on_cpu(int n, int cpu)
{
	int c = 0;
	for (int i = 0; i < n; i++)
		c += (int)task_cpu(spinners[i]) == cpu;
	return c;
}

template <typename F> bool within_a_second(F cond)
{
	for (int i = 0; i < 100; i++) {
		if (cond())
			return true;
		msleep(10);
	}
	return cond();
}

void eight_spinners_spread_two_per_cpu(struct ktest *t)
{
	if (!start_spinners(t, kSpinners, 1))
		return;
	bool spread = within_a_second([] {
		for (int cpu = 0; cpu < 4; cpu++)
			if (on_cpu(kSpinners, cpu) != 2)
				return false;
		return true;
	});
	pr_info("balance: spinners per CPU %d %d %d %d\n", on_cpu(kSpinners, 0), on_cpu(kSpinners, 1),
		on_cpu(kSpinners, 2), on_cpu(kSpinners, 3));
	KTEST_EXPECT(t, spread);
	stop_spinners(kSpinners);
}

void tickless_cpu_pulls_from_a_busy_one(struct ktest *t)
{
	// Let the other CPUs go idle long enough to stop their ticks.
	msleep(100);
	if (!start_spinners(t, 2, 2))
		return;
	bool pulled = within_a_second([] { return on_cpu(2, 2) == 1; });
	KTEST_EXPECT(t, pulled);
	stop_spinners(2);
}

const struct ktest_case balance_cases[] = {
	KTEST_CASE(eight_spinners_spread_two_per_cpu),
	KTEST_CASE(tickless_cpu_pulls_from_a_busy_one),
	{},
};

} // namespace

KTEST_SUITE(balance, balance_cases);
