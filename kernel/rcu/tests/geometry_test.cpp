// The shape of RCU's node tree for the CPUs a machine has and the leaf fan-out a boot asks
// for: levels, which CPUs each node covers and its place under its parent, as the tree
// dump prints them, and the scan delays computed on the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcu_log.h"
#include "../tree.h"

#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/moduleparam.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>

namespace {

// Puts back what a boot starts with, then computes and lays out the tree for ncpus.
struct geometry_boot {
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask;
	geometry_boot(unsigned int ncpus, int fanout_leaf, bool exact = false, unsigned long first = ULONG_MAX,
		      unsigned long next = ULONG_MAX, unsigned long sched_qs = ULONG_MAX)
	{
		rcu_geometry_nr_cpus = 0;
		rcu_num_lvls = RCU_NUM_LVLS;
		num_rcu_lvl[0] = 1;
		num_rcu_lvl[1] = 2;
		rcu_num_nodes = 3;
		rcu_fanout_leaf = fanout_leaf;
		rcu_fanout_exact = exact;
		jiffies_till_first_fqs = first;
		jiffies_till_next_fqs = next;
		jiffies_till_sched_qs = sched_qs;
		nr_cpu_ids = ncpus;
		for (unsigned int cpu = 0; cpu < ncpus; cpu++)
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
		rcu_compute_geometry();
		rcu_init_one();
		rcu_dump_rcu_node_tree();
	}
	~geometry_boot()
	{
		nr_cpu_ids = saved_nr_cpu_ids;
		__cpu_possible_mask = saved_possible;
		rcu_fanout_exact = false;
	}
};

struct geometry_case {
	unsigned int ncpus;
	int fanout_leaf;
	bool exact;
	bool adjusts; // prints the adjustment line
	bool warns;   // refuses the fan-out and keeps the static shape
	int fanout_after;
	std::vector<std::string> dump;
};

const geometry_case geometry_cases[] = {
	{4, 16, false, true, false, 16, {"rcu:  0:3 ^0  "}},
	{32, 16, false, false, false, 16, {"rcu:  0:31 ^0  ", "rcu:  0:15 ^0  16:31 ^1  "}},
	{4, 2, false, true, false, 2, {"rcu:  0:3 ^0  ", "rcu:  0:1 ^0  2:3 ^1  "}},
	// A single node covers as many CPUs as a leaf holds, one more needs a second level.
	{16, 16, false, true, false, 16, {"rcu:  0:15 ^0  "}},
	{17, 16, false, true, false, 16, {"rcu:  0:16 ^0  ", "rcu:  0:8 ^0  9:16 ^1  "}},
	// Fan-outs 2 and 64 are the extremes a leaf may have; 1 and 65 keep the static shape.
	{32, 64, false, true, false, 64, {"rcu:  0:31 ^0  "}},
	{4, 1, false, true, true, 16, {"rcu:  0:3 ^0  ", "rcu:  0:1 ^0  2:3 ^1  "}},
	{32, 65, false, true, true, 16, {"rcu:  0:31 ^0  ", "rcu:  0:15 ^0  16:31 ^1  "}},
	{32, 1, false, true, true, 16, {"rcu:  0:31 ^0  ", "rcu:  0:15 ^0  16:31 ^1  "}},
	// The smallest leaves on the biggest machine: sixteen of them under the root.
	{32, 2, false, true, false, 2,
	 {"rcu:  0:31 ^0  ", "rcu:  0:1 ^0  2:3 ^1  4:5 ^2  6:7 ^3  8:9 ^4  10:11 ^5  12:13 ^6  14:15 ^7  "
			     "16:17 ^8  18:19 ^9  20:21 ^10  22:23 ^11  24:25 ^12  26:27 ^13  28:29 ^14  30:31 ^15  "}},
	// Balanced leaves share the CPUs out; exact ones fill each leaf to the fan-out.
	{5, 4, false, true, false, 4, {"rcu:  0:4 ^0  ", "rcu:  0:2 ^0  3:4 ^1  "}},
	{5, 4, true, true, false, 4, {"rcu:  0:4 ^0  ", "rcu:  0:3 ^0  4:4 ^1  "}},
};

TEST(RcuGeometry, LevelsAndNodeRangesFollowCpusAndLeafFanout)
{
	for (const geometry_case &c : geometry_cases) {
		SCOPED_TRACE(testing::Message() << c.ncpus << " CPUs, leaf fan-out " << c.fanout_leaf
						<< (c.exact ? " exact" : ""));
		int warnings = atomic_read(&warn_count);
		rcu_log log;
		geometry_boot boot(c.ncpus, c.fanout_leaf, c.exact);
		std::string adjust = "rcu: Adjusting geometry for rcu_fanout_leaf=" + std::to_string(c.fanout_leaf) +
				     ", nr_cpu_ids=" + std::to_string(c.ncpus);
		EXPECT_EQ(log.count(adjust), c.adjusts ? 1 : 0);
		EXPECT_EQ(log.starting("rcu: Adjusting").size(), c.adjusts ? 1u : 0u);
		EXPECT_EQ(atomic_read(&warn_count) - warnings, c.warns ? 1 : 0);
		EXPECT_EQ(rcu_fanout_leaf, c.fanout_after);
		EXPECT_TRUE(log.has("rcu: rcu_node tree layout dump"));
		EXPECT_EQ(log.starting("rcu:  "), c.dump);
		EXPECT_EQ(rcu_num_lvls, (int)c.dump.size());
	}
}

TEST(RcuGeometry, EveryCpuHangsOnTheLeafThatCoversIt)
{
	geometry_boot boot(5, 2);
	ASSERT_EQ(rcu_num_nodes, 4);
	const struct {
		int cpu, leaf;
		unsigned long grpmask;
	} want[] = {{0, 1, 1}, {1, 1, 2}, {2, 2, 1}, {3, 2, 2}, {4, 3, 1}};
	for (auto &w : want) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, w.cpu);
		EXPECT_EQ(rdp->mynode, &rcu_state.node[w.leaf]) << w.cpu;
		EXPECT_EQ(rdp->grpmask, w.grpmask) << w.cpu;
		EXPECT_EQ(rdp->cpu, w.cpu);
	}
	for (int n = 1; n < 4; n++) {
		EXPECT_EQ(rcu_state.node[n].parent, &rcu_state.node[0]);
		EXPECT_EQ(rcu_state.node[n].parent_bit, 1UL << (n - 1));
		EXPECT_EQ(rcu_state.node[n].level, 1);
	}
	EXPECT_EQ(rcu_state.node[0].parent, nullptr);
	EXPECT_EQ(rcu_first_leaf_node(), &rcu_state.node[1]);
}

