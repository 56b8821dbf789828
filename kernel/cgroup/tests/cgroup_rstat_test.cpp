// Recursive statistics on the host: which groups each CPU's updated tree holds after
// updates and flushes, the totals a flush leaves in every ancestor, the monotonic split of
// "cpu.stat" and its exact text, and the time of a removed group staying in its parent.
#include "cgroup_fixture.h"

#include <ombri/kernel_stat.h>
#include <ombri/percpu.h>

namespace {

using namespace cgroup_test;

struct Rstat : testing::Test {
	void SetUp() override { boot(true); }
	static void run(std::function<void()> fn, unsigned int cpu = 1)
	{
		proc_test::run_in_task(
			[fn] {
				movable();
				fn();
			},
			cpu);
	}
};

struct cgroup_rstat_cpu *rc(struct cgroup *cgrp, int cpu) { return per_cpu_ptr(cgrp->rstat_cpu, cpu); }

// The groups on cgrp's list of updated children on cpu, head first.
std::vector<struct cgroup *> updated_children(struct cgroup *cgrp, int cpu)
{
	std::vector<struct cgroup *> out;
	for (struct cgroup *c = rc(cgrp, cpu)->updated_children; c != cgrp; c = rc(c, cpu)->updated_next)
		out.push_back(c);
	return out;
}

// Run time and its user and system parts, charged on the CPU the calling task runs on.
void charge(struct cgroup *cgrp, u64 run, u64 user, u64 sys)
{
	__cgroup_account_cputime(cgrp, run);
	__cgroup_account_cputime_field(cgrp, CPUTIME_USER, user);
	__cgroup_account_cputime_field(cgrp, CPUTIME_SYSTEM, sys);
}

TEST_F(Rstat, UpdatesThreadAncestorsOnceAndASiblingAddsOnlyItself)
{
	run([] {
		cgroup_mount m;
		for (const char *p : {"a", "a/b", "a/b/c", "a/b/d"})
			ASSERT_EQ(cg_mkdir(p), 0) << p;
		struct cgroup *root = group(""), *a = group("a"), *b = group("a/b"), *c = group("a/b/c"),
			      *d = group("a/b/d");
		cgroup_rstat_updated(c, 2);
		EXPECT_EQ(updated_children(root, 2), std::vector<struct cgroup *>{a});
		EXPECT_EQ(updated_children(a, 2), std::vector<struct cgroup *>{b});
		EXPECT_EQ(updated_children(b, 2), std::vector<struct cgroup *>{c});
		EXPECT_TRUE(updated_children(root, 3).empty());
		cgroup_rstat_updated(d, 2);
		EXPECT_EQ(updated_children(root, 2), std::vector<struct cgroup *>{a});
		EXPECT_EQ(updated_children(a, 2), std::vector<struct cgroup *>{b});
		EXPECT_EQ(updated_children(b, 2), (std::vector<struct cgroup *>{d, c}));
		// A second update of a marked group changes nothing.
		cgroup_rstat_updated(c, 2);
		EXPECT_EQ(updated_children(b, 2), (std::vector<struct cgroup *>{d, c}));
		cgroup_rstat_flush(root);
		for (struct cgroup *g : {root, a, b, c, d}) {
			EXPECT_TRUE(updated_children(g, 2).empty());
			EXPECT_EQ(rc(g, 2)->updated_next, nullptr);
		}
		remove_all({"a", "a/b", "a/b/c", "a/b/d"});
	});
}

TEST_F(Rstat, FlushOfASubtreeLeavesOtherUpdatesInPlace)
{
	run([] {
		cgroup_mount m;
		for (const char *p : {"f", "f/x", "f/y", "g", "g/z"})
			ASSERT_EQ(cg_mkdir(p), 0) << p;
		struct cgroup *root = group(""), *f = group("f"), *x = group("f/x"), *y = group("f/y"), *g = group("g"),
			      *z = group("g/z");
		for (int cpu : {1, 3}) {
			cgroup_rstat_updated(x, cpu);
			cgroup_rstat_updated(z, cpu);
		}
		cgroup_rstat_updated(y, 1);
		cgroup_rstat_flush(f);
		for (int cpu : {1, 3}) {
			EXPECT_TRUE(updated_children(f, cpu).empty()) << cpu;
			EXPECT_EQ(rc(f, cpu)->updated_next, nullptr) << cpu;
			EXPECT_EQ(updated_children(root, cpu), std::vector<struct cgroup *>{g}) << cpu;
			EXPECT_EQ(updated_children(g, cpu), std::vector<struct cgroup *>{z}) << cpu;
		}
		cgroup_rstat_flush(root);
		remove_all({"f", "f/x", "f/y", "g", "g/z"});
	});
}

TEST_F(Rstat, FlushSumsOwnTimeAndAllDescendantsOverCpus)
{
	cgroup_mount *m = nullptr;
	run([&] {
		m = new cgroup_mount;
		for (const char *p : {"s", "s/t", "s/t/u", "s/v"})
			ASSERT_EQ(cg_mkdir(p), 0) << p;
	});
	struct cgroup *s = group("s"), *t = group("s/t"), *u = group("s/t/u"), *v = group("s/v");
	// Own time of each group, part on CPU 1 and part on CPU 2.
	run([&] {
		charge(s, 100000, 60000, 40000);
		charge(t, 200000, 150000, 50000);
		charge(u, 300000, 300000, 0);
	}, 1);
	run([&] {
		charge(u, 5000, 0, 5000);
		charge(v, 400000, 100000, 300000);
	}, 2);
	run([&] {
		cgroup_rstat_flush(s);
		// Flushing twice adds nothing twice.
		cgroup_rstat_flush(s);
	});
	struct {
		struct cgroup *g;
		u64 run, user, sys;
	} want[] = {
		{s, 1005000, 610000, 395000},
		{t, 505000, 450000, 55000},
		{u, 305000, 300000, 5000},
		{v, 400000, 100000, 300000},
	};
	for (auto &w : want) {
		EXPECT_EQ(w.g->bstat.cputime.sum_exec_runtime, w.run);
		EXPECT_EQ(w.g->bstat.cputime.utime, w.user);
		EXPECT_EQ(w.g->bstat.cputime.stime, w.sys);
	}
	// The group file shows the same sums in microseconds.
	run([&] {
		EXPECT_EQ(m->read("s/cpu.stat"), "usage_usec 1005\nuser_usec 610\nsystem_usec 395\n");
		EXPECT_EQ(m->read("s/t/cpu.stat"), "usage_usec 505\nuser_usec 450\nsystem_usec 55\n");
		remove_all({"s", "s/t", "s/t/u", "s/v"});
		delete m;
	});
}

TEST_F(Rstat, CpuStatSplitNeverGoesBackAndIsAbsentOnTheRoot)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("p"), 0);
		struct cgroup *p = group("p");
		// 5000999 ns of run time sampled 3:1 user to system: the split scales the samples
		// to the run time, and microseconds are the nanoseconds divided by 1000.
		charge(p, 5000999, 3000000, 1000000);
		EXPECT_EQ(m.read("p/cpu.stat"), "usage_usec 5000\nuser_usec 3750\nsystem_usec 1250\n");
		// Now the samples swing to system time: the user part may not fall, so the new run
		// time goes to system time alone and the two still add up to the usage.
		charge(p, 1000000, 0, 4000000);
		EXPECT_EQ(m.read("p/cpu.stat"), "usage_usec 6000\nuser_usec 3750\nsystem_usec 2250\n");
		EXPECT_EQ(m.read("cpu.stat"), "error -2");
		remove_all({"p"});
	});
}

TEST_F(Rstat, RemovedGroupsTimeStaysInItsParent)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("r"), 0);
		ASSERT_EQ(cg_mkdir("r/q"), 0);
		struct cgroup *r = group("r");
		charge(r, 1000, 1000, 0);
		EXPECT_EQ(m.read("r/cpu.stat"), "usage_usec 1\nuser_usec 1\nsystem_usec 0\n");
		// Not flushed before the removal: the release must pass it up.
		charge(group("r/q"), 7000000, 0, 7000000);
		ASSERT_EQ(cg_rmdir("r/q"), 0);
		drain();
		EXPECT_EQ(m.read("r/cpu.stat"), "usage_usec 7001\nuser_usec 1\nsystem_usec 7000\n");
		remove_all({"r"});
	});
}

} // namespace
