// Cgroup namespaces, paths and what the mount shows on the host: the per-process "cgroup"
// file before and after the first mount, paths relative to a namespace's root, delegation
// under "nsdelegate", mount options, /sys/kernel/cgroup, /proc/cgroups, the fixed-point
// parser and the socket glue.
#include "cgroup_fixture.h"
#include "../../../fs/sysfs/tests/sysfs_mount.h"

#include <ombri/nsproxy.h>
#include <ombri/sock_cgroup.h>
#include <ombri/task.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/sched.h>

// Checks that what a task sees of the default hierarchy depends on its cgroup namespace and on the
// first mount. The bodies mostly act on the calling task: it joins a group by writing its own pid,
// unshares a namespace rooted there, and compares paths and write results from inside. Since that
// changes the task itself, it has to return to the root group, and to the initial namespaces if it
// left them, before its groups are removed. The remaining cases check listings, mount option
// logging, number parsing and the references sockets hold on a group.
extern "C" long ksys_unshare(unsigned long unshare_flags);

namespace {

using namespace cgroup_test;

struct CgroupNs : testing::Test {
	void SetUp() override { boot(); }
	static void run(std::function<void()> fn)
	{
		proc_test::run_in_task([fn] {
			movable();
			fn();
		});
	}
};

// Runs first in this program: nothing has mounted "cgroup2" yet.
TEST_F(CgroupNs, ProcessFileShowsTheDefaultHierarchyFromTheFirstMount)
{
	run([] {
		proc_test::proc_mount pm;
		EXPECT_EQ(pm.read("self/cgroup"), "");
		cgroup_mount m;
		EXPECT_EQ(pm.read("self/cgroup"), "0::/\n");
		ASSERT_EQ(cg_mkdir("a"), 0);
		ASSERT_EQ(cg_mkdir("a/b"), 0);
		// A pid of 0 stands for the writing task, and the result 1 is the number of bytes taken.
		ASSERT_EQ(m.write("a/b/cgroup.procs", "0"), 1);
		EXPECT_EQ(pm.read("self/cgroup"), "0::/a/b\n");
		EXPECT_EQ(m.read("cgroup.stat"), "nr_descendants 2\nnr_dying_descendants 0\n");
		// The only task sits in a/b, so populated 1 on a shows that the state counts descendants.
		EXPECT_EQ(m.read("a/cgroup.events"), "populated 1\nfrozen 0\n");
		ASSERT_EQ(m.write("cgroup.procs", "0"), 1);
		remove_all({"a", "a/b"});
	});
}

TEST_F(CgroupNs, NamespaceRootIsSlashAndSiblingsAreDotDot)
{
	run([] {
		proc_test::proc_mount pm;
		cgroup_mount m;
		for (const char *p : {"n", "n/b", "n/c"})
			ASSERT_EQ(cg_mkdir(p), 0);
		ASSERT_EQ(m.write("n/b/cgroup.procs", "0"), 1);
		// The new namespace takes the caller's current group, n/b, as its root, so that group now
		// reads as "/" and its sibling n/c as "/../c", 5 characters without the terminator.
		ASSERT_EQ(ksys_unshare(CLONE_NEWCGROUP), 0);
		EXPECT_EQ(pm.read("self/cgroup"), "0::/\n");
		struct cgroup_namespace *ns = current->nsproxy->cgroup_ns;
		EXPECT_NE(ns, &init_cgroup_ns);
		char buf[64];
		EXPECT_EQ(cgroup_path_ns(group("n/c"), buf, sizeof(buf), ns), 5);
		EXPECT_STREQ(buf, "/../c");
		// Moved by the outside to a sibling.
		ASSERT_EQ(m.write("n/c/cgroup.procs", "0"), 1);
		EXPECT_EQ(pm.read("self/cgroup"), "0::/../c\n");
		{
			// A mount from inside the namespace has the namespace's root at its own.
			cgroup_mount inner;
			ASSERT_EQ(inner.error, 0);
			// The hierarchy's root has no cgroup.type, so an answer here shows that the mount
			// starts at n/b. Its cgroup.procs is empty because the task has moved to n/c.
			EXPECT_EQ(inner.read("cgroup.type"), "domain\n");
			EXPECT_EQ(inner.read("cgroup.procs"), "");
		}
		ASSERT_EQ(m.write("cgroup.procs", "0"), 1);
		struct nsproxy *init_set = &init_nsproxy;
		// switch_task_namespaces takes over a reference, so one is acquired first.
		get_nsproxy(init_set);
		switch_task_namespaces(current, init_set);
		remove_all({"n", "n/b", "n/c"});
	});
}

TEST_F(CgroupNs, NsDelegateKeepsTheRootsLimitsAndTheOutside)
{
	run([] {
		cgroup_mount m({"nsdelegate"});
		ASSERT_EQ(m.error, 0);
		for (const char *p : {"d", "d/in", "out"})
			ASSERT_EQ(cg_mkdir(p), 0);
		member outsider(m, "out");
		ASSERT_EQ(m.write("d/cgroup.procs", "0"), 1);
		ASSERT_EQ(ksys_unshare(CLONE_NEWCGROUP), 0);
		// With nsdelegate a namespace root's own limits belong to the outside, so d refuses the
		// write while d/in, one level below, accepts it.
		EXPECT_EQ(m.write("d/cgroup.max.depth", "3"), -EPERM);
		EXPECT_EQ(m.write("d/in/cgroup.max.depth", "3"), 1);
		EXPECT_EQ(m.write("d/in/cgroup.procs", "0"), 1);
		std::string pid = std::to_string(outsider.task()->pid);
		// A move needs both source and destination inside the writer's namespace; out lies outside
		// d, so the task there cannot be pulled in.
		EXPECT_EQ(m.write("d/in/cgroup.procs", pid), -ENOENT);
		EXPECT_EQ(m.read("out/cgroup.procs"), pid + "\n");
		struct nsproxy *init_set = &init_nsproxy;
		get_nsproxy(init_set);
		switch_task_namespaces(current, init_set);
		// This must follow the switch back: from within the namespace the hierarchy's root is out
		// of reach under nsdelegate.
		ASSERT_EQ(m.write("cgroup.procs", "0"), 1);
		outsider.leave();
		// A second mount from the initial namespace without the option ends delegation.
		cgroup_mount plain;
		EXPECT_FALSE(cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE);
		remove_all({"d", "d/in", "out"});
	});
}

TEST_F(CgroupNs, NamespaceLimitRefusesUnshare)
{
	run([] {
		int saved = init_user_ns.ucount_max[UCOUNT_CGROUP_NAMESPACES];
		init_user_ns.ucount_max[UCOUNT_CGROUP_NAMESPACES] = 0;
		EXPECT_EQ(ksys_unshare(CLONE_NEWCGROUP), -ENOSPC);
		// The limit is global to the initial user namespace, so it is restored for later tests.
		init_user_ns.ucount_max[UCOUNT_CGROUP_NAMESPACES] = saved;
		EXPECT_EQ(current->nsproxy->cgroup_ns, &init_cgroup_ns);
	});
}

TEST_F(CgroupNs, UnknownMountOptionIsLogged)
{
	std::string log = captured([] {
		run([] {
			cgroup_mount m({"foo"});
			EXPECT_EQ(m.error, -EINVAL);
		});
	});
	EXPECT_NE(log.find("cgroup2: Unknown parameter 'foo'"), std::string::npos) << log;
}

TEST_F(CgroupNs, SysfsAndProcListings)
{
	run([] {
		sysfs_mount s;
		EXPECT_EQ(s.read("kernel/cgroup/features"), "nsdelegate\nmemory_localevents\n");
		EXPECT_EQ(s.read("kernel/cgroup/delegate"), "cgroup.procs\ncgroup.threads\ncgroup.subtree_control\n");
		proc_test::proc_mount pm;
		std::vector<std::string> rows = proc_test::lines_of(pm.read("cgroups"));
		ASSERT_EQ(rows.size(), 6u);
		EXPECT_EQ(rows[0], "#subsys_name\thierarchy\tnum_cgroups\tenabled");
		// Only the name and hierarchy 0 are compared, since the group count that follows can vary.
		EXPECT_EQ(rows[1].substr(0, 9), "cpuset\t0\t");
		EXPECT_EQ(rows[5].substr(0, 9), "memory\t0\t");
	});
}

TEST_F(CgroupNs, ParseFloat)
{
	// The shift is the number of decimal places kept, with rounding at the next: 12.345 at shift 2
	// gives 1235. 92233720368547758 times 100 still fits in an s64, one more does not.
	struct {
		const char *text;
		unsigned int shift;
		int result;
		s64 value;
	} cases[] = {
		{"12.345", 2, 0, 1235},
		{"12.344", 2, 0, 1234},
		{"0.5", 2, 0, 50},
		{"1", 2, 0, 100},
		{"1.", 2, 0, 100},
		{"-0.5", 2, 0, -50},
		{"-1.5", 2, 0, -150},
		{"0.005", 2, 0, 1},
		{"0.0049", 2, 0, 0},
		{"1.-5", 2, -EINVAL, 0},
		{"1.2.3", 2, -EINVAL, 0},
		{"1x", 2, -EINVAL, 0},
		{"", 2, -EINVAL, 0},
		{".5", 2, -EINVAL, 0},
		{"92233720368547758", 2, 0, 9223372036854775800LL},
		{"92233720368547759", 2, -ERANGE, 0},
		{"9223372036854775808", 0, -ERANGE, 0},
	};
	for (auto &c : cases) {
		// No row expects 7, so finding it afterwards proves that a failed parse left the output
		// alone.
		s64 v = 7;
		EXPECT_EQ(cgroup_parse_float(c.text, c.shift, &v), c.result) << c.text;
		EXPECT_EQ(v, c.result ? 7 : c.value) << c.text;
	}
}

TEST_F(CgroupNs, SocketsHoldTheirGroup)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("sk"), 0);
		ASSERT_EQ(m.write("sk/cgroup.procs", "0"), 1);
		struct cgroup *sk = group("sk");
		struct sock_cgroup_data a = {}, b = {};
		cgroup_sk_alloc(&a);
		EXPECT_EQ(sock_cgroup_ptr(&a), sk);
		// The plain copy duplicates the pointer without a reference; cgroup_sk_clone adds the one
		// that b later gives up.
		b = a;
		cgroup_sk_clone(&b);
		ASSERT_EQ(m.write("cgroup.procs", "0"), 1);
		ASSERT_EQ(cg_rmdir("sk"), 0);
		drain();
		// Two references keep the removed group from being released.
		EXPECT_FALSE(sk->self.flags & CSS_RELEASED);
		cgroup_sk_free(&a);
		drain();
		EXPECT_FALSE(sk->self.flags & CSS_RELEASED);
		// This drops the last socket reference, so sk is not read again.
		cgroup_sk_free(&b);
		drain();
	});
}

} // namespace
