// The boot line's choice of CPUs whose callbacks go to threads, what the boot says about it,
// and how the offloaded CPUs are grouped under grace-period threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcu_log.h"
#include "../tree.h"

#include <ombri/cpumask.h>
#include <ombri/percpu.h>

namespace {

// A machine of ncpus possible CPUs, with the boot option's mask and the stride parameter
// as given; put back afterwards.
struct nocb_boot {
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask;
	explicit nocb_boot(unsigned int ncpus, int stride = -1)
	{
		nr_cpu_ids = ncpus;
		cpumask_clear(&__cpu_possible_mask);
		for (unsigned int cpu = 0; cpu < ncpus; cpu++)
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
		rcu_nocb_gp_stride = stride;
		rcu_nocb_poll = false;
		cpumask_clear(&rcu_nocb_cpus);
		for (int cpu = 0; cpu < NR_CPUS; cpu++)
			per_cpu_ptr(&rcu_data, cpu)->cpu = cpu;
	}
	~nocb_boot()
	{
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			per_cpu_ptr(&rcu_data, cpu)->cblist.offloaded = 0;
		cpumask_clear(&rcu_nocb_cpus);
		nr_cpu_ids = saved_nr_cpu_ids;
		__cpu_possible_mask = saved_possible;
		rcu_nocb_gp_stride = -1;
		rcu_nocb_poll = false;
		dump_tree = false;
	}
};

std::vector<int> mask_cpus(const struct cpumask *m)
{
	std::vector<int> cpus;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, m))
			cpus.push_back((int)cpu);
	return cpus;
}

TEST(RcuNocbOption, ParsesAListAllOrOffloadsEveryCpuOnNonsense)
{
	const struct {
		const char *value;
		std::vector<int> cpus;
		bool warns;
	} cases[] = {
		{"1-3", {1, 2, 3}, false},
		{"0,2", {0, 2}, false},
		{"all", {0, 1, 2, 3}, false},
		{"ALL", {0, 1, 2, 3}, false},
		{"aLl", {0, 1, 2, 3}, false},
		// A CPU the machine lacks is kept until the boot set-up drops it.
		{"31", {31}, false},
		{"foo", {0, 1, 2, 3}, true},
		{"alll", {0, 1, 2, 3}, true},
		{"1-", {0, 1, 2, 3}, true},
		{"32", {0, 1, 2, 3}, true},
	};
	for (auto &c : cases) {
		nocb_boot boot(4);
		rcu_log log;
		std::string value = c.value;
		EXPECT_EQ(rcu_nocb_setup(value.data()), 1) << c.value;
		EXPECT_EQ(mask_cpus(&rcu_nocb_cpus), c.cpus) << c.value;
		EXPECT_EQ(log.count("rcu: rcu_nocbs= bad CPU range, all CPUs set"), c.warns ? 1 : 0) << c.value;
	}
}

TEST(RcuNocbBoot, AnnouncesTheMaskDropsMissingCpusAndOffloadsTheLists)
{
	const struct {
		const char *option;
		bool poll;
		std::vector<std::string> lines;
		std::vector<int> offloaded;
	} cases[] = {
		{nullptr, false, {"rcu: \tOffload RCU callbacks from CPUs: (none)."}, {}},
		{"1-3", false, {"rcu: \tOffload RCU callbacks from CPUs: 1-3."}, {1, 2, 3}},
		{"0,2-3", true,
		 {"rcu: \tOffload RCU callbacks from CPUs: 0,2-3.", "rcu: \tPoll for callbacks from no-CBs CPUs."},
		 {0, 2, 3}},
		{"3-5",
		 false,
		 {"rcu: \tNote: kernel parameter 'rcu_nocbs=', 'nohz_full', or 'isolcpus=' contains nonexistent CPUs.",
		  "rcu: \tOffload RCU callbacks from CPUs: 3."},
		 {3}},
		{"4-7",
		 false,
		 {"rcu: \tNote: kernel parameter 'rcu_nocbs=', 'nohz_full', or 'isolcpus=' contains nonexistent CPUs.",
		  "rcu: \tOffload RCU callbacks from CPUs: (none)."},
		 {}},
	};
	for (auto &c : cases) {
		nocb_boot boot(4);
		if (c.option) {
			std::string value = c.option;
			rcu_nocb_setup(value.data());
		}
		if (c.poll)
			parse_rcu_nocb_poll(nullptr);
		rcu_log log;
		rcu_init_nohz();
		EXPECT_EQ(log.starting("rcu: \t"), c.lines) << (c.option ? c.option : "(no option)");
		std::vector<int> offloaded;
		for (int cpu = 0; cpu < 8; cpu++)
			if (per_cpu_ptr(&rcu_data, cpu)->cblist.offloaded)
				offloaded.push_back(cpu);
		EXPECT_EQ(offloaded, c.offloaded) << (c.option ? c.option : "(no option)");
	}
}

