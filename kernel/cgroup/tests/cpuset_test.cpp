// The CPU-set controller on the host, in its own slot, on four CPUs: the refusals of mask
// and flag writes on legacy and default hierarchies, CPUs that are present but not active,
// the memory-pressure filter, the domain partition derived from the sets that balance load,
// partitions through CPU hotplug, tasks moved out of a legacy set that lost its CPUs, and
// the old "cpuset" file system.
#include "cgroup_fixture.h"

#include "../cpuset-internal.h"
#include "../../sched/sched.h"

#include <ombri/cpu.h>
#include <ombri/sched/topology.h>

namespace cpuset_detail {
void meter_update(struct cpuset_pressure_meter *m, time64_t now);
void meter_event_at(struct cpuset_pressure_meter *m, time64_t now);
int meter_read_at(struct cpuset_pressure_meter *m, time64_t now);
} // namespace cpuset_detail

namespace {

using namespace cgroup_test;

struct Cpuset : testing::Test {
	void SetUp() override
	{
		with_cpuset = true;
		boot();
	}
	static void run(std::function<void()> fn)
	{
		proc_test::run_in_task([fn] {
			movable();
			fn();
		});
	}
};

std::string mask_text(const struct cpumask *m)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%*pbl", cpumask_pr_args(m));
	return buf;
}

// The partition the tree gives now, one "cpus/level" entry per domain.
std::vector<std::string> partition_now()
{
	int n;
	struct cpumask *masks;
	struct sched_domain_attr *attrs;
	cpus_read_lock();
	percpu_down_write(&cpuset_rwsem);
	cpuset_build_partition(&n, &masks, &attrs);
	percpu_up_write(&cpuset_rwsem);
	cpus_read_unlock();
	std::vector<std::string> out;
	for (int i = 0; masks && i < n; i++)
		out.push_back(mask_text(&masks[i]) + "/" + (attrs ? std::to_string(attrs[i].relax_domain_level) : "none"));
	if (masks)
		free_sched_domains(masks, (unsigned int)n);
	kfree(attrs);
	return out;
}

// Domains a change rebuilds are freed by grace-period callbacks, which a drain runs at once
// in RCU's boot phase: every other CPU first passes a task switch, so that none is still
// walking the domains it found before.
void settle_cpus()
{
	unsigned int self = raw_smp_processor_id();
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (cpu == self || !cpu_online(cpu))
			continue;
		sim_task t;
		t.start(cpu, [] {});
		EXPECT_TRUE(t.finish()) << cpu;
	}
}

void settled_drain()
{
	for (int i = 0; i < 6; i++) {
		settle_cpus();
		rcu_barrier();
		flush_workqueue(system_wq);
		flush_workqueue(cgroup_destroy_wq);
	}
}

void hotplug(unsigned int cpu, bool up)
{
	ASSERT_EQ(up ? cpu_up(cpu) : cpu_down(cpu), 0) << cpu;
	cpuset_wait_for_hotplug();
}

// One write and the error (or byte count) it gave, with the files it must leave alone.
struct write_case {
	const char *what;
	const char *file;
	const char *text;
	long expect;
};

