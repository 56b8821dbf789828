// The limit on the energy model's size a root domain may search: performance domains times
// (their states plus the root domain's CPUs) may be 2048 at most, one more and energy-aware
// placement does not start.
#include <gtest/gtest.h>
#include <string>

#include "../../../lib/tests/console_text.h"
#include "../../locking/tests/sleepers.h"

#include <ombri/energy_model.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/topology.h>
#include "../sched.h"
#include "sched_test_helpers.h"
#include "topology_fixture.h"

namespace {

const bool eight_cpus = (sleepers::machine_cpus = 8, true);

int active_power(unsigned long *power, unsigned long *freq, int)
{
	static int k;
	*freq = 500000 + 100000UL * (unsigned long)k;
	*power = 100 + 10UL * (unsigned long)k;
	k++;
	return 0;
}
struct em_data_callback cb = { active_power };

// One root domain over `span` (the other CPUs get none); what the debug output said.
std::string partition(const struct cpumask &span)
{
	std::string out;
	topology_fixture::run_in_task([&] {
		out = topology_fixture::sched_debug_output([&] {
			struct cpumask *doms = alloc_sched_domains(1);
			cpumask_copy(&doms[0], &span);
			partition_sched_domains(1, doms, nullptr);
		});
	});
	return out;
}

TEST(EnergyLimit, AtMost2048StartsOneMoreDoesNot)
{
	topology_fixture::set_topology({ { 0, 1, 2, 3 }, { 4, 5, 6, 7 } }, {});
	// 509 + 508 states in two domains.
	struct cpumask small = mask_of({0, 1, 2, 3}), big = mask_of({4, 5, 6, 7});
	ASSERT_EQ(em_register_perf_domain(&small, 509, &cb), 0);
	ASSERT_EQ(em_register_perf_domain(&big, 508, &cb), 0);
	// Over CPUs 0-6: 2 x (1017 + 7) = 2048.
	std::string out = partition(mask_of({0, 1, 2, 3, 4, 5, 6}));
	EXPECT_NE(out.find("sched_energy_set: starting EAS"), std::string::npos) << out;
	EXPECT_NE(cpu_rq(0)->rd->perf_domains, nullptr);
	EXPECT_TRUE(static_branch_unlikely(&sched_energy_present));
	// Over all eight: 2 x (1017 + 8) = 2050.
	out = partition(mask_of({0, 1, 2, 3, 4, 5, 6, 7}));
	EXPECT_NE(out.find("rd 0-7: Failed to start EAS, EM complexity is too high"), std::string::npos) << out;
	EXPECT_EQ(cpu_rq(0)->rd->perf_domains, nullptr);
	EXPECT_FALSE(static_branch_unlikely(&sched_energy_present));
}

} // namespace