TEST(RcuGeometry, SchedulerEnlistmentDelay)
{
	const struct {
		unsigned long first, next, sched_qs;
		unsigned long first_after, next_after, to_sched_qs;
		bool printed;
	} cases[] = {
		// One jiffy per scan, and a tenth of a second as the floor.
		{ULONG_MAX, ULONG_MAX, ULONG_MAX, 1, 1, 25, true},
		{10, 10, ULONG_MAX, 10, 10, 30, true},
		{7, 9, ULONG_MAX, 7, 9, 25, true},
		{7, 10, ULONG_MAX, 7, 10, 27, true},
		{ULONG_MAX, ULONG_MAX, 3, 1, 1, 3, false},
	};
	for (auto &c : cases) {
		rcu_log log;
		geometry_boot boot(4, 16, false, c.first, c.next, c.sched_qs);
		EXPECT_EQ(jiffies_till_first_fqs, c.first_after);
		EXPECT_EQ(jiffies_till_next_fqs, c.next_after);
		EXPECT_EQ(jiffies_to_sched_qs, c.to_sched_qs);
		std::string line = "rcu: RCU calculated value of scheduler-enlistment delay is " +
				   std::to_string(c.to_sched_qs) + " jiffies.";
		EXPECT_EQ(log.count(line), c.printed ? 1 : 0);
		EXPECT_EQ(log.starting("rcu: RCU calculated").size(), c.printed ? 1u : 0u);
	}
}

TEST(RcuGeometry, ComputedOnceAndASecondCallWarnsOnlyWhenTheCpusChanged)
{
	geometry_boot boot(4, 2);
	int warnings = atomic_read(&warn_count);
	rcu_fanout_leaf = 16;
	rcu_compute_geometry();
	EXPECT_EQ(rcu_num_nodes, 3);
	EXPECT_EQ(atomic_read(&warn_count), warnings);
	nr_cpu_ids = 8;
	rcu_compute_geometry();
	EXPECT_EQ(rcu_num_nodes, 3);
	EXPECT_EQ(atomic_read(&warn_count), warnings + 1);
}

} // namespace

namespace {

// Writes "name=value" through the kernel's parameter table, as a boot line or sysfs would.
int write_param(const char *assignment)
{
	char line[96];
	snprintf(line, sizeof(line), "%s", assignment);
	char *err = parse_args("test", line, __start___param, (unsigned)(__stop___param - __start___param), -1, -1,
			       nullptr, nullptr);
	return IS_ERR(err) ? (int)PTR_ERR(err) : 0;
}

TEST(RcuGeometry, ScanDelaysWrittenAtRunTimeAreClampedAndRecomputeTheEnlistmentDelay)
{
	geometry_boot boot(4, 16);
	const struct {
		const char *write;
		int ret;
		unsigned long first, next, to_sched_qs;
	} cases[] = {
		{"rcutree.jiffies_till_first_fqs=250", 0, 250, 1, 252},
		{"rcutree.jiffies_till_first_fqs=251", 0, 250, 1, 252},
		{"rcutree.jiffies_till_first_fqs=0x10", 0, 16, 1, 25},
		{"rcutree.jiffies_till_first_fqs=0", 0, 0, 1, 25},
		{"rcutree.jiffies_till_next_fqs=0", 0, 0, 1, 25},
		{"rcutree.jiffies_till_next_fqs=1", 0, 0, 1, 25},
		{"rcutree.jiffies_till_next_fqs=13", 0, 0, 13, 26},
		{"rcutree.jiffies_till_next_fqs=251", 0, 0, 250, 500},
		{"rcutree.jiffies_till_next_fqs=ten", -EINVAL, 0, 250, 500},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.write);
		rcu_log log;
		EXPECT_EQ(write_param(c.write), c.ret);
		EXPECT_EQ(jiffies_till_first_fqs, c.first);
		EXPECT_EQ(jiffies_till_next_fqs, c.next);
		EXPECT_EQ(jiffies_to_sched_qs, c.to_sched_qs);
		EXPECT_EQ(log.starting("rcu: RCU calculated value of scheduler-enlistment delay is ").size(),
			  c.ret ? 0u : 1u);
	}
}

} // namespace