TEST_F(Cpuset, LegacyRefusalsAndInactiveCpus)
{
	run([] {
		legacy_mount m({"cpuset"});
		ASSERT_EQ(m.error, 0);
		// The root's masks follow the machine, never a write.
		EXPECT_EQ(m.write("cpuset.cpus", "0-1"), -EACCES);
		EXPECT_EQ(m.write("cpuset.mems", "0"), -EACCES);
		EXPECT_EQ(m.read("cpuset.cpus"), "0-3\n");
		EXPECT_EQ(m.read("cpuset.effective_cpus"), "0-3\n");
		ASSERT_EQ(m.mkdir("a"), 0);
		ASSERT_EQ(m.mkdir("b"), 0);
		ASSERT_EQ(m.write("a/cpuset.cpus", "0-1"), 3);
		ASSERT_EQ(m.write("a/cpuset.mems", "0"), 1);
		ASSERT_EQ(m.mkdir("a/c"), 0);
		const write_case cases[] = {
			{"a CPU that is not present", "b/cpuset.cpus", "4", -EINVAL},
			{"a range without its end", "b/cpuset.cpus", "0-", -EINVAL},
			{"a range backwards", "b/cpuset.cpus", "3-1", -EINVAL},
			{"a node that does not exist", "b/cpuset.mems", "1", -EINVAL},
			{"a relax level below -1", "b/cpuset.sched_relax_domain_level", "-2", -EINVAL},
			{"a child outside its parent", "a/c/cpuset.cpus", "2", -EACCES},
			{"a child partly outside", "a/c/cpuset.cpus", "1-2", -EACCES},
			{"a parent shrinking below its child", "a/cpuset.cpus", "1", 0},
		};
		for (const auto &c : cases) {
			long got = m.write(c.file, c.text);
			EXPECT_EQ(got, c.expect ? c.expect : (long)strlen(c.text)) << c.what;
		}
		// The last row succeeds: c has no CPUs to be outside of.
		EXPECT_EQ(m.read("a/cpuset.cpus"), "1\n");
		EXPECT_EQ(m.read("b/cpuset.cpus"), "\n");
		EXPECT_EQ(m.read("b/cpuset.mems"), "\n");
		EXPECT_EQ(m.read("b/cpuset.sched_relax_domain_level"), "-1\n");
		// A parent may not drop what its child has.
		ASSERT_EQ(m.write("a/cpuset.cpus", "0-1"), 3);
		ASSERT_EQ(m.write("a/c/cpuset.cpus", "1"), 1);
		EXPECT_EQ(m.write("a/cpuset.cpus", "0"), -EBUSY);
		// Exclusive CPUs may not overlap a sibling's, either way round.
		ASSERT_EQ(m.write("b/cpuset.cpus", "1-2"), 3);
		EXPECT_EQ(m.write("a/cpuset.cpu_exclusive", "1"), -EINVAL);
		EXPECT_EQ(m.write("b/cpuset.cpu_exclusive", "1"), -EINVAL);
		ASSERT_EQ(m.write("b/cpuset.cpus", "2-3"), 3);
		EXPECT_EQ(m.write("a/cpuset.cpu_exclusive", "1"), 1);
		EXPECT_EQ(m.read("a/cpuset.cpu_exclusive"), "1\n");
		EXPECT_EQ(m.write("b/cpuset.cpus", "1-3"), -EINVAL);
		EXPECT_EQ(m.read("b/cpuset.cpus"), "2-3\n");
		// A present CPU that is not active is kept as asked for and left out of the
		// effective CPUs, and comes back with the CPU.
		hotplug(3, false);
		ASSERT_EQ(m.write("b/cpuset.cpus", "2"), 1);
		ASSERT_EQ(m.write("b/cpuset.cpus", "2-3"), 3);
		EXPECT_EQ(m.read("b/cpuset.cpus"), "2-3\n");
		EXPECT_EQ(m.read("b/cpuset.effective_cpus"), "2\n");
		hotplug(3, true);
		EXPECT_EQ(m.read("b/cpuset.effective_cpus"), "2-3\n");
		EXPECT_EQ(m.rmdir("a/c"), 0);
		EXPECT_EQ(m.rmdir("a"), 0);
		EXPECT_EQ(m.rmdir("b"), 0);
		// Gone before the mount is, so that the hierarchy goes with it.
		settled_drain();
	});
}

