// Two clusters of four CPUs, twenty states each: the root domain's list in the order the
// debug output gives it (the last registered first), energy-aware placement starting, and an
// estimate that is the sum over both domains, not the first one's alone.
#include <gtest/gtest.h>
#include <string>

#include "../../../lib/tests/console_text.h"
#include "../../locking/tests/sleepers.h"

#include <ombri/energy_model.h>
#include <ombri/topology.h>
#include "../sched.h"
#include "sched_test_helpers.h"
#include "topology_fixture.h"

namespace {

const bool eight_cpus = (sleepers::machine_cpus = 8, true);

// The k-th state of either table: 500 MHz + k x 100 MHz, power rising with it.
int active_power(unsigned long *power, unsigned long *freq, int)
{
	static int calls;
	int k = calls++ % 20;
	*freq = 500000 + 100000UL * (unsigned long)k;
	*power = 100 + 10UL * (unsigned long)k;
	return 0;
}
struct em_data_callback cb = { active_power };

TEST(EnergyPair, TwoClustersOfTwentyStates)
{
	topology_fixture::set_topology({ { 0, 1, 2, 3 }, { 4, 5, 6, 7 } }, {});
	struct cpumask small = mask_of({0, 1, 2, 3}), big = mask_of({4, 5, 6, 7});
	ASSERT_EQ(em_register_perf_domain(&small, 20, &cb), 0);
	ASSERT_EQ(em_register_perf_domain(&big, 20, &cb), 0);
	std::string out;
	topology_fixture::run_in_task([&] { out = topology_fixture::sched_debug_output(rebuild_sched_domains); });
	EXPECT_NE(out.find("root_domain 0-7: pd4:{ cpus=4-7 nr_cstate=20 } pd0:{ cpus=0-3 nr_cstate=20 }\n"),
		  std::string::npos)
		<< out;
	EXPECT_NE(out.find("sched_energy_set: starting EAS"), std::string::npos) << out;
	EXPECT_TRUE(static_branch_unlikely(&sched_energy_present));

	struct perf_domain *pd = cpu_rq(0)->rd->perf_domains;
	ASSERT_NE(pd, nullptr);
	struct perf_domain *second = pd->next;
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->next, nullptr);
	// A waking task (not queued anywhere) of demand 300 estimated on CPU 1 of the second
	// domain, and on CPU 5 of the first: each time only the domain it lands in has work.
	static struct task_struct p;
	p.cpu = 5;
	p.se.avg.util_avg = 300;
	for (int dst : { 1, 5 }) {
		unsigned long both = fair_estimate_energy(&p, dst, pd);
		unsigned long in_second = fair_estimate_energy(&p, dst, second);
		// The first domain alone: the list cut after it for the moment (readers see a
		// shorter list, nothing else).
		WRITE_ONCE(pd->next, nullptr);
		unsigned long in_first = fair_estimate_energy(&p, dst, pd);
		WRITE_ONCE(pd->next, second);
		EXPECT_EQ(both, in_first + in_second) << "on CPU " << dst;
		EXPECT_GT(dst < 4 ? in_second : in_first, 0UL) << "on CPU " << dst;
	}
}

} // namespace
