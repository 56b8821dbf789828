// The scheduler's debug output read through a real proc mount: "sched_debug" with one block
// per online CPU, a task's "sched" file and its reset, the "sched_domain" directory with its
// limit on the imbalance percentage, and the same dump on the console.
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "../../../fs/proc/tests/proc_fixture.h"

#include <ombri/cpumask.h>
#include <ombri/sched.h>
#include <ombri/sched/debug.h>
#include <ombri/utsname.h>
#include "../sched.h"

using proc_test::proc_mount;
using proc_test::run_in_task;
using proc_test::lines_of;

namespace {

// The lines of one block, from its title to the next empty line.
std::vector<std::string> block(const std::vector<std::string> &lines, const std::string &title)
{
	// The title itself is left out, and the last block may end with the text instead of an empty
	// line. A title that never appears gives an empty vector, just as a block without lines does,
	// so has() on the result is false in both cases.
	std::vector<std::string> out;
	bool in = false;
	for (const std::string &l : lines) {
		if (l == title)
			in = true;
		else if (in && l.empty())
			break;
		else if (in)
			out.push_back(l);
	}
	return out;
}

// Compares whole lines, so padding and column widths count: one space more or less in the output
// is a mismatch.
bool has(const std::vector<std::string> &lines, const std::string &line)
{
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Has to run before "sched_debug" is read. The flag lives as long as the process and is set before
// the call, so sched_debug_init() is tried once, even if it fails.
void debug_file_up()
{
	static bool made;
	if (!made) {
		made = true;
		EXPECT_EQ(sched_debug_init(), 0);
	}
}

TEST(SchedDebug, OneBlockPerOnlineCpuAfterTheHeader)
{
	run_in_task([] {
		debug_file_up();
		proc_mount m;
		// CPU 2 offline: no block of its own, and the numbers follow the mask.
		// CPU 3 runs nothing of its own here; a read is taken again while a passing worker
		// is queued there.
		set_cpu_online(2, false);
		std::vector<std::string> lines;
		// Bounded, so a CPU that never goes idle cannot hang the test: the last text read stays in
		// lines, and the .nr_running check further down then fails on it.
		for (int i = 0; i < 100; i++) {
			lines = lines_of(m.read("sched_debug"));
			if (has(block(lines, "cfs_rq[3]:"), "  .nr_running                    : 0"))
				break;
		}
		// Back online before the first ASSERT, which leaves the lambda when it fails; the later
		// tests count on four CPUs.
		set_cpu_online(2, true);
		// Guards the fixed indexes below, up to lines[4].
		ASSERT_GT(lines.size(), 20u);
		// The header carries the version only up to its first space; without a space, npos keeps
		// the whole string.
		std::string version = init_uts_ns.name.version;
		EXPECT_EQ(lines[0], std::string("Sched Debug Version: v0.11, ") + init_uts_ns.name.release + " " +
					    version.substr(0, version.find(' ')));
		EXPECT_EQ(lines[1].rfind("ktime                                   : ", 0), 0u) << lines[1];
		EXPECT_EQ(lines[4].rfind("jiffies                                 : ", 0), 0u) << lines[4];
		EXPECT_TRUE(has(lines, "sysctl_sched"));
		// Scaled for four CPUs: 6 ms x (1 + log2 4).
		EXPECT_TRUE(has(lines, "  .sysctl_sched_latency                    : 18.000000"));
		// The latency stays at 6 x (1 + 2) = 18 ms although the text was read with CPU 2 out of
		// the online mask: a read does not scale it afresh.
		EXPECT_TRUE(has(lines, "  .sysctl_sched_tunable_scaling            : 1 (logarithmic)"));
		std::vector<std::string> cpus;
		for (const std::string &l : lines)
			if (l.rfind("cpu#", 0) == 0)
				cpus.push_back(l);
		EXPECT_EQ(cpus, (std::vector<std::string>{ "cpu#0", "cpu#1", "cpu#3" }));
		EXPECT_TRUE(has(lines, "rt_rq[3]:"));
		EXPECT_TRUE(has(lines, "dl_rq[3]:"));
		EXPECT_FALSE(has(lines, "cfs_rq[2]:"));
		// CPU 3's empty tree reads -1 ns at both ends.
		std::vector<std::string> idle = block(lines, "cfs_rq[3]:");
		// Printed in milliseconds with six decimals, 1 ns is 0.000001; the minus sign does not
		// show in the text.
		EXPECT_TRUE(has(idle, "  .MIN_vruntime                  : 0.000001")) << testing::PrintToString(idle);
		EXPECT_TRUE(has(idle, "  .max_vruntime                  : 0.000001"));
		// Both ends are equal, so their difference is -1 - (-1) = 0.
		EXPECT_TRUE(has(idle, "  .spread                        : 0.000000"));
		EXPECT_TRUE(has(idle, "  .nr_running                    : 0"));
		EXPECT_TRUE(has(lines, " S           task   PID         tree-key  switches  prio     wait-time             sum-exec        sum-sleep"));
		EXPECT_TRUE(has(lines, std::string(107, '-')));
		// The reader runs on CPU 1, shown as its queue's current task.
		char self[32];
		// Only the start of the line is compared, since the figures after the PID vary. With a
		// 15-character name and a PID of up to five digits it takes 24 characters and the
		// terminator, within the 32.
		snprintf(self, sizeof(self), ">R%15s %5d ", current->comm, current->pid);
		bool found = false;
		for (const std::string &l : lines)
			found |= l.rfind(self, 0) == 0;
		EXPECT_TRUE(found) << self;
	});
}

TEST(SchedDebug, ATaskFileShowsItsFiguresAndAWriteClearsItsStatistics)
{
	static_branch_enable(&sched_schedstats);
	run_in_task([] {
		proc_mount m;
		// A value other than 0, so that the clearing below has something to show.
		current->se.statistics.nr_wakeups = 7;
		std::vector<std::string> lines = lines_of(m.read("self/sched"));
		ASSERT_GT(lines.size(), 40u);
		EXPECT_EQ(lines[0], std::string(current->comm) + " (" + std::to_string(current->pid) + ", #threads: 1)");
		EXPECT_EQ(lines[1], std::string(67, '-'));
		EXPECT_EQ(lines[2].rfind("se.exec_start                                :", 0), 0u) << lines[2];
		EXPECT_TRUE(has(lines, "se.statistics.nr_wakeups                     :                    7"));
		char prio[80];
		snprintf(prio, sizeof(prio), "%-45s:%21d", "prio", current->prio);
		EXPECT_TRUE(has(lines, prio));
		EXPECT_EQ(m.write("self/sched", "0\n"), 2);
		std::vector<std::string> after = lines_of(m.read("self/sched"));
		int stats = 0;
		for (const std::string &l : after) {
			// A line that passes has at least the 14 characters of the prefix, so the substr()
			// calls below cannot start before its beginning. The space in the compared endings
			// keeps 10.000000 or 10 from passing as zero.
			if (l.rfind("se.statistics.", 0) != 0)
				continue;
			stats++;
			// Times read 0.000000, counts 0.
			bool zero = l.size() > 2 && (l.substr(l.size() - 9) == " 0.000000" || l.substr(l.size() - 2) == " 0");
			EXPECT_TRUE(zero) << l;
		}
		// Without the count, a file that had lost its statistics lines would pass the loop
		// unchecked.
		EXPECT_EQ(stats, 27);
	});
	// Outside the lambda, so a failed ASSERT in there still gets the switch turned off again.
	static_branch_disable(&sched_schedstats);
}

TEST(SchedDebug, TheDomainDirectoryShowsAndTunesEachLevel)
{
	run_in_task([] {
		EXPECT_EQ(domain_sysctl_init(), 0);
		proc_mount m;
		EXPECT_EQ(m.list("sys/kernel/sched_domain"), (std::vector<std::string>{ "cpu0", "cpu1", "cpu2", "cpu3" }));
		EXPECT_EQ(m.list("sys/kernel/sched_domain/cpu1/domain0"),
			  (std::vector<std::string>{ "busy_factor", "cache_nice_tries", "flags", "imbalance_pct",
						     "max_interval", "max_newidle_lb_cost", "min_interval", "name" }));
		// The domain behind cpu1/domain0: the files are checked against its fields, and writes
		// must arrive in them.
		struct sched_domain *sd = cpu_rq(1)->sd;
		ASSERT_NE(sd, nullptr);
		EXPECT_EQ(m.read("sys/kernel/sched_domain/cpu1/domain0/name"), std::string(sd->name) + "\n");
		EXPECT_EQ(m.read("sys/kernel/sched_domain/cpu1/domain0/imbalance_pct"),
			  std::to_string(sd->imbalance_pct) + "\n");
		unsigned int saved = sd->imbalance_pct;
		// Below 100 the balancer's (pct - 100) would wrap: refused, the value kept.
		EXPECT_EQ(m.write("sys/kernel/sched_domain/cpu1/domain0/imbalance_pct", "99"), -EINVAL);
		EXPECT_EQ(sd->imbalance_pct, saved);
		// The lowest value taken: pct - 100 is then 0, where 99 would give 4294967295 in 32
		// unsigned bits.
		EXPECT_EQ(m.write("sys/kernel/sched_domain/cpu1/domain0/imbalance_pct", "100"), 3);
		EXPECT_EQ(sd->imbalance_pct, 100u);
		EXPECT_EQ(m.write("sys/kernel/sched_domain/cpu1/domain0/imbalance_pct", std::to_string(saved)),
			  (ssize_t)std::to_string(saved).size());
		EXPECT_EQ(m.write("sys/kernel/sched_domain/cpu1/domain0/busy_factor", "16"), 2);
		EXPECT_EQ(sd->busy_factor, 16u);
		// The flags are shown, not set.
		EXPECT_LT(m.write("sys/kernel/sched_domain/cpu1/domain0/flags", "0"), 0);
		EXPECT_EQ(m.read("sys/kernel/sched_domain/cpu1/domain0/flags"), std::to_string(sd->flags) + "\n");
		// A rebuild gives the directory over the new domains.
		rebuild_sched_domains();
		// Read again from the queue, because sd points at a domain from before the rebuild.
		struct sched_domain *now = cpu_rq(1)->sd;
		ASSERT_NE(now, nullptr);
		EXPECT_EQ(m.read("sys/kernel/sched_domain/cpu1/domain0/imbalance_pct"),
			  std::to_string(now->imbalance_pct) + "\n");
		// 17, not the 16 written earlier, so the value can only come from this write reaching the
		// new domain.
		EXPECT_EQ(m.write("sys/kernel/sched_domain/cpu1/domain0/busy_factor", "17"), 2);
		EXPECT_EQ(now->busy_factor, 17u);
		domain_sysctl_unregister();
	});
}

// The placement and balancing tunables under /proc/sys/kernel, each within its range.
TEST(SchedDebug, PlacementTunablesKeepTheirRanges)
{
	run_in_task([] {
		proc_mount m;
		// result is what the write returns, its length or a negative error; after is the
		// variable's value once the write is over, refused or not.
		struct row {
			const char *name, *value;
			ssize_t result;
			unsigned int *var;
			unsigned int after;
		} rows[] = {
			{ "sched_prefer_spread", "4", 1, &sysctl_sched_prefer_spread, 4 },
			{ "sched_prefer_spread", "5", -EINVAL, &sysctl_sched_prefer_spread, 4 },
			{ "sched_prefer_spread", "0", 1, &sysctl_sched_prefer_spread, 0 },
			{ "sched_many_wakeup_threshold", "1", -EINVAL, &sysctl_sched_many_wakeup_threshold, 1000 },
			{ "sched_many_wakeup_threshold", "1001", -EINVAL, &sysctl_sched_many_wakeup_threshold, 1000 },
			{ "sched_many_wakeup_threshold", "2", 1, &sysctl_sched_many_wakeup_threshold, 2 },
			{ "sched_many_wakeup_threshold", "1000", 4, &sysctl_sched_many_wakeup_threshold, 1000 },
			{ "sched_user_hint", "1001", -EINVAL, &sysctl_sched_user_hint, 0 },
			{ "sched_user_hint", "1000", 4, &sysctl_sched_user_hint, 1000 },
			{ "sched_user_hint", "0", 1, &sysctl_sched_user_hint, 0 },
			{ "sched_force_lb_enable", "2", -EINVAL, &sysctl_sched_force_lb_enable, 1 },
			{ "sched_force_lb_enable", "0", 1, &sysctl_sched_force_lb_enable, 0 },
			{ "sched_force_lb_enable", "1", 1, &sysctl_sched_force_lb_enable, 1 },
		};
		// The order of the rows matters: a refused write must leave what the row before it set, as
		// 5 leaves the 4. The last row of each name leaves 0, 1000, 0 and 1 behind.
		for (const row &r : rows) {
			std::string path = std::string("sys/kernel/") + r.name;
			EXPECT_EQ(m.write(path.c_str(), r.value), r.result) << r.name << " " << r.value;
			EXPECT_EQ(*r.var, r.after) << r.name << " " << r.value;
			EXPECT_EQ(m.read(path.c_str()), std::to_string(r.after) + "\n") << r.name;
		}
		EXPECT_EQ(m.read("sys/kernel/sched_energy_aware"), "1\n");
	});
}

TEST(SchedDebug, TheConsoleDumpIsTheSameText)
{
	// Goes without debug_file_up() and a mount, as the dump does not pass through the proc file.
	std::string out = vfs_test::captured([] { debug_dump_console(); });
	EXPECT_NE(out.find("Sched Debug Version: v0.11, "), std::string::npos) << out;
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_NE(out.find("cpu#" + std::to_string(cpu) + "\n"), std::string::npos) << cpu;
	// The newline in front ties the title to the start of a line.
	EXPECT_NE(out.find("\ncfs_rq[3]:\n"), std::string::npos);
	EXPECT_NE(out.find("  .MIN_vruntime                  : "), std::string::npos);
}

} // namespace
