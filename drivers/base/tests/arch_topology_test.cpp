// CPU topology and capacities from dtc-made trees with a cpu-map each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../of/tests/of_fixture.h"
#include <ombri/cpu_logical_map.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/topology.h>

namespace {

std::string mask_str(const struct cpumask *m)
{
	std::string s;
	for (unsigned c = 0; c < 4; c++)
		s += cpumask_test_cpu(c, m) ? '1' : '0';
	return s;
}

class Topology : public ::testing::Test {
protected:
	unsigned int saved_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask, saved_online = __cpu_online_mask;
	std::vector<char> blob_;

	void TearDown() override
	{
		reset_cpu_topology();
		for (auto &id : __cpu_logical_map)
			id = CPU_HWID_INVALID;
		nr_cpu_ids = saved_ids;
		__cpu_possible_mask = saved_possible;
		__cpu_online_mask = saved_online;
		of_test::reset_of_state();
	}

	// Boots the named tree with CPUs 0-3 possible, then brings each online as the CPUs
	// come up at boot; returns the log.
	std::string boot(const char *name)
	{
		of_test::reset_of_state();
		blob_ = of_test::load_dtb(name);
		EXPECT_FALSE(blob_.empty());
		if (blob_.empty())
			return "";
		EXPECT_TRUE(early_init_dt_verify(blob_.data()));
		of_test::give_test_ram();
		unflatten_device_tree();
		for (auto &id : __cpu_logical_map)
			id = CPU_HWID_INVALID;
		const u64 ids[] = {0x0, 0x1, 0x100, 0x101};
		cpumask_clear(&__cpu_possible_mask);
		cpumask_clear(&__cpu_online_mask);
		for (unsigned c = 0; c < 4; c++) {
			__cpu_logical_map[c] = ids[c];
			cpumask_set_cpu(c, &__cpu_possible_mask);
		}
		nr_cpu_ids = 4;
		of_test::log_capture cap;
		init_cpu_topology();
		for (unsigned c = 0; c < 4; c++) {
			cpumask_set_cpu(c, &__cpu_online_mask);
			store_cpu_topology(c);
		}
		return cap.text();
	}
	std::vector<int> field(int cpu_topology::*f)
	{
		std::vector<int> v;
		for (unsigned c = 0; c < 4; c++)
			v.push_back(cpu_topology[c].*f);
		return v;
	}
	std::vector<unsigned long> scales()
	{
		std::vector<unsigned long> v;
		for (unsigned c = 0; c < 4; c++)
			v.push_back(topology_get_cpu_scale((int)c));
		return v;
	}
};

using V = std::vector<int>;
using S = std::vector<unsigned long>;

// Trees whose topology is taken, and trees whose errors discard it (each CPU then its own
// core in package 0).
TEST_F(Topology, CpuMapsAndTheirFaults)
{
	const V own_core = {0, 1, 2, 3}, none = {-1, -1, -1, -1}, one_package = {0, 0, 0, 0};
	struct {
		const char *tree;
		const char *log; // a line the log must hold
		V package, core, thread;
		const char *siblings0, *core_siblings2;
		S scale;
	} cases[] = {
		// No cluster directly under the map: the map is one empty leaf; no capacity is read.
		{"topology-qemu", "/cpus/cpu-map: empty cluster\n", one_package, own_core, none, "1000", "1111",
		 {1024, 1024, 1024, 1024}},
		{"topology-biglittle", "CPU node for /cpus/cpu@900 exist but the possible cpu range is :0-3\n", {0, 0, 1, 1},
		 {0, 0, 0, 1}, {0, 1, -1, -1}, "1100", "0011", {1024, 1024, 409, 409}},
		{"topology-core-on-top", "/cpus/cpu-map/core0: cpu-map children should be clusters\n", one_package, own_core,
		 none, "1000", "1111", {1024, 1024, 1024, 1024}},
		{"topology-gap", nullptr, one_package, own_core, none, "1000", "1111", {}},
		{"topology-thread-and-cpu", "/cpus/cpu-map/cluster0/core0: Core has both threads and CPU\n", one_package,
		 own_core, none, "1000", "1111", {}},
		{"topology-partial-capacity", "cpu_capacity: missing /cpus/cpu@101 raw capacity\n"
					      "cpu_capacity: partial information: fallback to 1024 for all CPUs\n",
		 {0, 0, 1, 1}, {0, 1, 0, 1}, none, "1000", "0011", {1024, 1024, 1024, 1024}},
		// 2^32 / 1024 and more: the normalisation must not wrap.
		{"topology-fast", nullptr, one_package, own_core, none, "1000", "1111", {1024, 1024, 512, 1022}},
	};
	for (auto &c : cases) {
		std::string log = boot(c.tree);
		if (c.log)
			EXPECT_NE(log.find(c.log), std::string::npos) << c.tree << "\n" << log;
		EXPECT_EQ(field(&cpu_topology::package_id), c.package) << c.tree;
		EXPECT_EQ(field(&cpu_topology::core_id), c.core) << c.tree;
		EXPECT_EQ(field(&cpu_topology::thread_id), c.thread) << c.tree;
		EXPECT_EQ(field(&cpu_topology::llc_id), none) << c.tree;
		EXPECT_EQ(mask_str(topology_sibling_cpumask(0)), c.siblings0) << c.tree;
		EXPECT_EQ(mask_str(topology_core_cpumask(2)), c.core_siblings2) << c.tree;
		EXPECT_EQ(mask_str(cpu_coregroup_mask(2)), c.core_siblings2) << c.tree;
		if (!c.scale.empty())
			EXPECT_EQ(scales(), c.scale) << c.tree;
	}
}

// A CPU going offline leaves its siblings' masks, and its own masks hold itself again.
TEST_F(Topology, RemovedCpuLeavesItsSiblings)
{
	boot("topology-biglittle");
	remove_cpu_topology(1);
	cpumask_clear_cpu(1, &__cpu_online_mask);
	EXPECT_EQ(mask_str(topology_sibling_cpumask(0)), "1000");
	EXPECT_EQ(mask_str(topology_core_cpumask(0)), "1000");
	EXPECT_EQ(mask_str(topology_sibling_cpumask(1)), "0100");
	EXPECT_EQ(mask_str(topology_core_cpumask(1)), "0100");
	// Back online, it rejoins them.
	cpumask_set_cpu(1, &__cpu_online_mask);
	store_cpu_topology(1);
	EXPECT_EQ(mask_str(topology_sibling_cpumask(0)), "1100");
	EXPECT_EQ(mask_str(topology_core_cpumask(1)), "1100");
}

// Frequency scales: the current over the maximum frequency, times 1024; the policy's
// maximum only once a maximum is known for those CPUs.
TEST_F(Topology, FrequencyScales)
{
	boot("topology-biglittle");
	struct cpumask big = {}, little = {};
	cpumask_set_cpu(0, &big);
	cpumask_set_cpu(1, &big);
	cpumask_set_cpu(2, &little);
	arch_set_max_freq_scale(&little, 900000);
	EXPECT_EQ(topology_get_max_freq_scale(2), 1024u);
	arch_set_freq_scale(&big, 1000000, 2000000);
	EXPECT_EQ(topology_get_freq_scale(0), 512u);
	EXPECT_EQ(topology_get_freq_scale(1), 512u);
	EXPECT_EQ(topology_get_freq_scale(2), 1024u);
	// 5 GHz in Hz: far past 32 bits once scaled.
	arch_set_freq_scale(&little, 4999999999UL, 5000000000UL);
	EXPECT_EQ(topology_get_freq_scale(2), 1023u);
	arch_set_max_freq_scale(&big, 1500000);
	EXPECT_EQ(topology_get_max_freq_scale(0), 768u);
	EXPECT_EQ(topology_get_max_freq_scale(1), 768u);
	struct cpumask empty = {};
	arch_set_max_freq_scale(&empty, 1);
	arch_set_freq_scale(&big, 0, 0);
	EXPECT_EQ(topology_get_freq_scale(0), 0u);
	per_cpu(freq_scale, 0) = per_cpu(freq_scale, 1) = per_cpu(freq_scale, 2) = 1024;
	per_cpu(max_freq_scale, 0) = per_cpu(max_freq_scale, 1) = 1024;
}

} // namespace
