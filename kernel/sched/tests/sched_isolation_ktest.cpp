// CPUs set apart with "isolcpus=": the first task (the one running the suites) stays on the
// CPUs left for housekeeping, and only those CPUs have scheduling domains, spanning just
// them. The runner names the CPUs it left with "ktest.sched_init_cpus=<mask>".
#include <ombri/cpumask.h>
#include <ombri/ktest.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched/topology.h>
#include "../sched.h"

namespace {

void init_stays_on_the_housekeeping_cpus(struct ktest *t)
{
	unsigned long want = (unsigned long)ktest_param_ull("ktest.sched_init_cpus", 0);
	if (!want) {
		ktest_skip(t, "no ktest.sched_init_cpus word");
		return;
	}
	KTEST_EXPECT_EQ(t, current->pid, 1);
	KTEST_EXPECT_EQ(t, cpumask_bits(current->cpus_ptr)[0], want);
	int cpu;
	for_each_online_cpu(cpu) {
		rcu_read_lock();
		struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd);
		if (want & (1UL << cpu)) {
			KTEST_EXPECT(t, sd != nullptr);
			if (sd) {
				while (sd->parent)
					sd = sd->parent;
				KTEST_EXPECT_EQ(t, cpumask_bits(&sd->span)[0], want);
			}
		} else {
			KTEST_EXPECT(t, sd == nullptr);
		}
		rcu_read_unlock();
	}
}

const struct ktest_case sched_isolation_cases[] = {
	KTEST_CASE(init_stays_on_the_housekeeping_cpus),
	{},
};

} // namespace

KTEST_SUITE(sched_isolation, sched_isolation_cases);