TEST_F(Cpuset, TasksHoldTheirSetsCpusAndNodes)
{
	run([] {
		legacy_mount m({"cpuset"});
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(m.mkdir("t"), 0);
		// A legacy set with no CPUs or no nodes takes no task.
		{
			member none(m, "t", 2, "cgroup.procs");
			EXPECT_EQ(none.result, -ENOSPC);
		}
		ASSERT_EQ(m.write("t/cpuset.cpus", "2-3"), 3);
		{
			member no_nodes(m, "t", 2, "cgroup.procs");
			EXPECT_EQ(no_nodes.result, -ENOSPC);
		}
		ASSERT_EQ(m.write("t/cpuset.mems", "0"), 1);
		{
			member in(m, "t", 2, "cgroup.procs");
			ASSERT_EQ(in.result, 1);
			EXPECT_EQ(mask_text(&in.task()->cpus_mask), "2-3");
			// A populated set may not lose all its CPUs or nodes.
			EXPECT_EQ(m.write("t/cpuset.cpus", "\n"), -ENOSPC);
			EXPECT_EQ(m.write("t/cpuset.mems", "\n"), -ENOSPC);
			EXPECT_EQ(m.read("t/cpuset.cpus"), "2-3\n");
			EXPECT_EQ(m.read("t/cpuset.mems"), "0\n");
			ASSERT_EQ(m.write("t/cpuset.cpus", "3"), 1);
			EXPECT_EQ(mask_text(&in.task()->cpus_mask), "3");
			ASSERT_EQ(m.write("t/cpuset.cpus", "2-3"), 3);
			EXPECT_EQ(mask_text(&in.task()->cpus_mask), "2-3");
		}
		// Losing its last CPU to hotplug moves a set's task to the nearest ancestor with
		// CPUs and nodes: t, which keeps CPU 2.
		ASSERT_EQ(m.mkdir("t/u"), 0);
		ASSERT_EQ(m.write("t/u/cpuset.cpus", "3"), 1);
		ASSERT_EQ(m.write("t/u/cpuset.mems", "0"), 1);
		{
			member in(m, "t/u", 2, "cgroup.procs");
			ASSERT_EQ(in.result, 1);
			struct cgroup *u = m.group("t/u");
			hotplug(3, false);
			EXPECT_TRUE(wait_until([&] { return !cgroup_is_populated(u); }));
			// What was asked for stays on record.
			EXPECT_EQ(m.read("t/u/cpuset.effective_cpus"), "\n");
			EXPECT_EQ(m.read("t/u/cpuset.cpus"), "3\n");
			EXPECT_EQ(m.read("t/cpuset.effective_cpus"), "2\n");
			EXPECT_EQ(task_cgroup(in.task(), cpuset_cgrp_id), m.group("t"));
			EXPECT_EQ(mask_text(&in.task()->cpus_mask), "2");
			hotplug(3, true);
			// Its CPUs come back; the task stays where it was moved.
			EXPECT_EQ(m.read("t/u/cpuset.effective_cpus"), "3\n");
			EXPECT_EQ(m.read("t/cpuset.effective_cpus"), "2-3\n");
			EXPECT_EQ(task_cgroup(in.task(), cpuset_cgrp_id), m.group("t"));
		}
		EXPECT_EQ(m.rmdir("t/u"), 0);
		// Without tasks a set may be emptied.
		EXPECT_EQ(m.write("t/cpuset.cpus", "\n"), 1);
		EXPECT_EQ(m.read("t/cpuset.cpus"), "\n");
		EXPECT_EQ(m.rmdir("t"), 0);
		settled_drain();
	});
}

TEST_F(Cpuset, DefaultHierarchyChildrenAndPartitionRefusals)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(cg_mkdir("p"), 0);
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpuset"), 7);
		ASSERT_EQ(m.write("p/cgroup.subtree_control", "+cpuset"), 7);
		ASSERT_EQ(cg_mkdir("p/c"), 0);
		EXPECT_EQ(m.read("cpuset.cpus.effective"), "0-3\n");
		// A new child runs on its parent's CPUs until it is given its own.
		EXPECT_EQ(m.read("p/cpuset.cpus.effective"), "0-3\n");
		ASSERT_EQ(m.write("p/cpuset.cpus", "0-1"), 3);
		// Outside its parent is allowed here; it then gets what the parent has.
		EXPECT_EQ(m.write("p/c/cpuset.cpus", "2"), 1);
		EXPECT_EQ(m.read("p/c/cpuset.cpus"), "2\n");
		EXPECT_EQ(m.read("p/c/cpuset.cpus.effective"), "0-1\n");
		const write_case cases[] = {
			{"an unknown partition word", "p/cpuset.cpus.partition", "foo", -EINVAL},
			{"a partition with a child", "p/cpuset.cpus.partition", "root", -EBUSY},
		};
		for (const auto &c : cases)
			EXPECT_EQ(m.write(c.file, c.text), c.expect) << c.what;
		EXPECT_EQ(m.read("p/cpuset.cpus.partition"), "member\n");
		ASSERT_EQ(cg_rmdir("p/c"), 0);
		settled_drain();
		// All the parent's CPUs: none would be left for the parent.
		ASSERT_EQ(m.write("p/cpuset.cpus", "0-3"), 3);
		EXPECT_EQ(m.write("p/cpuset.cpus.partition", "root"), -EINVAL);
		EXPECT_EQ(m.read("p/cpuset.cpus.partition"), "member\n");
		EXPECT_EQ(m.read("cpuset.cpus.effective"), "0-3\n");
		ASSERT_EQ(m.write("p/cpuset.cpus", "1-3"), 3);
		EXPECT_EQ(m.write("p/cpuset.cpus.partition", "root"), 4);
		EXPECT_EQ(m.read("cpuset.cpus.effective"), "0\n");
		EXPECT_EQ(m.write("p/cpuset.cpus.partition", "member"), 6);
		EXPECT_EQ(m.read("cpuset.cpus.effective"), "0-3\n");
		ASSERT_EQ(m.write("p/cgroup.subtree_control", "-cpuset"), 7);
		ASSERT_EQ(m.write("cgroup.subtree_control", "-cpuset"), 7);
		EXPECT_EQ(cg_rmdir("p"), 0);
		settled_drain();
	});
}

