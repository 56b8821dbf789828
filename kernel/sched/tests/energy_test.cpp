// The energy model and performance domains on the host's eight simulated CPUs: what a
// registration accepts, the costs it derives, the list a root domain gets for two clusters,
// the energy-aware switch and the complexity limit.
#include <gtest/gtest.h>
#include <string>

#include "../../../lib/tests/console_text.h"
#include "../../locking/tests/sleepers.h"

#include <ombri/energy_model.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/sysctl.h>
#include <ombri/topology.h>
#include "../sched.h"
#include "sched_test_helpers.h"
#include "topology_fixture.h"

namespace {

int active_power(unsigned long *power, unsigned long *freq, int);
struct em_data_callback cb = { active_power };

const bool eight_cpus = (sleepers::machine_cpus = 8, true);

// A driver's table: its k-th state at 500 MHz + k x 100 MHz, power from a script; a
// broken one answers its second frequency again for the third state.
struct driver {
	int states;
	unsigned long (*power_of)(int i);
	bool repeat_third = false;
};
driver *current_driver;
int state_calls;

int active_power(unsigned long *power, unsigned long *freq, int)
{
	driver *d = current_driver;
	int k = state_calls++;
	if (k >= d->states)
		return -EINVAL;
	if (d->repeat_third && k == 2)
		k = 1;
	*freq = 500000 + 100000UL * (unsigned long)k;
	*power = d->power_of(k);
	return 0;
}

int register_pd(const struct cpumask *span, driver *d)
{
	current_driver = d;
	state_calls = 0;
	return em_register_perf_domain(span, (unsigned)d->states, &cb);
}



unsigned long rising(int i) { return 100 + 10UL * (unsigned long)i; }

std::string partition_default()
{
	std::string out;
	topology_fixture::run_in_task([&] { out = topology_fixture::sched_debug_output(rebuild_sched_domains); });
	return out;
}

TEST(EnergyModel, RegistrationChecksTheTable)
{
	struct cpumask c01 = mask_of({0, 1});
	// The same frequency twice makes the whole registration fail.
	driver bad = { 5, rising, true };
	testing::internal::CaptureStderr();
	EXPECT_EQ(register_pd(&c01, &bad), -EINVAL);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("energy_model: pd0: non-increasing freq: 600000"),
		  std::string::npos);
	EXPECT_EQ(em_cpu_get(0), nullptr);
	EXPECT_EQ(em_register_perf_domain(nullptr, 5, &cb), -EINVAL);
	EXPECT_EQ(em_register_perf_domain(&c01, 0, &cb), -EINVAL);
}

// Power 100, 300, 301 at 500, 600, 700 MHz: costs fmax x 1000 x power / freq are 140000,
// 350000 and 301000; the third draws more power for less cost and is raised to 350000.
unsigned long dip(int i) { return i == 0 ? 100 : i == 1 ? 300 : 301; }

TEST(EnergyModel, ALowerCostForMorePowerIsRaised)
{
	struct cpumask c23 = mask_of({2, 3});
	driver d = { 3, dip };
	ASSERT_EQ(register_pd(&c23, &d), 0);
	struct em_perf_domain *pd = em_cpu_get(3);
	ASSERT_NE(pd, nullptr);
	EXPECT_EQ(pd, em_cpu_get(2));
	ASSERT_EQ(pd->nr_cap_states, 3);
	EXPECT_EQ(pd->table[0].cost, 140000UL);
	EXPECT_EQ(pd->table[1].cost, 350000UL);
	EXPECT_EQ(pd->table[2].cost, 350000UL);
	// A second registration for a CPU that has one is refused and changes nothing.
	EXPECT_EQ(register_pd(&c23, &d), -EEXIST);
	EXPECT_EQ(em_cpu_get(2), pd);
}

TEST(EnergyModel, TwoClustersStartEnergyAwarePlacement)
{
	topology_fixture::set_topology({ { 0, 1, 2, 3 }, { 4, 5, 6, 7 } }, {});
	// CPUs 0-3 are registered by the tests above only in part: 0-1 failed, 2-3 have a
	// domain, so the first cluster is incomplete and the whole root domain has no list.
	std::string out = partition_default();
	EXPECT_NE(out.find("pd_init: no EM found for CPU0"), std::string::npos) << out;
	EXPECT_FALSE(static_branch_unlikely(&sched_energy_present));
	driver d = { 20, rising };
	struct cpumask big = mask_of({4, 5, 6, 7}), small01 = mask_of({0, 1});
	ASSERT_EQ(register_pd(&big, &d), 0);
	ASSERT_EQ(register_pd(&small01, &d), 0);
	out = partition_default();
	EXPECT_NE(out.find("root_domain 0-7: pd4:{ cpus=4-7 nr_cstate=20 } pd2:{ cpus=2-3 nr_cstate=3 } "
			   "pd0:{ cpus=0-1 nr_cstate=20 }\n"),
		  std::string::npos)
		<< out;
	EXPECT_NE(out.find("sched_energy_set: starting EAS"), std::string::npos) << out;
	EXPECT_TRUE(static_branch_unlikely(&sched_energy_present));
	// An estimate counts every domain: a task added anywhere raises the sum of all three.
	struct perf_domain *pd = cpu_rq(0)->rd->perf_domains;
	ASSERT_NE(pd, nullptr);
	static struct task_struct p;
	p.cpu = 5;
	p.se.avg.util_avg = 200;
	unsigned long on0 = fair_estimate_energy(&p, 0, pd), on5 = fair_estimate_energy(&p, 5, pd);
	EXPECT_GT(on0, 0UL);
	EXPECT_GT(on5, 0UL);
	// Writing 0 to the switch removes every list and stops it.
	sim_task t;
	t.start(0, [] {
		struct ctl_table row = {};
		row.procname = "sched_energy_aware";
		row.data = &sysctl_sched_energy_aware;
		row.maxlen = sizeof(int);
		row.mode = 0644;
		row.proc_handler = sched_energy_aware_handler;
		char text[] = "0";
		size_t len = 1;
		loff_t pos = 0;
		EXPECT_EQ(sched_energy_aware_handler(&row, 1, text, &len, &pos), 0);
	});
	ASSERT_TRUE(t.finish());
	EXPECT_EQ(cpu_rq(0)->rd->perf_domains, nullptr);
	EXPECT_FALSE(static_branch_unlikely(&sched_energy_present));
	sysctl_sched_energy_aware = 1;
}

} // namespace
