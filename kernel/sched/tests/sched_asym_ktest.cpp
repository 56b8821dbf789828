// Domains over CPUs of two capacities (the runner's two clusters of four, the second at half
// the first's capacity-dmips-mhz): the CPUs carry the capacities, the level over both
// clusters is the one that sees them differ, and the cluster level below it does not spread
// tasks evenly.
#include <ombri/cpumask.h>
#include <ombri/ktest.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched/topology.h>
#include "../sched.h"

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

const struct ktest_case sched_asym_cases[] = {
	KTEST_CASE(capacities_and_the_asymmetric_level),
	{},
};

} // namespace

KTEST_SUITE(sched_asym, sched_asym_cases);
