// The default hierarchy's freezer on the host: "cgroup.freeze" and what "cgroup.events" says
// of it, inheritance through descendants, tasks parked in the signal code's trap, moved
// between frozen and thawed groups and killed there, kernel threads that never freeze, and
// the file's refusals.
#include "cgroup_fixture.h"
#include "../../tests/user_process.h"

#include <ombri/sched/jobctl.h>
#include <ombri/signal.h>
#include <uapi/ombri/wait.h>

#include <memory>

namespace {

using namespace cgroup_test;

struct CgroupFreezer : testing::Test {
	void SetUp() override { boot(); }
	static void run(std::function<void()> fn)
	{
		proc_test::run_in_task([fn] {
			movable();
			current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
			fn();
		});
	}
};

// A user process of the calling task. A spinning one goes through the signal code on every
// turn, as a process on its way back to user space does; a held one never does, as one
// busy in the kernel. It runs until told to end or killed, and is reaped by the destructor.
struct process {
	enum kind { spinning, held };
	kind how;
	std::atomic<bool> up{false}, end{false};
	std::atomic<long> turns{0};
	struct task_struct *task = nullptr;
	pid_t pid = 0;
	std::function<void()> body;
	explicit process(kind k = spinning) : how(k)
	{
		body = [this] {
			task = current;
			up = true;
			while (!end) {
				if (how == spinning && signal_pending(current)) {
					struct ksignal ksig;
					get_signal(&ksig);
				}
				turns++;
				yield();
			}
		};
		pid = user_process::fork_process(&body);
		EXPECT_GT(pid, 0);
		EXPECT_TRUE(wait_until([&] { return up.load(); }));
	}
	~process() { reap(); }
	void reap()
	{
		if (!pid)
			return;
		end = true;
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
		pid = 0;
	}
	bool frozen() const { return task->frozen; }
	// Whether it still runs: its turns go on over a while.
	bool runs() const
	{
		long before = turns;
		return wait_until([&] { return turns > before + 3; });
	}
	bool stays_put() const
	{
		long before = turns;
		settle();
		return turns == before;
	}
};

int move(cgroup_mount &m, const std::string &grp, pid_t pid)
{
	return (int)m.write(path_of(grp, "cgroup.procs"), std::to_string(pid));
}

std::string events(cgroup_mount &m, const std::string &grp) { return m.read(path_of(grp, "cgroup.events")); }
bool frozen(cgroup_mount &m, const std::string &grp)
{
	return events(m, grp).find("frozen 1\n") != std::string::npos;
}
bool reaches_frozen(cgroup_mount &m, const std::string &grp)
{
	return wait_until([&] { return frozen(m, grp); });
}

using frozen_probe = event_probe<register_trace_cgroup_notify_frozen, unregister_trace_cgroup_notify_frozen>;

/* ---- groups without tasks ---- */

TEST_F(CgroupFreezer, EmptyGroupIsFrozenAtOnceAndARepeatedRequestTellsNothing)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("e"), 0);
		frozen_probe probe;
		EXPECT_EQ(m.write("e/cgroup.freeze", "1"), 1);
		EXPECT_EQ(events(m, "e"), "populated 0\nfrozen 1\n");
		EXPECT_EQ(m.read("e/cgroup.freeze"), "1\n");
		EXPECT_EQ(m.write("e/cgroup.freeze", "1\n"), 2);
		EXPECT_EQ(probe.lines, (std::vector<std::string>{"/e 1"}));
		EXPECT_EQ(m.write("e/cgroup.freeze", "0"), 1);
		EXPECT_EQ(events(m, "e"), "populated 0\nfrozen 0\n");
		EXPECT_EQ(probe.lines, (std::vector<std::string>{"/e 1", "/e 0"}));
		remove_all({"e"});
	});
}