struct grouping_case {
	unsigned int ncpus;
	const char *mask;
	int stride_param;
	int stride;
	std::vector<std::string> dump;
};

// The leader of each offloaded CPU and the chain of each group, as the dump prints them.
const grouping_case grouping_cases[] = {
	// About the square root of the CPUs per group: 8 CPUs give groups of 4.
	{8, "0-7", -1, 4,
	 {"rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 0: 1 2 3",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 4: 5 6 7"}},
	{8, "1-3", -1, 4, {"rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 1: 2 3"}},
	// 4 CPUs give groups of 2: CPU 1 alone below the boundary at 2.
	{4, "1-3", -1, 2,
	 {"rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 1: (self only)",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 2: 3"}},
	// A stride below 1 is computed like -1 (it would divide by zero); 1 is kept.
	{4, "1-3", 0, 2,
	 {"rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 1: (self only)",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 2: 3"}},
	{4, "1-3", -7, 2,
	 {"rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 1: (self only)",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 2: 3"}},
	{4, "1-3", 1, 1,
	 {"rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 1: (self only)",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 2: (self only)",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 3: (self only)"}},
	// A boundary is the next multiple of the stride after the leader, whatever is offloaded.
	{8, "2,3,5,6", 3, 3,
	 {"rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 2: (self only)",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 3: 5",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 6: (self only)"}},
	{1, "0", -1, 1, {"rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 0: (self only)"}},
	{32, "all", -1, 6,
	 {"rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 0: 1 2 3 4 5",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 6: 7 8 9 10 11",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 12: 13 14 15 16 17",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 18: 19 20 21 22 23",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 24: 25 26 27 28 29",
	  "rcu: rcu_organize_nocb_kthreads: No-CB GP kthread CPU 30: 31"}},
};

class RcuNocbGrouping : public ::testing::TestWithParam<grouping_case> {};

TEST_P(RcuNocbGrouping, LeadersAndChainsFollowTheStride)
{
	const grouping_case &c = GetParam();
	nocb_boot boot(c.ncpus, c.stride_param);
	std::string mask = c.mask;
	rcu_nocb_setup(mask.data());
	dump_tree = true;
	rcu_log log;
	rcu_organize_nocb_kthreads();
	EXPECT_EQ(rcu_nocb_gp_stride, c.stride);
	EXPECT_EQ(log.starting("rcu: rcu_organize"), c.dump);

	// The links say the same as the dump: each leader leads itself, each member points at
	// its leader and follows the one before it in the leader's chain.
	std::string walked;
	int cpu;
	for_each_cpu(cpu, &rcu_nocb_cpus) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		if (rdp->nocb_gp_rdp != rdp)
			continue;
		walked += "[" + std::to_string(cpu);
		for (struct rcu_cpu_data *m = rdp->nocb_next_cb_rdp; m; m = m->nocb_next_cb_rdp) {
			EXPECT_EQ(m->nocb_gp_rdp, rdp) << m->cpu;
			walked += " " + std::to_string(m->cpu);
		}
		walked += "]";
	}
	std::string printed;
	for (const std::string &line : c.dump) {
		std::string rest = line.substr(line.find("CPU ") + 4);
		rest.erase(rest.find(':'), 1);
		if (rest.size() > 12 && rest.compare(rest.size() - 12, 12, " (self only)") == 0)
			rest.erase(rest.size() - 12);
		printed += "[" + rest + "]";
	}
	EXPECT_EQ(walked, printed);
}

INSTANTIATE_TEST_SUITE_P(Cases, RcuNocbGrouping, ::testing::ValuesIn(grouping_cases));

} // namespace