// A partition keeps its CPUs through hotplug: emptied it is invalid and gives its grants
// back; as its CPUs return it takes each of them from the parent again.
TEST_F(Cpuset, PartitionThroughHotplug)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(cg_mkdir("pin"), 0);
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpuset"), 7);
		ASSERT_EQ(m.write("pin/cpuset.cpus", "2-3"), 3);
		ASSERT_EQ(m.write("pin/cpuset.cpus.partition", "root"), 4);
		struct step {
			unsigned int cpu;
			bool up;
			const char *state, *effective, *root_effective;
		};
		const step steps[] = {
			{3, false, "root\n", "2\n", "0-1\n"},
			{2, false, "root invalid\n", "0-1\n", "0-1\n"},
			{2, true, "root\n", "2\n", "0-1\n"},
			{3, true, "root\n", "2-3\n", "0-1\n"},
		};
		EXPECT_EQ(m.read("cpuset.cpus.effective"), "0-1\n");
		for (const auto &s : steps) {
			hotplug(s.cpu, s.up);
			std::string at = "cpu" + std::to_string(s.cpu) + (s.up ? " up" : " down");
			EXPECT_EQ(m.read("pin/cpuset.cpus.partition"), s.state) << at;
			EXPECT_EQ(m.read("pin/cpuset.cpus.effective"), s.effective) << at;
			EXPECT_EQ(m.read("cpuset.cpus.effective"), s.root_effective) << at;
		}
		// Each CPU belongs to one side, so the rebuilt domains keep them apart.
		EXPECT_EQ(partition_now(), (std::vector<std::string>{"0-1/-1", "2-3/-1"}));
		EXPECT_NE(cpu_rq(1)->rd, cpu_rq(2)->rd);
		EXPECT_EQ(cpu_rq(2)->rd, cpu_rq(3)->rd);
		ASSERT_EQ(m.write("pin/cpuset.cpus.partition", "member"), 6);
		EXPECT_EQ(m.read("cpuset.cpus.effective"), "0-3\n");
		ASSERT_EQ(m.write("cgroup.subtree_control", "-cpuset"), 7);
		EXPECT_EQ(cg_rmdir("pin"), 0);
		settled_drain();
	});
}