TEST_F(CgroupFreezer, SelfFrozenChildOutlastsItsParentsFreeze)
{
	run([] {
		cgroup_mount m;
		for (const char *p : {"p", "p/c"})
			ASSERT_EQ(cg_mkdir(p), 0);
		struct cgroup *p = group("p"), *c = group("p/c");
		ASSERT_EQ(m.write("p/c/cgroup.freeze", "1"), 1);
		EXPECT_EQ(c->freezer.e_freeze, 1);
		EXPECT_FALSE(frozen(m, "p"));
		ASSERT_EQ(m.write("p/cgroup.freeze", "1"), 1);
		EXPECT_EQ(c->freezer.e_freeze, 2);
		EXPECT_EQ(p->freezer.e_freeze, 1);
		EXPECT_TRUE(frozen(m, "p"));
		EXPECT_EQ(p->freezer.nr_frozen_descendants, 1);
		// A child made now, under two freezes, starts frozen and is counted above.
		ASSERT_EQ(cg_mkdir("p/c/g"), 0);
		EXPECT_EQ(group("p/c/g")->freezer.e_freeze, 2);
		EXPECT_TRUE(frozen(m, "p/c/g"));
		EXPECT_EQ(p->freezer.nr_frozen_descendants, 2);
		ASSERT_EQ(m.write("p/cgroup.freeze", "0"), 1);
		EXPECT_EQ(c->freezer.e_freeze, 1);
		EXPECT_FALSE(frozen(m, "p"));
		EXPECT_TRUE(frozen(m, "p/c"));
		EXPECT_TRUE(frozen(m, "p/c/g"));
		EXPECT_EQ(p->freezer.nr_frozen_descendants, 2);
		// Removing the frozen grandchild takes it out of the counts again.
		ASSERT_EQ(cg_rmdir("p/c/g"), 0);
		EXPECT_EQ(p->freezer.nr_frozen_descendants, 1);
		EXPECT_EQ(c->freezer.nr_frozen_descendants, 0);
		ASSERT_EQ(m.write("p/c/cgroup.freeze", "0"), 1);
		EXPECT_FALSE(frozen(m, "p/c"));
		EXPECT_EQ(p->freezer.nr_frozen_descendants, 0);
		remove_all({"p", "p/c"});
	});
}

/* ---- tasks in the trap ---- */

TEST_F(CgroupFreezer, TasksParkInTheTrapAndRunAgainOnThaw)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("f"), 0);
		{
			process a, b;
			ASSERT_EQ(move(m, "f", a.pid), (int)std::to_string(a.pid).size());
			ASSERT_EQ(move(m, "f", b.pid), (int)std::to_string(b.pid).size());
			ASSERT_EQ(m.write("f/cgroup.freeze", "1"), 1);
			ASSERT_TRUE(reaches_frozen(m, "f"));
			EXPECT_EQ(events(m, "f"), "populated 1\nfrozen 1\n");
			EXPECT_TRUE(a.frozen());
			EXPECT_TRUE(b.frozen());
			EXPECT_EQ(group("f")->freezer.nr_frozen_tasks, 2);
			EXPECT_TRUE(a.stays_put());
			EXPECT_TRUE(b.stays_put());
			ASSERT_EQ(m.write("f/cgroup.freeze", "0"), 1);
			EXPECT_FALSE(frozen(m, "f"));
			EXPECT_TRUE(a.runs());
			EXPECT_TRUE(b.runs());
			EXPECT_TRUE(wait_until([&] { return !a.frozen() && !b.frozen(); }));
			EXPECT_EQ(group("f")->freezer.nr_frozen_tasks, 0);
		}
		remove_all({"f"});
	});
}

TEST_F(CgroupFreezer, MovesCarryTheFrozenStateWithTheTask)
{
	run([] {
		cgroup_mount m;
		for (const char *p : {"cold", "warm"})
			ASSERT_EQ(cg_mkdir(p), 0);
		{
			process stay, leave;
			ASSERT_GT(move(m, "cold", stay.pid), 0);
			ASSERT_GT(move(m, "cold", leave.pid), 0);
			ASSERT_EQ(m.write("cold/cgroup.freeze", "1"), 1);
			ASSERT_TRUE(reaches_frozen(m, "cold"));

			// Out of a frozen group into a thawed one: it runs, the source stays frozen.
			ASSERT_GT(move(m, "warm", leave.pid), 0);
			EXPECT_TRUE(leave.runs());
			EXPECT_TRUE(wait_until([&] { return !leave.frozen(); }));
			EXPECT_EQ(events(m, "cold"), "populated 1\nfrozen 1\n");
			EXPECT_EQ(group("cold")->freezer.nr_frozen_tasks, 1);
			EXPECT_EQ(group("warm")->freezer.nr_frozen_tasks, 0);
			EXPECT_FALSE(frozen(m, "warm"));

			// Into a frozen group: it freezes there, and the group is frozen again once it
			// parked.
			ASSERT_GT(move(m, "cold", leave.pid), 0);
			ASSERT_TRUE(reaches_frozen(m, "cold"));
			EXPECT_TRUE(leave.frozen());
			EXPECT_TRUE(leave.stays_put());
			EXPECT_EQ(group("cold")->freezer.nr_frozen_tasks, 2);
			ASSERT_EQ(m.write("cold/cgroup.freeze", "0"), 1);
			EXPECT_TRUE(stay.runs());
			EXPECT_TRUE(leave.runs());
		}
		remove_all({"cold", "warm"});
	});
}

