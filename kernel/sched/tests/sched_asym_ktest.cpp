// Domains over CPUs of two capacities (the runner's two clusters of four, the second at half
// the first's capacity-dmips-mhz): the CPUs carry the capacities, the level over both
// clusters is the one that sees them differ, and the cluster level below it does not spread
// tasks evenly. A task that keeps a small CPU busy outgrows it and is pushed to a big one.
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched/topology.h>
#include "../sched.h"
#include "ktest_spinner.h"

namespace {

void capacities_and_the_asymmetric_level(struct ktest *t)
{
	static const unsigned long want[8] = { 1024, 1024, 1024, 1024, 512, 512, 512, 512 };
	KTEST_EXPECT_EQ(t, num_online_cpus(), 8U);
	for (int cpu = 0; cpu < 8 && cpu < (int)num_online_cpus(); cpu++) {
		KTEST_EXPECT_EQ(t, capacity_orig_of(cpu), want[cpu]);
		rcu_read_lock();
		struct sched_domain *mc = rcu_dereference(cpu_rq(cpu)->sd);
		KTEST_EXPECT(t, mc && !strcmp(mc->name, "MC"));
		if (mc) {
			KTEST_EXPECT(t, !(mc->flags & SD_ASYM_CPUCAPACITY));
			KTEST_EXPECT(t, !(mc->flags & SD_PREFER_SIBLING));
			struct sched_domain *die = mc->parent;
			KTEST_EXPECT(t, die && !strcmp(die->name, "DIE"));
			if (die) {
				KTEST_EXPECT(t, die->flags & SD_ASYM_CPUCAPACITY);
				KTEST_EXPECT(t, !die->parent);
			}
		}
		rcu_read_unlock();
	}
}

volatile bool spin_stop;

int spinner(void *) { return ktest_spin_until(&spin_stop); }

// Started on small CPU 5 and then free to run anywhere, a spinner's utilisation is (or
// ramps up to) more than the CPU can hold; an idle big CPU's balance then finds the misfit
// and has CPU 5's stopper push the task over. The ramp and the balance take their time on a loaded
// machine: the case waits for the move, up to half a minute.
void busy_task_moves_to_a_big_cpu(struct ktest *t)
{
	spin_stop = false;
	struct task_struct *p = kthread_create(spinner, nullptr, "asym-spin");
	KTEST_EXPECT(t, !IS_ERR(p));
	if (IS_ERR(p))
		return;
	set_cpus_allowed_ptr(p, cpumask_of(5));
	wake_up_process(p);
	KTEST_EXPECT_EQ(t, (int)task_cpu(p), 5);
	set_cpus_allowed_ptr(p, cpu_possible_mask);
	unsigned long start = jiffies;
	for (int i = 0; i < 3000 && task_cpu(p) >= 4; i++)
		msleep(10);
	// Only the stopper moves a running task: it got there by a push.
	int cpu = (int)task_cpu(p);
	pr_info("asym: spinner on CPU %d after %u ms\n", cpu, jiffies_to_msecs(jiffies - start));
	KTEST_EXPECT(t, cpu < 4);
	KTEST_EXPECT_EQ(t, capacity_orig_of(cpu), 1024UL);
	spin_stop = true;
	kthread_stop(p);
}

const struct ktest_case sched_asym_cases[] = {
	KTEST_CASE(capacities_and_the_asymmetric_level),
	KTEST_CASE(busy_task_moves_to_a_big_cpu),
	{},
};

} // namespace

KTEST_SUITE(sched_asym, sched_asym_cases);
