// Scheduling domains built for chosen topologies of the host's eight simulated CPUs: the
// levels kept and removed, their groups and capacities as the debug dump prints them, the
// flags each level gets, the relax level, the shortcut pointers and a broken topology.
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
#include "topology_fixture.h"


namespace {

using namespace topology_fixture;

// The initialiser's comma expression sets the machine size before it yields true, so the
// assignment runs during static initialisation, ahead of the test bodies. The constant itself is
// only a carrier for that side effect.
const bool eight_cpus = (sleepers::machine_cpus = 8, true);

// The lines the dump printed for one CPU.
std::string dump_of(const std::string &out, int cpu)
{
	// The word after the number keeps CPU1 from matching a longer number or another kind of line
	// about the same CPU.
	std::string head = "CPU" + std::to_string(cpu) + " attaching";
	// Searching from the back picks the newest block when the text holds more than one for this
	// CPU.
	size_t at = out.rfind(head);
	if (at == std::string::npos)
		return "";
	// The block ends where the next line starting with CPU begins. Adding one to the end keeps the
	// block's own final newline; without a following block, the rest of the text is returned.
	size_t end = out.find("\nCPU", at + 1);
	return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

TEST(Domains, OnePackageIsOneLevelWithAGroupPerCpu)
{
	set_topology({{0, 1, 2, 3, 4, 5, 6, 7}}, {});
	std::string out = rebuild();
	EXPECT_EQ(dump_of(out, 0), "CPU0 attaching sched-domain(s):\n"
				   " domain-0: span=0-7 level=MC\n"
				   "  groups: 0:{ span=0 }, 1:{ span=1 }, 2:{ span=2 }, 3:{ span=3 }, 4:{ span=4 }, "
				   "5:{ span=5 }, 6:{ span=6 }, 7:{ span=7 }\n");
	// Each CPU's ring starts at its own group.
	std::string cpu1 = "CPU1 attaching sched-domain(s):\n"
			   " domain-0: span=0-7 level=MC\n"
			   "  groups: 1:{ span=1 }, 2:{ span=2 },";
	EXPECT_EQ(dump_of(out, 1).compare(0, cpu1.size(), cpu1), 0) << dump_of(out, 1);
	EXPECT_EQ(out.find("DIE"), std::string::npos) << out;
	struct sched_domain *mc = domain(3, 0);
	ASSERT_NE(mc, nullptr);
	EXPECT_EQ(mc->parent, nullptr);
	EXPECT_EQ(mc->flags, 0x102f | SD_SHARE_PKG_RESOURCES);
	EXPECT_EQ(mc->imbalance_pct, 117U);
	EXPECT_EQ(mc->cache_nice_tries, 1U);
	EXPECT_EQ(mc->min_interval, 8UL);
	EXPECT_EQ(mc->max_interval, 16UL);
	EXPECT_EQ(mc->shared->nr_busy_cpus, 8);
	// The cache id is the lowest CPU of the span sharing the cache, so CPU 5 has 0 here, while CPU
	// 6 gets 4 once the package is split into two clusters.
	EXPECT_EQ(per_cpu(llc_id, 5), 0);
	EXPECT_EQ(per_cpu(llc_size, 5), 8);
	EXPECT_TRUE(cpus_share_cache(2, 7));
	EXPECT_EQ(per_cpu(asym_capacity_domain, 5), nullptr);
}

TEST(Domains, TwoClustersGetADieLevelOverTheirGroups)
{
	set_topology({{0, 1, 2, 3}, {4, 5, 6, 7}}, {});
	std::string out = rebuild();
	// The ring wraps within the span, so CPU 5 lists 5, 6, 7, 4. One level up it starts with the
	// group that holds CPU 5, and each group sums four CPUs of 1024 to 4096.
	EXPECT_EQ(dump_of(out, 5), "CPU5 attaching sched-domain(s):\n"
				   " domain-0: span=4-7 level=MC\n"
				   "  groups: 5:{ span=5 }, 6:{ span=6 }, 7:{ span=7 }, 4:{ span=4 }\n"
				   "  domain-1: span=0-7 level=DIE\n"
				   "   groups: 4:{ span=4-7 cap=4096 }, 0:{ span=0-3 cap=4096 }\n");
	struct sched_domain *mc = domain(0, 0), *die = domain(0, 1);
	ASSERT_NE(die, nullptr);
	EXPECT_EQ(die->flags, 0x102f);
	EXPECT_EQ(die->imbalance_pct, 125U);
	EXPECT_TRUE(mc->flags & SD_PREFER_SIBLING);
	EXPECT_EQ(per_cpu(llc_id, 2), 0);
	EXPECT_EQ(per_cpu(llc_id, 6), 4);
	EXPECT_FALSE(cpus_share_cache(3, 4));
	EXPECT_TRUE(cpus_share_cache(4, 7));
	EXPECT_EQ(static_key_count(&sched_asym_cpucapacity.key), 0);
}

TEST(Domains, SmallerClusterMakesTheDieLevelAsymmetric)
{
	set_topology({{0, 1, 2, 3}, {4, 5, 6, 7}}, {512, 512, 512, 512, 1024, 1024, 1024, 1024});
	std::string out = rebuild();
	// A group's capacity is printed only when it differs from 1024, which is why single CPUs show
	// it here and not with equal capacities. The small cluster sums to 4 * 512 = 2048.
	EXPECT_EQ(dump_of(out, 0), "CPU0 attaching sched-domain(s):\n"
				   " domain-0: span=0-3 level=MC\n"
				   "  groups: 0:{ span=0 cap=512 }, 1:{ span=1 cap=512 }, 2:{ span=2 cap=512 }, "
				   "3:{ span=3 cap=512 }\n"
				   "  domain-1: span=0-7 level=DIE\n"
				   "   groups: 0:{ span=0-3 cap=2048 }, 4:{ span=4-7 cap=4096 }\n");
	struct sched_domain *mc = domain(1, 0), *die = domain(1, 1);
	ASSERT_NE(die, nullptr);
	EXPECT_TRUE(die->flags & SD_ASYM_CPUCAPACITY);
	// Spreading tasks evenly between sibling groups would ignore their unequal capacities, so the
	// level below an asymmetric one loses this flag.
	EXPECT_FALSE(mc->flags & SD_PREFER_SIBLING);
	// CPU 6's own cluster holds only CPUs of 1024, so the difference first appears at level 1, and
	// the shortcut pointer must lead there.
	EXPECT_FALSE(domain(6, 0)->flags & SD_ASYM_CPUCAPACITY);
	EXPECT_EQ(per_cpu(asym_capacity_domain, 6), domain(6, 1));
	EXPECT_EQ(static_key_count(&sched_asym_cpucapacity.key), 1);
	struct root_domain *rd = cpu_rq(0)->rd;
	EXPECT_EQ(rd, cpu_rq(7)->rd);
	EXPECT_NE(rd, &default_root_domain);
	// Each field names the first CPU with that capacity: 4 for 1024 and 0 for 512. With only two
	// distinct capacities there is no middle one, hence -1.
	EXPECT_EQ(rd->max_cap_orig_cpu, 4);
	EXPECT_EQ(rd->min_cap_orig_cpu, 0);
	EXPECT_EQ(rd->mid_cap_orig_cpu, -1);
	EXPECT_EQ(rd->max_cpu_capacity.value, 1024UL);
	EXPECT_EQ(capacity_orig_of(2), 512UL);
	EXPECT_EQ(capacity_orig_of(5), 1024UL);
	// Back to one capacity: the switch goes off with the asymmetric domains.
	set_topology({{0, 1, 2, 3}, {4, 5, 6, 7}}, {});
	rebuild();
	EXPECT_EQ(static_key_count(&sched_asym_cpucapacity.key), 0);
	EXPECT_EQ(per_cpu(asym_capacity_domain, 6), nullptr);
}

TEST(Domains, RelaxLevelMovesWakeAndNewIdleBalancing)
{
	set_topology({{0, 1, 2, 3}, {4, 5, 6, 7}}, {});
	// Levels up to the requested number get both flags and higher ones lose both. With 0, MC
	// (level 0) has both and DIE (level 1) neither; -1 makes no request and leaves the flags as
	// built.
	struct {
		int level;
		int mc_flags, die_flags;
	} cases[] = {
		// Default: new-idle balancing everywhere, no wake balancing.
		{ -1, SD_BALANCE_NEWIDLE, SD_BALANCE_NEWIDLE },
		{ 0, SD_BALANCE_NEWIDLE | SD_BALANCE_WAKE, 0 },
		{ 1, SD_BALANCE_NEWIDLE | SD_BALANCE_WAKE, SD_BALANCE_NEWIDLE | SD_BALANCE_WAKE },
	};
	for (auto &c : cases) {
		struct sched_domain_attr attr = { c.level };
		rebuild(&attr);
		int mask = SD_BALANCE_NEWIDLE | SD_BALANCE_WAKE;
		EXPECT_EQ(domain(2, 0)->flags & mask, c.mc_flags) << "level " << c.level;
		EXPECT_EQ(domain(2, 1)->flags & mask, c.die_flags) << "level " << c.level;
	}
	// Without attributes the default level applies again, so the last case's request does not stay
	// in the attached domains.
	rebuild();
}

TEST(Domains, RelaxLevelOption)
{
	char zero[] = "0", bad[] = "x";
	testing::internal::CaptureStderr();
	// For a boot option handler, 1 means the option was consumed, not that its value was valid.
	// Bad text shows only in the message and in the unchanged default.
	EXPECT_EQ(setup_relax_domain_level(bad), 1);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to set relax_domain_level"), std::string::npos);
	EXPECT_EQ(default_relax_domain_level, -1);
	EXPECT_EQ(setup_relax_domain_level(zero), 1);
	EXPECT_EQ(default_relax_domain_level, 0);
	set_topology({{0, 1, 2, 3}, {4, 5, 6, 7}}, {});
	rebuild();
	EXPECT_TRUE(domain(0, 0)->flags & SD_BALANCE_WAKE);
	EXPECT_FALSE(domain(0, 1)->flags & SD_BALANCE_NEWIDLE);
	// The default is a global that outlives the test, so it is reset first and the domains are
	// then rebuilt from it.
	default_relax_domain_level = -1;
	rebuild();
}

// A level that is not a superset of the one below is a broken description: the upper span
// is widened to cover the lower one.
const struct cpumask *pairs(int cpu)
{
	// The caller gets a pointer, so the mask must outlive the call. A slot per CPU keeps one CPU's
	// answer from overwriting another's.
	static struct cpumask m[8];
	// Clearing and setting the lowest bit gives both members of the pair: CPU 5 yields 4 and 5.
	m[cpu] = mask_of({cpu & ~1, cpu | 1});
	return &m[cpu];
}
const struct cpumask *quads(int cpu)
{
	static struct cpumask m[8];
	m[cpu] = cpu < 4 ? mask_of({0, 1, 2, 3}) : mask_of({4, 5, 6, 7});
	return &m[cpu];
}
const struct cpumask *all(int) { return cpu_online_mask; }

TEST(Domains, BrokenTopologyIsReportedAndWidened)
{
	// Levels run from the bottom up and end at the entry with a null mask function. For CPU 0 the
	// lowest level spans 0-3 but the one above only 0-1, which breaks the nesting rule.
	struct sched_domain_topology_level broken[] = {
		{ quads, nullptr, 0, 0, nullptr, "MC" },
		{ pairs, nullptr, 0, 0, nullptr, "PAIR" },
		{ all, nullptr, 0, 0, nullptr, "DIE" },
		{ nullptr, nullptr, 0, 0, nullptr, nullptr },
	};
	struct sched_domain_topology_level *saved = sched_domain_topology;
	sched_domain_topology = broken;
	std::string out = rebuild();
	// The table lives on this function's stack, so the global pointer must be put back before the
	// test returns.
	sched_domain_topology = saved;
	EXPECT_NE(out.find("BUG: arch topology borken\n     the MC domain not a subset of the PAIR domain\n"),
		  std::string::npos)
		<< out;
	// The widened pair level spans the quad and adds nothing: it is removed.
	EXPECT_EQ(dump_of(out, 0).find("PAIR"), std::string::npos) << out;
	EXPECT_NE(dump_of(out, 0).find("level=DIE"), std::string::npos) << out;
	// Restoring the pointer does not touch domains already attached; this rebuild replaces those
	// made from the broken table.
	set_topology({{0, 1, 2, 3, 4, 5, 6, 7}}, {});
	rebuild();
}

TEST(Domains, IdenticalPartitionKeepsDomains)
{
	set_topology({{0, 1, 2, 3}, {4, 5, 6, 7}}, {});
	rebuild();
	struct sched_domain *before = cpu_rq(3)->sd;
	struct root_domain *rd = cpu_rq(3)->rd;
	// A null mask list asks for the single default partition, which matches the current one.
	// Comparing pointers rather than contents shows that the domains were kept, since a fresh
	// build could have equal contents.
	run_in_task([] { partition_sched_domains(1, nullptr, nullptr); });
	EXPECT_EQ(cpu_rq(3)->sd, before);
	EXPECT_EQ(cpu_rq(3)->rd, rd);
}

} // namespace