TEST_F(CgroupFreezer, KilledFrozenTaskExitsAndTheRestStaysFrozen)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("k"), 0);
		{
			process victim, other;
			ASSERT_GT(move(m, "k", victim.pid), 0);
			ASSERT_GT(move(m, "k", other.pid), 0);
			ASSERT_EQ(m.write("k/cgroup.freeze", "1"), 1);
			ASSERT_TRUE(reaches_frozen(m, "k"));
			// A stop or a catchable signal waits for the thaw; SIGKILL does not.
			ASSERT_EQ(kill_pid(find_vpid(victim.pid), SIGKILL, 1), 0);
			ASSERT_TRUE(wait_until([&] { return READ_ONCE(victim.task->exit_state) != 0; }));
			EXPECT_EQ(victim.task->exit_code, SIGKILL);
			EXPECT_EQ(kernel_wait4(victim.pid, nullptr, 0, nullptr), victim.pid);
			victim.pid = 0;
			EXPECT_EQ(events(m, "k"), "populated 1\nfrozen 1\n");
			EXPECT_EQ(group("k")->freezer.nr_frozen_tasks, 1);
			EXPECT_TRUE(other.frozen());
			ASSERT_EQ(m.write("k/cgroup.freeze", "0"), 1);
			EXPECT_TRUE(other.runs());
		}
		remove_all({"k"});
	});
}

TEST_F(CgroupFreezer, KernelThreadKeepsItsGroupFromFreezing)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("kt"), 0);
		{
			member kthread(m, "kt");
			ASSERT_EQ(kthread.result, 1);
			ASSERT_TRUE(kthread.task()->flags & PF_KTHREAD);
			process user;
			ASSERT_GT(move(m, "kt", user.pid), 0);
			ASSERT_EQ(m.write("kt/cgroup.freeze", "1"), 1);
			ASSERT_TRUE(wait_until([&] { return user.frozen(); }));
			settle();
			EXPECT_EQ(events(m, "kt"), "populated 1\nfrozen 0\n");
			EXPECT_FALSE(kthread.task()->jobctl & JOBCTL_TRAP_FREEZE);
			EXPECT_FALSE(kthread.task()->frozen);
			// Once the thread is gone, the group is frozen.
			kthread.leave();
			EXPECT_TRUE(reaches_frozen(m, "kt"));
			ASSERT_EQ(m.write("kt/cgroup.freeze", "0"), 1);
		}
		remove_all({"kt"});
	});
}

// A group that holds tasks and children is frozen only when both are: a parent's own task
// that has not reached the trap, or a child still freezing, keeps the parent at frozen 0.
TEST_F(CgroupFreezer, ParentIsFrozenOnlyWithItsOwnTasksAndItsChildren)
{
	struct {
		const char *held_in;   // where the task that never reaches the trap sits
		const char *spinning_in; // where the one that does sits
		bool parent_frozen, child_frozen;
	} cases[] = {
		{"mp", "mp/c", false, true},
		{"mp/c", "mp", false, false},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.held_in);
		run([&k] {
			cgroup_mount m;
			for (const char *p : {"mp", "mp/c"})
				ASSERT_EQ(cg_mkdir(p), 0);
			{
				process held(process::held), spinning;
				ASSERT_GT(move(m, k.held_in, held.pid), 0);
				ASSERT_GT(move(m, k.spinning_in, spinning.pid), 0);
				frozen_probe probe;
				ASSERT_EQ(m.write("mp/cgroup.freeze", "1"), 1);
				ASSERT_TRUE(wait_until([&] { return spinning.frozen(); }));
				settle();
				EXPECT_FALSE(held.frozen());
				EXPECT_EQ(frozen(m, "mp"), k.parent_frozen);
				EXPECT_EQ(frozen(m, "mp/c"), k.child_frozen);
				for (auto &line : probe.lines)
					EXPECT_NE(line, "/mp 1");
				// The held one leaves: now everything is frozen, the parent last.
				held.reap();
				EXPECT_TRUE(reaches_frozen(m, "mp"));
				EXPECT_TRUE(frozen(m, "mp/c"));
				ASSERT_EQ(m.write("mp/cgroup.freeze", "0"), 1);
				EXPECT_TRUE(spinning.runs());
			}
			remove_all({"mp", "mp/c"});
		});
	}
}

/* ---- the file ---- */

TEST_F(CgroupFreezer, FileRefusesWhatIsNotZeroOrOne)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("b"), 0);
		struct {
			const char *text;
			ssize_t result;
			const char *after;
		} cases[] = {
			{"2", -ERANGE, "0\n"},  {"-1", -ERANGE, "0\n"}, {"x", -EINVAL, "0\n"},  {"1x", -EINVAL, "0\n"},
			{"0x1", 3, "1\n"},     {"00", 2, "0\n"},       {" 1 \n", 4, "1\n"},
			{"010", -ERANGE, "1\n"}, {"0", 1, "0\n"},
		};
		for (auto &c : cases) {
			EXPECT_EQ(m.write("b/cgroup.freeze", c.text), c.result) << c.text;
			EXPECT_EQ(m.read("b/cgroup.freeze"), c.after) << c.text;
		}
		// The root group has no such file.
		EXPECT_EQ(m.write("cgroup.freeze", "1"), -ENOENT);
		remove_all({"b"});
	});
}

} // namespace
