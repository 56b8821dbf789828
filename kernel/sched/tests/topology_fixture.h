// Host tests of scheduling domains on chosen topologies of the simulated CPUs: the clusters
// and capacities to build, a rebuild of the default partition that answers the debug dump,
// and a CPU's domain by level.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"
#include "../../locking/tests/sleepers.h"

#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/topology.h>
#include "../sched.h"
#include "sched_test_helpers.h"

namespace topology_fixture {

inline void run_in_task(std::function<void()> fn)
{
	sim_task t;
	t.start(0, std::move(fn));
	ASSERT_TRUE(t.finish());
}

// Clusters by their CPUs, and each CPU's capacity.
inline void set_topology(const std::vector<std::vector<int>> &clusters, const std::vector<unsigned long> &caps)
{
	int package = 0;
	for (const auto &cl : clusters) {
		struct cpumask m;
		cpumask_clear(&m);
		for (int c : cl)
			cpumask_set_cpu((unsigned)c, &m);
		for (int c : cl) {
			cpu_topology[c].package_id = package;
			cpu_topology[c].core_id = c;
			cpu_topology[c].llc_id = -1;
			cpu_topology[c].core_sibling = m;
		}
		package++;
	}
	for (int c = 0; c < 8; c++)
		topology_set_cpu_scale((unsigned)c, caps.empty() ? 1024 : caps[c]);
}

// What fn printed with the scheduler's debug output on (run in the caller's task).
inline std::string sched_debug_output(const std::function<void()> &fn)
{
	int saved = console_loglevel;
	console_loglevel = 8;
	sched_debug_enabled = 1;
	testing::internal::CaptureStderr();
	fn();
	std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	sched_debug_enabled = 0;
	console_loglevel = saved;
	return out;
}

// Builds the default partition anew (a one-CPU partition first, so that nothing is kept)
// and answers what the debug dump printed.
inline std::string rebuild(struct sched_domain_attr *attr = nullptr)
{
	std::string out;
	run_in_task([&] {
		struct cpumask *one = alloc_sched_domains(1);
		one[0] = mask_of({0});
		partition_sched_domains(1, one, nullptr);
		out = sched_debug_output([&] {
			if (attr) {
				struct cpumask *all = alloc_sched_domains(1);
				cpumask_copy(&all[0], cpu_active_mask);
				auto *a = static_cast<struct sched_domain_attr *>(
					kmalloc(sizeof(struct sched_domain_attr), GFP_KERNEL));
				*a = *attr;
				partition_sched_domains(1, all, a);
			} else {
				partition_sched_domains(1, nullptr, nullptr);
			}
		});
	});
	return out;
}

inline struct sched_domain *domain(int cpu, int level)
{
	struct sched_domain *sd = cpu_rq(cpu)->sd;
	while (sd && level--)
		sd = sd->parent;
	return sd;
}

} // namespace topology_fixture
