// The legacy freezer controller on the host, booted in its own slot: freezing flowing down
// a subtree and back, self and parent requests kept apart, a child made under a frozen
// group, a newcomer that makes its group and the ancestors freezing again, tasks that skip
// the freezer, and the state file's refusals.
#include "cgroup_fixture.h"
#include "../../tests/user_process.h"

#include <ombri/freezer.h>

namespace {

using namespace cgroup_test;

struct LegacyFreezer : testing::Test {
	void SetUp() override
	{
		with_legacy_freezer = true;
		boot();
	}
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
// turn, as a return to user space does, and so freezes when asked; a held one never does;
// a skipping one is marked as not to be waited for.
struct process {
	enum kind { spinning, held, skipping };
	kind how;
	std::atomic<bool> up{false}, end{false};
	pid_t pid = 0;
	std::function<void()> body;
	explicit process(kind k) : how(k)
	{
		body = [this] {
			// User processes freeze; the kernel task this one was forked from would not.
			current->flags &= ~PF_NOFREEZE;
			if (how == skipping)
				current->flags |= PF_FREEZER_SKIP;
			up = true;
			while (!end) {
				if (how == spinning && signal_pending(current)) {
					struct ksignal ksig;
					get_signal(&ksig);
				}
				yield();
			}
		};
		pid = user_process::fork_process(&body);
		EXPECT_GT(pid, 0);
		EXPECT_TRUE(wait_until([&] { return up.load(); }));
	}
	~process()
	{
		end = true;
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
	}
};

std::string state(legacy_mount &m, const std::string &g) { return m.read(g + "/freezer.state"); }

std::string flags(legacy_mount &m, const std::string &g)
{
	return m.read(g + "/freezer.self_freezing") + m.read(g + "/freezer.parent_freezing");
}

TEST_F(LegacyFreezer, FreezingFlowsDownAndSelfAndParentRequestsStayApart)
{
	run([] {
		legacy_mount m({"freezer"});
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(m.mkdir("p"), 0);
		ASSERT_EQ(m.mkdir("p/c"), 0);
		int before = atomic_read(&system_freezing_cnt);
		EXPECT_EQ(m.write("p/freezer.state", "FROZEN"), 6);
		EXPECT_EQ(state(m, "p"), "FROZEN\n");
		EXPECT_EQ(state(m, "p/c"), "FROZEN\n");
		EXPECT_EQ(atomic_read(&system_freezing_cnt), before + 2);
		// Thawing the child alone leaves it under its parent's request.
		EXPECT_EQ(m.write("p/c/freezer.state", "THAWED"), 6);
		EXPECT_NE(state(m, "p/c"), "THAWED\n");
		EXPECT_EQ(flags(m, "p/c"), "0\n1\n");
		// A child frozen by itself stays frozen when its parent thaws.
		EXPECT_EQ(m.write("p/c/freezer.state", "FROZEN"), 6);
		EXPECT_EQ(flags(m, "p/c"), "1\n1\n");
		EXPECT_EQ(m.write("p/freezer.state", "THAWED"), 6);
		EXPECT_EQ(state(m, "p"), "THAWED\n");
		EXPECT_EQ(state(m, "p/c"), "FROZEN\n");
		EXPECT_EQ(flags(m, "p/c"), "1\n0\n");
		EXPECT_EQ(m.write("p/c/freezer.state", "THAWED"), 6);
		EXPECT_EQ(state(m, "p/c"), "THAWED\n");
		EXPECT_EQ(atomic_read(&system_freezing_cnt), before);
		// A child made under a frozen group is frozen from the start; its removal takes
		// its request back.
		EXPECT_EQ(m.write("p/freezer.state", "FROZEN"), 6);
		ASSERT_EQ(m.mkdir("p/n"), 0);
		EXPECT_EQ(state(m, "p/n"), "FROZEN\n");
		EXPECT_EQ(flags(m, "p/n"), "0\n1\n");
		ASSERT_EQ(m.rmdir("p/n"), 0);
		drain();
		EXPECT_EQ(m.write("p/freezer.state", "THAWED"), 6);
		EXPECT_EQ(atomic_read(&system_freezing_cnt), before);
		// Refused words change nothing.
		for (const char *bad : {"FREEZING", "x", "frozen", ""}) {
			EXPECT_EQ(m.write("p/freezer.state", bad), *bad ? -EINVAL : 0) << bad;
			EXPECT_EQ(state(m, "p"), "THAWED\n") << bad;
		}
		// The root has no state of its own.
		EXPECT_EQ(m.read("freezer.state"), "error -2");
		ASSERT_EQ(m.rmdir("p/c"), 0);
		ASSERT_EQ(m.rmdir("p"), 0);
	});
}

TEST_F(LegacyFreezer, ANewcomerMakesItsGroupAndAncestorsFreezingUntilItFroze)
{
	run([] {
		legacy_mount m({"freezer"});
		ASSERT_EQ(m.error, 0);
		ASSERT_EQ(m.mkdir("a"), 0);
		ASSERT_EQ(m.mkdir("a/b"), 0);
		EXPECT_EQ(m.write("a/freezer.state", "FROZEN"), 6);
		EXPECT_EQ(state(m, "a"), "FROZEN\n");
		{
			// One that never reaches the freezer keeps both freezing.
			process h(process::held);
			ASSERT_EQ(m.write("a/b/cgroup.procs", std::to_string(h.pid)), (ssize_t)std::to_string(h.pid).size());
			EXPECT_EQ(state(m, "a/b"), "FREEZING\n");
			EXPECT_EQ(state(m, "a"), "FREEZING\n");
			ASSERT_EQ(m.write("cgroup.procs", std::to_string(h.pid)), (ssize_t)std::to_string(h.pid).size());
		}
		{
			// One that freezes: done once a read finds it frozen.
			process s(process::spinning);
			ASSERT_EQ(m.write("a/b/cgroup.procs", std::to_string(s.pid)), (ssize_t)std::to_string(s.pid).size());
			EXPECT_TRUE(wait_until([&] { return state(m, "a") == "FROZEN\n"; }));
			EXPECT_EQ(state(m, "a/b"), "FROZEN\n");
			// Thawed, it runs on and leaves.
			EXPECT_EQ(m.write("a/freezer.state", "THAWED"), 6);
			EXPECT_EQ(state(m, "a/b"), "THAWED\n");
		}
		EXPECT_EQ(m.write("a/freezer.state", "FROZEN"), 6);
		{
			// Tasks that skip the freezer count as frozen.
			process k1(process::skipping), k2(process::skipping);
			for (pid_t pid : {k1.pid, k2.pid})
				ASSERT_EQ(m.write("a/b/cgroup.procs", std::to_string(pid)), (ssize_t)std::to_string(pid).size());
			EXPECT_EQ(state(m, "a/b"), "FROZEN\n");
			EXPECT_EQ(state(m, "a"), "FROZEN\n");
			EXPECT_EQ(m.write("a/freezer.state", "THAWED"), 6);
		}
		drain();
		ASSERT_EQ(m.rmdir("a/b"), 0);
		ASSERT_EQ(m.rmdir("a"), 0);
	});
}

} // namespace