TEST_F(Cpuset, DomainPartitionFollowsBalancingSets)
{
	run([] {
		legacy_mount m({"cpuset"});
		ASSERT_EQ(m.error, 0);
		int saved_max = sched_domain_level_max;
		sched_domain_level_max = 3;
		for (const char *g : {"a", "b", "a/n"})
			ASSERT_EQ(m.mkdir(g), 0) << g;
		ASSERT_EQ(m.write("a/cpuset.cpus", "0-1"), 3);
		ASSERT_EQ(m.write("b/cpuset.cpus", "2-3"), 3);
		ASSERT_EQ(m.write("a/n/cpuset.cpus", "1"), 1);
		ASSERT_EQ(m.write("a/n/cpuset.sched_relax_domain_level", "2"), 1);
		ASSERT_EQ(m.write("b/cpuset.sched_relax_domain_level", "1"), 1);
		// The root alone balancing: one domain over its CPUs, at the tree's largest level.
		EXPECT_EQ(partition_now(), (std::vector<std::string>{"0-3/2"}));
		// A level in a set that does not balance does not count.
		ASSERT_EQ(m.write("a/n/cpuset.sched_load_balance", "0"), 1);
		EXPECT_EQ(partition_now(), (std::vector<std::string>{"0-3/1"}));
		// A root that does not balance: each balancing child is a domain of its own...
		ASSERT_EQ(m.write("cpuset.sched_load_balance", "0"), 1);
		EXPECT_EQ(partition_now(), (std::vector<std::string>{"0-1/-1", "2-3/1"}));
		EXPECT_NE(cpu_rq(1)->rd, cpu_rq(2)->rd);
		// ... and children that overlap are one.
		ASSERT_EQ(m.write("b/cpuset.cpus", "1-3"), 3);
		EXPECT_EQ(partition_now(), (std::vector<std::string>{"0-3/1"}));
		ASSERT_EQ(m.write("b/cpuset.cpus", "3"), 1);
		EXPECT_EQ(partition_now(), (std::vector<std::string>{"0-1/-1", "3/1"}));
		// A rebuild while the root's CPUs are not the active ones (hotplug work pending)
		// leaves the domains as they were.
		ASSERT_EQ(m.write("b/cpuset.cpus", "2-3"), 3);
		ASSERT_NE(cpu_rq(1)->rd, cpu_rq(2)->rd);
		spin_lock_irq(&cpuset_mask_lock);
		cpumask_clear_cpu(0, &root_cpuset.effective_cpus);
		spin_unlock_irq(&cpuset_mask_lock);
		ASSERT_EQ(m.write("b/cpuset.cpus", "1-3"), 3);
		EXPECT_NE(cpu_rq(1)->rd, cpu_rq(2)->rd);
		spin_lock_irq(&cpuset_mask_lock);
		cpumask_set_cpu(0, &root_cpuset.effective_cpus);
		spin_unlock_irq(&cpuset_mask_lock);
		rebuild_sched_domains();
		EXPECT_EQ(cpu_rq(1)->rd, cpu_rq(2)->rd);
		ASSERT_EQ(m.write("cpuset.sched_load_balance", "1"), 1);
		sched_domain_level_max = saved_max;
		EXPECT_EQ(m.rmdir("a/n"), 0);
		EXPECT_EQ(m.rmdir("a"), 0);
		EXPECT_EQ(m.rmdir("b"), 0);
		settled_drain();
	});
}

TEST(CpusetMeter, FilterSteps)
{
	struct row {
		const char *what;
		int rate;
		int events;
		time64_t quiet;
		int expect;
	};
	const row rows[] = {
		{"one event from rest, one second on", 0, 1, 1, 67},
		{"a quiet second from 1000", 1000, 0, 1, 933},
		{"one quiet second from 1000000", 1000000, 0, 1, 933000},
		{"98 quiet seconds", 1000000, 0, 98, 1110},
		{"99 quiet seconds", 1000000, 0, 99, 1035},
		{"100 quiet seconds: still 99 steps", 1000000, 0, 100, 1035},
		{"a thousand quiet seconds", 1000000, 0, 1000, 1035},
		{"read in the same second", 1000, 0, 0, 1000},
	};
	for (const auto &r : rows) {
		struct cpuset_pressure_meter m = {};
		spin_lock_init(&m.lock);
		m.stamp = 100;
		m.rate = r.rate;
		for (int i = 0; i < r.events; i++)
			cpuset_detail::meter_event_at(&m, 100);
		EXPECT_EQ(cpuset_detail::meter_read_at(&m, 100 + r.quiet), r.expect) << r.what;
	}
	// The count saturates at a thousand events.
	struct cpuset_pressure_meter m = {};
	spin_lock_init(&m.lock);
	for (int i = 0; i < 1001; i++)
		cpuset_detail::meter_event_at(&m, 0);
	EXPECT_EQ(m.count, 1000000);
	EXPECT_EQ(cpuset_detail::meter_read_at(&m, 1), 67000);
}

TEST_F(Cpuset, OldCpusetFileSystem)
{
	run([] {
		struct fs_context *fc = nullptr;
		int error = 0;
		vfs_test::mount_paths m;
		m.mnt = mount_with("cpuset", {}, &fc, &error);
		ASSERT_EQ(error, 0);
		m.mnt->mnt_flags |= MNT_INTERNAL;
		EXPECT_EQ(m.mnt->mnt_sb->s_type, &cgroup_fs_type);
		EXPECT_EQ(m.read("cpus"), "0-3\n");
		EXPECT_EQ(m.read("mems"), "0\n");
		EXPECT_EQ(m.read("effective_cpus"), "0-3\n");
		EXPECT_EQ(m.read("release_agent"), "/sbin/cpuset_release_agent\n");
		EXPECT_EQ(m.read("cpuset.cpus"), "error -2");
		flush_delayed_fput();
		mntput(m.mnt);
		m.mnt = nullptr;
		put_fs_context(fc);
		settled_drain();
	});
}

} // namespace
