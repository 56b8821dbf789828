// Legacy hierarchies on the host: the "cgroup" mount's option refusals, choosing and
// reusing hierarchies, controllers refused for legacy mounts, unprefixed file names, the
// pid lists of "tasks" and "cgroup.procs", the legacy move permission, the release agent's
// file, rename, statistics and the bulk moves.
#include "cgroup_fixture.h"
#include "../../tests/user_process.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/jiffies.h>
#include <ombri/kernfs.h>
#include <uapi/ombri/cgroupstats.h>

#include <memory>
#include <sstream>

namespace {

using namespace cgroup_test;

// Drives legacy hierarchies from inside a simulated task: a test hands its body to run, mounts
// through legacy_mount, then reads and writes the group files and looks at the kernel's own
// structures behind them. The tests share one booted kernel and its global list of hierarchies, so
// a body moves its tasks out or ends them and removes its groups before its mounts go out of
// scope. File text is compared exactly, and a refused read comes back as text such as "error -2".
// The helpers among the tests print show routines into strings, parse id lists, and stand in for
// threads and for a child pid namespace.
struct CgroupLegacy : testing::Test {
	void SetUp() override { boot(); }
	static void run(std::function<void()> fn)
	{
		proc_test::run_in_task([fn] {
			movable();
			fn();
		});
	}
};

// What a seq_file show routine prints, into a buffer of our own.
std::string shown(std::function<void(struct seq_file *)> fn)
{
	// One buffer serves every call and is overwritten by the next, so the text is copied out
	// before returning.
	static char buf[4096];
	struct seq_file sf = {};
	sf.buf = buf;
	sf.size = sizeof(buf);
	fn(&sf);
	// The length is taken from sf.count, since nothing here ends the buffer with a NUL.
	return std::string(buf, sf.count);
}

std::string proc_cgroups()
{
	return shown([](struct seq_file *sf) { proc_cgroupstats_show(sf, nullptr); });
}

std::string options_of(const legacy_mount &m)
{
	// Calls the show routine directly on the hierarchy's kernfs root. The expected strings start
	// with a comma because the options are printed as a continuation of a mount line.
	return shown([&](struct seq_file *sf) { cgroup1_kf_syscall_ops.show_options(sf, m.root()->kf_root); });
}

bool has(const std::vector<std::string> &v, const std::string &x)
{
	for (auto &e : v)
		if (e == x)
			return true;
	return false;
}

/* ---- mounts ---- */

TEST_F(CgroupLegacy, RefusedOptionsSayWhyAndLeaveNoHierarchy)
{
	run([] {
		// One character too many: 64 are refused here, while the 63 tried at the end of the test
		// are accepted.
		const std::string long_name(64, 'n');
		// Each row is refused for one reason, told apart by its message because the error is
		// -EINVAL throughout. The last row fails because no hierarchy called "fresh" exists: a
		// name alone can find a hierarchy but cannot make one.
		struct {
			std::vector<std::string> opts;
			int error;
			const char *message;
		} cases[] = {
			{{"none"}, -EINVAL, "cgroup1: Need name or subsystem set"},
			{{"noprefix", "cpu"}, -EINVAL, "cgroup1: noprefix used incorrectly"},
			{{"noprefix", "cpuset", "cpu"}, -EINVAL, "cgroup1: noprefix used incorrectly"},
			{{"name="}, -EINVAL, "cgroup1: Empty name"},
			{{"name=" + long_name}, -EINVAL, "cgroup1: Name too long"},
			{{"name=a b"}, -EINVAL, "cgroup1: Invalid name"},
			{{"name=a/b"}, -EINVAL, "cgroup1: Invalid name"},
			{{"name=a", "name=b"}, -EINVAL, "cgroup1: name respecified"},
			{{"release_agent=/x", "release_agent=/y"}, -EINVAL, "cgroup1: release_agent respecified"},
			{{"all", "cpu"}, -EINVAL, "cgroup1: subsys name conflicts with all"},
			{{"none", "cpu"}, -EINVAL, "cgroup1: none used incorrectly"},
			{{"bogus"}, -EINVAL, "cgroup1: Unknown subsys name 'bogus'"},
			{{"freezer"}, -EINVAL, "cgroup1: Unknown subsys name 'freezer'"},
			{{"name=fresh"}, -EINVAL, "cgroup1: No subsys list or none specified"},
		};
		for (auto &c : cases) {
			// Taken anew for each row, so that a root left behind by a refused mount is pinned on
			// the row that left it.
			int roots = cgroup_root_count;
			std::string log;
			int error = 0;
			// The mount lives and dies inside the capture, so its error has to be copied out
			// before the guard goes.
			log = captured([&] {
				legacy_mount m(c.opts);
				error = m.error;
			});
			std::string what = c.opts[0] + (c.opts.size() > 1 ? "," + c.opts[1] : "");
			EXPECT_EQ(error, c.error) << what;
			EXPECT_NE(log.find(c.message), std::string::npos) << what << ": " << log;
			EXPECT_EQ(cgroup_root_count, roots) << what;
		}
		// The longest name that fits is taken.
		const std::string name63(63, 'n');
		legacy_mount ok({"none", "name=" + name63});
		ASSERT_EQ(ok.error, 0);
		EXPECT_EQ(std::string(ok.root()->name), name63);
	});
}

TEST_F(CgroupLegacy, NameAndControllersChooseTheHierarchy)
{
	run([] {
		legacy_mount x({"name=x", "cpuacct"});
		ASSERT_EQ(x.error, 0);
		EXPECT_EQ(options_of(x), ",cpuacct,name=x");
		// Controllers other than x's under x's name; then x's name alone reuses it.
		legacy_mount busy({"name=x", "cpu"});
		// The name matches but the controllers differ. That is a conflict, not a reason to make a
		// second hierarchy called x.
		EXPECT_EQ(busy.error, -EBUSY);
		legacy_mount again({"name=x"});
		ASSERT_EQ(again.error, 0);
		EXPECT_EQ(again.root(), x.root());
		// The same controllers without a name find it too.
		legacy_mount unnamed({"cpuacct"});
		ASSERT_EQ(unnamed.error, 0);
		EXPECT_EQ(unnamed.root(), x.root());
		// A controller lives on one hierarchy at a time.
		legacy_mount taken({"cpuacct", "io", "memory"});
		// Two of the three controllers are not on x, so x does not match the request, and a new
		// hierarchy cannot have cpuacct while x holds it.
		EXPECT_EQ(taken.error, -EBUSY);
		int id = x.root()->hierarchy_id;
		EXPECT_GT(id, 0);
		// The columns are controller, hierarchy id, number of groups and enabled. The single group
		// is x's root.
		std::string line = "cpuacct\t" + std::to_string(id) + "\t1\t1\n";
		EXPECT_NE(proc_cgroups().find(line), std::string::npos) << proc_cgroups();
		// Three mounts share the one hierarchy, so cpuacct is given up only when the last of them
		// is gone. Its id then reads 0, the default hierarchy's.
		unnamed.umount();
		again.umount();
		x.umount();
		EXPECT_NE(proc_cgroups().find("cpuacct\t0\t1\t1\n"), std::string::npos) << proc_cgroups();
	});
}

TEST_F(CgroupLegacy, ShowOptionsListsFlagsAgentAndName)
{
	run([] {
		legacy_mount m({"cpuset", "noprefix", "xattr", "release_agent=/sbin/a,b", "clone_children", "name=s"});
		ASSERT_EQ(m.error, 0);
		// The comma inside the agent's path is printed as \054, its octal code (44 is 5*8+4), so
		// that it cannot be taken for the end of the option.
		EXPECT_EQ(options_of(m), ",cpuset,noprefix,xattr,release_agent=/sbin/a\\054b,clone_children,name=s");
		// The root group starts with clone_children and passes it on.
		EXPECT_EQ(m.read("cgroup.clone_children"), "1\n");
		ASSERT_EQ(m.mkdir("c"), 0);
		EXPECT_EQ(m.read("c/cgroup.clone_children"), "1\n");
		EXPECT_EQ(m.read("release_agent"), "/sbin/a,b\n");
		EXPECT_EQ(m.read("cgroup.sane_behavior"), "0\n");
		// Error 2 is ENOENT: the release_agent file exists in the root group and not in its
		// children.
		EXPECT_EQ(m.read("c/release_agent"), "error -2");
		ASSERT_EQ(m.rmdir("c"), 0);
	});
}

TEST_F(CgroupLegacy, ControllersRefusedForLegacyMountsAndUnprefixedNames)
{
	run([] {
		u16 saved = cgroup_no_v1_mask;
		// Sets all 16 bits, so every controller is refused for legacy mounts. The first mount
		// below names one and is told it is disabled; the second names none, finds nothing left to
		// take by default, and fails for want of a name or controller.
		cgroup_no_v1_mask = (u16)~0;
		std::string log = captured([] {
			legacy_mount m({"cpuset"});
			EXPECT_EQ(m.error, -EINVAL);
			legacy_mount all({});
			EXPECT_EQ(all.error, -EINVAL);
		});
		// The mask is global. It is put back before the ASSERTs below, which could otherwise leave
		// the body with controllers still refused for later tests.
		cgroup_no_v1_mask = saved;
		EXPECT_NE(log.find("Disabled controller 'cpuset'"), std::string::npos) << log;
		EXPECT_NE(log.find("cgroup1: Need name or subsystem set"), std::string::npos) << log;

		// The test controller of the CPU-set slot has one file, "x".
		legacy_mount bare({"cpuset", "noprefix"});
		ASSERT_EQ(bare.error, 0);
		EXPECT_EQ(bare.read("x"), "0\n");
		EXPECT_EQ(bare.read("cpuset.x"), "error -2");
		// Ended before the next mount, because a mount asking for the same controller would find
		// this hierarchy, with its unprefixed names, instead of making a new one.
		bare.umount();
		legacy_mount prefixed({"cpuset"});
		ASSERT_EQ(prefixed.error, 0);
		EXPECT_EQ(prefixed.read("cpuset.x"), "0\n");
		// Legacy groups have the legacy core files only.
		std::vector<std::string> names = prefixed.list("");
		for (const char *f : {"cgroup.procs", "tasks", "notify_on_release", "release_agent", "cgroup.clone_children",
				      "cgroup.sane_behavior"})
			EXPECT_TRUE(has(names, f)) << f;
		for (const char *f : {"cgroup.subtree_control", "cgroup.events", "cgroup.freeze", "cgroup.threads"})
			EXPECT_FALSE(has(names, f)) << f;
	});
}

TEST_F(CgroupLegacy, RemountRefusesNewFlagsOrNamesAndGroups)
{
	run([] {
		legacy_mount m({"none", "name=r"});
		ASSERT_EQ(m.error, 0);
		struct {
			std::vector<std::string> opts;
			int error;
		} cases[] = {
			{{"none", "name=r", "xattr"}, -EINVAL},
			{{"none", "name=other"}, -EINVAL},
			{{"none", "name=r", "noprefix"}, -EINVAL},
		};
		// The options go through the same two stages as a real remount: parsing, which stops at
		// the first refusal, then reconfigure, which runs only if all of them parsed.
		for (auto &c : cases) {
			struct fs_context *fc = fs_context_for_reconfigure(m.mnt->mnt_root, 0, 0);
			ASSERT_FALSE(IS_ERR(fc));
			int ret = 0;
			for (auto &o : c.opts) {
				ret = parse_option(fc, o);
				if (ret)
					break;
			}
			std::string log;
			if (!ret)
				log = captured([&] { ret = fc->ops->reconfigure(fc); });
			put_fs_context(fc);
			EXPECT_EQ(ret, c.error) << c.opts.back();
			// The noprefix row is refused for using that flag without cpuset, a different check
			// from the comparison with the mounted flags and name, so no mismatch message is
			// expected.
			if (c.opts.back() != "noprefix")
				EXPECT_NE(log.find("option or name mismatch, new: 0x"), std::string::npos) << log;
		}
		// A hierarchy with groups keeps its controllers.
		ASSERT_EQ(m.mkdir("g"), 0);
		struct fs_context *fc = fs_context_for_reconfigure(m.mnt->mnt_root, 0, 0);
		ASSERT_EQ(vfs_parse_fs_string(fc, "none", nullptr, 0), 0);
		ASSERT_EQ(vfs_parse_fs_string(fc, "name", "r", 1), 0);
		// The options equal the mounted ones, so the refusal comes from the existence of group g
		// alone.
		EXPECT_EQ(fc->ops->reconfigure(fc), -EBUSY);
		put_fs_context(fc);
		ASSERT_EQ(m.rmdir("g"), 0);
	});
}

/* ---- pid lists ---- */

struct threads_state {
	std::atomic<int> up{0};
	std::atomic<bool> end{false};
	std::atomic<int> n{0};
	// Room for the process's first thread and the three it starts, in the order they arrive.
	pid_t tids[4];
};

int extra_thread(void *arg)
{
	auto *s = static_cast<threads_state *>(arg);
	// The atomic increment gives each thread a slot of its own. The slot is filled before up is
	// raised, so a waiter that sees up at 4 can read all four ids.
	s->tids[s->n++] = current->pid;
	s->up++;
	while (!s->end)
		yield();
	return 0;
}

std::vector<pid_t> ascending(std::vector<pid_t> v)
{
	// Insertion sort: each element moves left past larger ones. For 5, 3, 4 the steps give 3, 5, 4
	// and then 3, 4, 5.
	for (size_t i = 1; i < v.size(); i++)
		for (size_t j = i; j > 0 && v[j - 1] > v[j]; j--) {
			pid_t t = v[j];
			v[j] = v[j - 1];
			v[j - 1] = t;
		}
	return v;
}

std::vector<pid_t> ids_of(const std::string &text)
{
	// Parsing stops at the first text that is not a number, so an empty file and an "error" text
	// both give an empty list.
	std::vector<pid_t> ids;
	std::istringstream in(text);
	pid_t id;
	while (in >> id)
		ids.push_back(id);
	return ids;
}

TEST_F(CgroupLegacy, ProcsListsAProcessOnceAndTasksEachThreadAscending)
{
	run([] {
		// With SIGCHLD ignored, an exiting child would be reaped at once and the wait4 below would
		// find nothing. The table starts at signal 1, hence the index minus one.
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		legacy_mount m({"none", "name=pids"});
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(m.mkdir("p"), 0);
		// The child's threads use s and body on this stack, so the wait4 near the end must return
		// before the two go out of scope.
		threads_state s;
		std::function<void()> body = [&s] {
			s.tids[s.n++] = current->pid;
			for (int i = 0; i < 3; i++)
				EXPECT_GT(kernel_thread(extra_thread, &s, CLONE_THREAD | CLONE_SIGHAND), 0);
			s.up++;
			while (!s.end)
				yield();
		};
		pid_t pid = user_process::fork_process(&body);
		ASSERT_GT(pid, 0);
		ASSERT_TRUE(wait_until([&] { return s.up.load() == 4; }));
		std::string p = std::to_string(pid);
		// Writing to cgroup.procs moves the whole process, so all four threads go along with the
		// one id.
		ASSERT_EQ(m.write("p/cgroup.procs", p), (ssize_t)p.size());
		// Taken before the first read, and done_at after the last, to bound the moment at which
		// the timers were last set.
		unsigned long read_at = jiffies;
		EXPECT_EQ(m.read("p/cgroup.procs"), p + "\n");
		std::vector<pid_t> want = ascending(std::vector<pid_t>(s.tids, s.tids + 4));
		EXPECT_EQ(ids_of(m.read("p/tasks")), want);
		// Read in pieces smaller than a line, the list reads the same.
		std::string whole = m.read("p/tasks");
		// Three bytes at a time makes reads end in the middle of an id, so the reader has to carry
		// the rest of a line over to the next call.
		EXPECT_EQ(m.read("p/tasks", 3), whole);
		unsigned long done_at = jiffies;
		// The lists stay one second after the last read, per kind.
		struct cgroup *g = m.group("p");
		int lists = 0;
		struct legacy_pid_list *l;
		list_for_each_entry(l, &g->pidlists, links) {
			lists++;
			EXPECT_TRUE(delayed_work_pending(&l->destroy_dwork));
			// One second is 250 jiffies here. With the first read at jiffy 1000 and the last done
			// at 1003, a timer must expire from 1250 to 1253.
			EXPECT_GE(l->destroy_dwork.timer.expires, read_at + 250);
			EXPECT_LE(l->destroy_dwork.timer.expires, done_at + 250);
		}
		// One list for cgroup.procs and one for tasks; the repeated reads of tasks share theirs.
		EXPECT_EQ(lists, 2);
		// One thread moved out alone leaves the others listed.
		ASSERT_EQ(m.write("tasks", std::to_string(want[1])), (ssize_t)std::to_string(want[1]).size());
		want.erase(want.begin() + 1);
		EXPECT_EQ(ids_of(m.read("p/tasks")), want);
		EXPECT_EQ(m.read("p/cgroup.procs"), p + "\n");
		s.end = true;
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
		EXPECT_EQ(m.read("p/tasks"), "");
		// Removing the group frees its lists at once (the sanitizer sees any left).
		ASSERT_EQ(m.rmdir("p"), 0);
	});
}

// A pid record of two levels: the initial namespace's number and one in a child namespace.
// This build makes no child namespaces of its own; the reader and one member borrow such a
// record for the length of the test.
struct two_level_pid {
	struct pid pid;
	struct upid child;
};
// The kernel finds a task's number in a namespace at numbers[level], so the child's record has to
// lie exactly where numbers[1] would be.
static_assert(offsetof(two_level_pid, child) == offsetof(struct pid, numbers) + sizeof(struct upid));

// Shared by all guards, each of which fills in the same level and parent. The reader and the
// member must point at this one object to count as being in the same namespace.
struct pid_namespace child_pid_ns;

// The task carries a record that also numbers it nr in child_pid_ns until the guard goes.
struct in_child_ns {
	struct task_struct *tsk;
	struct pid *old_pid, *old_tgid;
	two_level_pid rec = {};
	in_child_ns(struct task_struct *t, int nr) : tsk(t)
	{
		child_pid_ns.level = 1;
		child_pid_ns.parent = &init_pid_ns;
		old_pid = t->thread_pid;
		old_tgid = t->signal->pids[PIDTYPE_TGID];
		rec.pid.level = 1;
		// The initial namespace's number is kept, so readers there see the same id while the guard
		// is in place.
		rec.pid.numbers[0] = old_pid->numbers[0];
		rec.child = {nr, &child_pid_ns};
		// Published only after the record is complete, because other CPUs may follow the pointer
		// at any moment.
		WRITE_ONCE(t->thread_pid, &rec.pid);
		// Only a thread group leader has the same record as its thread and group id. For another
		// thread, swapping the group's record would renumber the whole process.
		if (old_tgid == old_pid)
			WRITE_ONCE(t->signal->pids[PIDTYPE_TGID], &rec.pid);
	}
	~in_child_ns()
	{
		WRITE_ONCE(tsk->signal->pids[PIDTYPE_TGID], old_tgid);
		WRITE_ONCE(tsk->thread_pid, old_pid);
		// The record is part of the guard, so RCU readers that already picked up its address must
		// finish before the guard's memory goes.
		synchronize_rcu();
	}
};

TEST_F(CgroupLegacy, AReaderInAChildPidNamespaceSeesOnlyItsIds)
{
	run([] {
		legacy_mount m({"none", "name=pidns"});
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(m.mkdir("p"), 0);
		member outside(m, "p", 2, "tasks"), inside(m, "p", 2, "tasks");
		ASSERT_EQ(outside.result, 1);
		ASSERT_EQ(inside.result, 1);
		// The lists ascend by id, so this text counts on outside, made first, having the smaller
		// one.
		std::string both = std::to_string(outside.task()->pid) + "\n" + std::to_string(inside.task()->pid) + "\n";
		{
			// The list is built for the reader's namespace: inside is number 7 there, while
			// outside has no number in it and is left out. Both guards end with this block, before
			// the next reads.
			in_child_ns member_ns(inside.task(), 7);
			in_child_ns reader_ns(current, 3);
			EXPECT_EQ(m.read("p/tasks"), "7\n");
			EXPECT_EQ(m.read("p/cgroup.procs"), "7\n");
		}
		// The initial namespace's lists are kept apart from the child's.
		EXPECT_EQ(m.read("p/tasks"), both);
		EXPECT_EQ(m.read("p/cgroup.procs"), both);
		int lists = 0;
		struct legacy_pid_list *l;
		list_for_each_entry(l, &m.group("p")->pidlists, links) lists++;
		// Two kinds of file times two namespaces.
		EXPECT_EQ(lists, 4);
		outside.leave();
		inside.leave();
		drain();
		ASSERT_EQ(m.rmdir("p"), 0);
	});
}

// Reads from one open file in pieces of one line each, up to the end.
std::vector<pid_t> read_rest(struct file *f, loff_t *pos, size_t piece)
{
	std::string text;
	std::vector<char> buf(piece);
	for (;;) {
		ssize_t n = kernel_read(f, buf.data(), piece, pos);
		// Advances *pos, so a caller can start in the middle of a file and carry on from there. A
		// negative result fails the test and also ends the loop.
		EXPECT_GE(n, 0);
		if (n <= 0)
			break;
		text.append(buf.data(), (size_t)n);
	}
	return ids_of(text);
}

TEST_F(CgroupLegacy, AChunkedReadResumesAboveTheLastIdPrinted)
{
	run([] {
		legacy_mount m({"none", "name=chunks"});
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(m.mkdir("p"), 0);
		// Made one after another, so their ids ascend; all have as many digits.
		std::vector<std::unique_ptr<member>> ms;
		for (int i = 0; i < 3; i++)
			ms.push_back(std::make_unique<member>(m, "p", 2, "tasks"));
		pid_t a = ms[0]->task()->pid, b = ms[1]->task()->pid, c = ms[2]->task()->pid;
		ASSERT_LT(a, b);
		ASSERT_LT(b, c);
		// The digits and the newline. Since a and c are equally long and b lies between them, a
		// read of this size returns exactly one line.
		size_t line = std::to_string(a).size() + 1;
		ASSERT_EQ(std::to_string(c).size() + 1, line);

		// Unchanged list: one line per read gives every id once.
		{
			struct file *f = m.open("p/tasks", O_RDONLY);
			ASSERT_FALSE(IS_ERR(f));
			loff_t pos = 0;
			EXPECT_EQ(read_rest(f, &pos, line), (std::vector<pid_t>{a, b, c}));
			fput(f);
		}

		struct file *f = m.open("p/tasks", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		loff_t pos = 0;
		std::vector<char> buf(line);
		ASSERT_EQ(kernel_read(f, buf.data(), line, &pos), (ssize_t)line);
		EXPECT_EQ(std::string(buf.data(), line), std::to_string(a) + "\n");
		// Between reads: b, due next, leaves; the reader (an id below a) and d (above c)
		// join; another open file rebuilds the shared list.
		ASSERT_LT(current->pid, a);
		ASSERT_EQ(m.write("tasks", std::to_string(b)), (ssize_t)std::to_string(b).size());
		ms.push_back(std::make_unique<member>(m, "p", 2, "tasks"));
		pid_t d = ms[3]->task()->pid;
		ASSERT_GT(d, c);
		ASSERT_EQ(m.write("p/tasks", "0"), 1);
		std::string me = std::to_string(current->pid);
		EXPECT_EQ(m.read("p/tasks"),
			  me + "\n" + std::to_string(a) + "\n" + std::to_string(c) + "\n" + std::to_string(d) + "\n");
		// Resuming goes by id, not by position. With ids 20, 21, 22 and 20 already printed, the
		// list becomes 10, 20, 22, 23; position 1 would print 20 again, while going on above 20
		// gives 22 and 23.
		EXPECT_EQ(read_rest(f, &pos, line), (std::vector<pid_t>{c, d}));
		fput(f);

		// The reader itself joined p above and has to leave it, or the group could not be removed.
		ASSERT_EQ(m.write("tasks", "0"), 1);
		for (auto &x : ms)
			x->leave();
		drain();
		ASSERT_EQ(m.rmdir("p"), 0);
	});
}

TEST_F(CgroupLegacy, AttachTaskAllFollowsTheOtherTaskOnEveryLegacyHierarchy)
{
	run([] {
		cgroup_mount v2;
		ASSERT_EQ(cg_mkdir("v"), 0);
		legacy_mount h1({"none", "name=h1"}), h2({"none", "name=h2"});
		ASSERT_EQ(h1.error, 0);
		ASSERT_EQ(h2.error, 0);
		ASSERT_EQ(h1.mkdir("a"), 0);
		ASSERT_EQ(h2.mkdir("b"), 0);
		ASSERT_EQ(h2.mkdir("b/c"), 0);
		// The two start in different groups on both hierarchies, so each hierarchy has a move to
		// make. The target starts in h1's root because nothing has moved it there.
		member from(h1, "a", 2, "tasks"), target(h2, "", 2, "tasks");
		std::string id = std::to_string(from.task()->pid);
		ASSERT_EQ(h2.write("b/c/tasks", id), (ssize_t)id.size());
		ASSERT_EQ(v2.write("v/cgroup.procs", id), (ssize_t)id.size());
		// The first task is the one followed, the second the one moved.
		EXPECT_EQ(cgroup_attach_task_all(from.task(), target.task()), 0);
		std::string both = id + "\n" + std::to_string(target.task()->pid) + "\n";
		EXPECT_EQ(h1.read("a/tasks"), both);
		EXPECT_EQ(h2.read("b/c/tasks"), both);
		// The default hierarchy is not one of them.
		EXPECT_EQ(v2.read("v/cgroup.procs"), id + "\n");
		from.leave();
		target.leave();
		drain();
		ASSERT_EQ(h2.rmdir("b/c"), 0);
		ASSERT_EQ(h2.rmdir("b"), 0);
		ASSERT_EQ(h1.rmdir("a"), 0);
		remove_all({"v"});
	});
}

TEST_F(CgroupLegacy, AMountThatFindsItsHierarchyDyingWaitsAndGetsAFreshOne)
{
	run([] {
		int roots = cgroup_root_count;
		// On the heap, so that the mount can be ended in the middle of the test.
		auto *old = new legacy_mount({"none", "name=dying"});
		ASSERT_EQ(old->error, 0);
		ASSERT_EQ(old->write("release_agent", "/sbin/old"), 9);
		// Held past its last mount: the hierarchy is dying but not yet gone.
		struct cgroup *old_root = &old->root()->cgrp;
		// Without this reference the delete below could free the root that the rest of the test
		// looks at.
		cgroup_get(old_root);
		delete old;
		ASSERT_TRUE(percpu_ref_is_dying(&old_root->self.refcnt));
		// Timers here run only as the test moves the clock: the mount waits on another task.
		sim_task mounter;
		std::atomic<int> error{0};
		// Both start as the opposite of what is expected, so a mounter that never gets to set them
		// fails the checks.
		std::atomic<bool> mounted{true}, restart{false};
		mounter.start(2, [&] {
			movable();
			legacy_mount again({"none", "name=dying"});
			error = again.error;
			mounted = again.mnt != nullptr;
			// The call is run again by the return to user space.
			restart = test_thread_flag(TIF_SIGPENDING);
			// This task does not return to user space, where the flag would be used up, so it is
			// cleared by hand.
			clear_thread_flag(TIF_SIGPENDING);
		});
		unsigned long before = jiffies;
		// Each round moves the clock by one jiffy. The bound turns a mount that never returns into
		// a failed test instead of a hang.
		for (int i = 0; i < 1000 && !mounter.done(); i++)
			jiffy_passes();
		ASSERT_TRUE(mounter.finish());
		// The mount must sleep before giving up rather than spin through restarts. At 250 jiffies
		// a second, 10 ms rounds up to 3 jiffies.
		EXPECT_GE(jiffies - before, msecs_to_jiffies(10));
		EXPECT_EQ(error, -ERESTARTNOINTR);
		EXPECT_FALSE(mounted);
		EXPECT_TRUE(restart);
		cgroup_put(old_root);
		drain();
		EXPECT_EQ(cgroup_root_count, roots);
		legacy_mount fresh({"none", "name=dying"});
		ASSERT_EQ(fresh.error, 0);
		EXPECT_FALSE(percpu_ref_is_dying(&fresh.root()->cgrp.self.refcnt));
		// The old hierarchy had /sbin/old here; an empty agent means nothing was carried over from
		// it.
		EXPECT_EQ(fresh.read("release_agent"), "\n");
		EXPECT_EQ(cgroup_root_count, roots + 1);
	});
}

TEST_F(CgroupLegacy, MovePermissionIsTheOpenersUidOrTheWritersNiceCapability)
{
	run([] {
		legacy_mount m({"none", "name=perm"});
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(m.mkdir("q"), 0);
		struct {
			uid_t opener_euid;
			uid_t target_uid, target_suid;
			bool writer_nice;
			// A 1 stands for success, which the write reports as the length of the id it was
			// given.
			long result;
		} cases[] = {
			{0, 2000, 2000, false, 1},
			{1000, 1000, 2000, false, 1},
			{1000, 2000, 1000, false, 1},
			{1000, 2000, 2000, true, 1},
			{1000, 2000, 2000, false, -EACCES},
			// The effective uid is the target's but neither its real nor its saved one.
			{1000, 2000, 3000, false, -EACCES},
		};
		for (auto &c : cases) {
			sim_task target;
			struct completion ready, release;
			init_completion(&ready);
			init_completion(&release);
			target.start(2, [&] {
				movable();
				struct cred *nc = prepare_creds();
				nc->uid = KUIDT_INIT(c.target_uid);
				nc->suid = KUIDT_INIT(c.target_suid);
				// Where the real uid is 2000 the effective one is 3000, matching no opener. In the
				// third row the saved uid, 1000, is therefore the only one that can let the move
				// through.
				nc->euid = KUIDT_INIT(c.target_uid == 2000 ? 3000 : c.target_uid);
				commit_creds(nc);
				// Signalled after commit_creds, so the move is judged against the new ids.
				complete(&ready);
				wait_for_completion(&release);
			});
			wait_for_completion(&ready);
			// The opener keeps file-system rights of root so that the open itself passes.
			struct cred *opener = prepare_creds();
			// Only the effective uid changes. The open file keeps these credentials, and the later
			// write is judged by their uid.
			opener->euid = KUIDT_INIT(c.opener_euid);
			const struct cred *old = override_creds(opener);
			struct file *f = m.open("q/tasks", O_WRONLY);
			revert_creds(old);
			put_cred(opener);
			ASSERT_FALSE(IS_ERR(f));
			struct cred *writer = prepare_creds();
			// The writer keeps its own uid and loses just this capability, so a row refused here
			// was not rescued by who the writer is.
			if (!c.writer_nice)
				cap_lower(writer->cap_effective, CAP_SYS_NICE);
			old = override_creds(writer);
			std::string id = std::to_string(target.task()->pid);
			loff_t pos = 0;
			ssize_t n = kernel_write(f, id.data(), id.size(), &pos);
			revert_creds(old);
			put_cred(writer);
			fput(f);
			EXPECT_EQ(n, c.result == 1 ? (ssize_t)id.size() : c.result)
				<< c.opener_euid << " " << c.target_uid << "/" << c.target_suid << " " << c.writer_nice;
			// Moves the target back to the root group, so that q is empty again before the next
			// row and the final rmdir.
			if (c.result == 1)
				ASSERT_EQ(m.write("tasks", id), (ssize_t)id.size());
			complete(&release);
			ASSERT_TRUE(target.finish());
		}
		drain();
		ASSERT_EQ(m.rmdir("q"), 0);
	});
}

TEST_F(CgroupLegacy, ReleaseAgentTakesTheOpenersRightsNotTheWriters)
{
	run([] {
		legacy_mount m({"none", "name=agent"});
		ASSERT_EQ(m.error, 0);
		struct cred *weak = prepare_creds();
		cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
		const struct cred *old = override_creds(weak);
		struct file *f = m.open("release_agent", O_WRONLY);
		revert_creds(old);
		put_cred(weak);
		ASSERT_FALSE(IS_ERR(f));
		loff_t pos = 0;
		// The write runs with full rights again, so -EPERM can only come from the credentials held
		// by the open file.
		EXPECT_EQ(kernel_write(f, "/sbin/x", 7, &pos), -EPERM);
		fput(f);
		EXPECT_EQ(m.read("release_agent"), "\n");
		// All 14 bytes count as written: two blanks, 11 characters of path and a newline. The
		// blanks and the newline are not stored.
		EXPECT_EQ(m.write("release_agent", "  /sbin/agent\n"), 14);
		EXPECT_EQ(m.read("release_agent"), "/sbin/agent\n");
		EXPECT_EQ(m.read("notify_on_release"), "0\n");
		EXPECT_EQ(m.write("notify_on_release", "7"), 1);
		// The file holds a flag, so any nonzero number, here 7, reads back as 1.
		EXPECT_EQ(m.read("notify_on_release"), "1\n");
		ASSERT_EQ(m.mkdir("n"), 0);
		EXPECT_EQ(m.read("n/notify_on_release"), "1\n");
		EXPECT_EQ(m.write("n/notify_on_release", "0"), 1);
		EXPECT_EQ(m.read("n/notify_on_release"), "0\n");
		ASSERT_EQ(m.rmdir("n"), 0);
	});
}

TEST_F(CgroupLegacy, RenameStaysInTheParentAndRefusesFilesAndNewlines)
{
	run([] {
		legacy_mount m({"none", "name=ren"});
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(m.mkdir("a"), 0);
		ASSERT_EQ(m.mkdir("b"), 0);
		struct kernfs_node *a = m.group("a")->kn, *b = m.group("b")->kn, *root = m.group("")->kn;
		// Comes with a reference, dropped by kernfs_put once the renames that use it are done.
		struct kernfs_node *file = kernfs_find_and_get(a, "tasks");
		ASSERT_NE(file, nullptr);
		// As the directory operation of kernfs calls it: both nodes held active.
		auto rename = [](struct kernfs_node *kn, struct kernfs_node *parent, const char *name) {
			EXPECT_TRUE(kernfs_active_get(kn));
			EXPECT_TRUE(kernfs_active_get(parent));
			int ret = cgroup1_kf_syscall_ops.rename(kn, parent, name);
			kernfs_active_put(parent);
			kernfs_active_put(kn);
			return ret;
		};
		// A newline in a group's name would break files that list group paths one per line.
		EXPECT_EQ(rename(a, root, "x\ny"), -EINVAL);
		EXPECT_EQ(rename(file, a, "t2"), -ENOTDIR);
		// The new parent differs from the present one: a group can be given a new name but not a
		// new place.
		EXPECT_EQ(rename(a, b, "a"), -EIO);
		kernfs_put(file);
		EXPECT_EQ(rename(a, root, "c"), 0);
		EXPECT_EQ(m.group("a"), nullptr);
		ASSERT_NE(m.group("c"), nullptr);
		EXPECT_EQ(m.read("c/notify_on_release"), "0\n");
		ASSERT_EQ(m.rmdir("c"), 0);
		ASSERT_EQ(m.rmdir("b"), 0);
	});
}

TEST_F(CgroupLegacy, StatisticsAndBulkMovesServeLegacyGroupsOnly)
{
	run([] {
		cgroup_mount v2;
		legacy_mount m({"none", "name=bulk"});
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(m.mkdir("from"), 0);
		ASSERT_EQ(m.mkdir("to"), 0);
		std::vector<std::unique_ptr<sim_task>> sleepers;
		struct completion release;
		init_completion(&release);
		for (int i = 0; i < 2; i++) {
			sleepers.push_back(std::make_unique<sim_task>());
			// Belongs to this round of the loop. The wait below keeps it alive until the sleeper
			// has set it, which is the sleeper's last use of it.
			std::atomic<bool> in{false};
			sleepers.back()->start(2, [&] {
				movable();
				EXPECT_EQ(m.write("from/tasks", "0"), 1);
				in = true;
				wait_for_completion(&release);
			});
			ASSERT_TRUE(wait_until([&] { return in.load(); }));
		}
		// Both wait in an uninterruptible sleep.
		for (auto &t : sleepers)
			ASSERT_TRUE(wait_until([&] { return READ_ONCE(t->task()->state) == TASK_UNINTERRUPTIBLE; }));
		struct path p;
		ASSERT_EQ(vfs_path_lookup(m.mnt->mnt_root, m.mnt, "from", 0, &p), 0);
		struct cgroupstats st = {};
		EXPECT_EQ(cgroupstats_build(&st, p.dentry), 0);
		EXPECT_EQ(st.nr_uninterruptible, 2u);
		// The counters are unsigned, so a zero sum means that neither sleeper was counted in a
		// second state.
		EXPECT_EQ(st.nr_running + st.nr_sleeping + st.nr_stopped + st.nr_io_wait, 0u);
		path_put(&p);
		struct path q;
		ASSERT_EQ(vfs_path_lookup(v2.mnt->mnt_root, v2.mnt, "", 0, &q), 0);
		// The path is that of the default hierarchy's root, whose groups these statistics do not
		// serve.
		EXPECT_EQ(cgroupstats_build(&st, q.dentry), -EINVAL);
		path_put(&q);
		EXPECT_EQ(cgroup_transfer_tasks(&cgrp_dfl_root.cgrp, m.group("from")), -EINVAL);
		EXPECT_EQ(cgroup_transfer_tasks(m.group("to"), m.group("from")), 0);
		EXPECT_EQ(m.read("from/tasks"), "");
		EXPECT_EQ(ids_of(m.read("to/tasks")).size(), 2u);
		// Both sleepers wait on the same completion, and complete would wake just one of them.
		complete_all(&release);
		for (auto &t : sleepers)
			ASSERT_TRUE(t->finish());
		drain();
		ASSERT_EQ(m.rmdir("from"), 0);
		ASSERT_EQ(m.rmdir("to"), 0);
	});
}

} // namespace
