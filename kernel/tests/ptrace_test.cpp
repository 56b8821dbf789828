// The tracer's access rule over real credentials, and what a tracer's exit does to its
// tracees with and without PTRACE_O_EXITKILL, with kernel tasks playing the processes.
#include <gtest/gtest.h>
#include <atomic>
#include <string>

#include "user_process.h"
#include "cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/ptrace.h>
#include <ombri/sched.h>
#include <ombri/task.h>

extern "C" long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);

namespace {

using user_process::as_process;
using user_process::fork_process;

// A process that sleeps until told to end or killed; records which.
struct sleeper {
	// Atomic because the sleeper's task and the task that forked it both touch them while running
	// side by side.
	std::atomic<bool> end{false}, killed{false}, ready{false};
	struct task_struct *task = nullptr;
	uid_t uid;
	// Handed to fork_process by address and captures this, so the sleeper object must stay alive
	// until its process has been waited for.
	std::function<void()> body;
	explicit sleeper(uid_t u) : uid(u)
	{
		body = [this] {
			cred_test::become(uid, uid);
			task = current;
			ready = true;
			// The state is set before the conditions are tested again, so a stop() or fatal signal
			// arriving in between puts the task back to running and schedule() does not sleep
			// through it.
			while (!end && !fatal_signal_pending(current)) {
				set_current_state(TASK_INTERRUPTIBLE);
				if (!end && !fatal_signal_pending(current))
					schedule();
				__set_current_state(TASK_RUNNING);
			}
			killed = fatal_signal_pending(current);
		};
	}
	// Must return before task is used: body stores task first and sets ready after it.
	void wait_ready()
	{
		while (!ready)
			schedule();
	}
	void stop()
	{
		// Set before the wake-up, so the woken loop sees it and leaves instead of sleeping again.
		end = true;
		wake_up_process(task);
	}
};

TEST(PtraceAccess, TheCredentialRule)
{
	cred_test::boot_once();
	as_process([] {
		sleeper other(1000);
		pid_t pid = fork_process(&other.body);
		ASSERT_GT(pid, 0);
		other.wait_ready();
		struct task_struct *t = other.task;
		const struct {
			const char *what;
			uid_t uid, fsuid;
			bool cap;
			unsigned int mode;
			bool allowed;
		} cases[] = {
			{"root with CAP_SYS_PTRACE", 0, 0, true, PTRACE_MODE_ATTACH_REALCREDS, true},
			{"the same user", 1000, 1000, false, PTRACE_MODE_ATTACH_REALCREDS, true},
			{"another user", 1001, 1001, false, PTRACE_MODE_ATTACH_REALCREDS, false},
			{"another user, file-system ids match", 1001, 1000, false, PTRACE_MODE_READ_FSCREDS, true},
			{"another user, real ids asked", 1001, 1000, false, PTRACE_MODE_READ_REALCREDS, false},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.what);
			// The row's identity is a copy on this stack, so both pointers go back to the saved
			// credentials before mine leaves scope.
			const struct cred *saved_real = current->real_cred, *saved = current->cred;
			struct cred mine = *current->cred;
			mine.uid = mine.euid = mine.suid = KUIDT_INIT(c.uid);
			mine.gid = mine.egid = mine.sgid = KGIDT_INIT(c.uid);
			mine.fsuid = KUIDT_INIT(c.fsuid);
			mine.fsgid = KGIDT_INIT(c.fsuid);
			mine.cap_effective = c.cap ? cap_full_set() : cap_empty_set();
			current->real_cred = current->cred = &mine;
			EXPECT_EQ(ptrace_may_access(t, c.mode), c.allowed);
			// Of these rows only "another user" gets here. The rows that are allowed skip the real
			// call, since a successful attach would change the sleeper for the rows after it.
			if (!c.allowed && (c.mode & PTRACE_MODE_ATTACH))
				EXPECT_EQ(sys_ptrace(PTRACE_ATTACH, pid, 0, 0), -EPERM);
			current->real_cred = saved_real;
			current->cred = saved;
		}
		EXPECT_TRUE(ptrace_may_access(current, PTRACE_MODE_ATTACH_REALCREDS)) << "one's own group";
		testing::internal::CaptureStderr();
		// The mode names neither file-system nor real credentials, so it is refused with a warning
		// whoever asks.
		EXPECT_FALSE(ptrace_may_access(t, PTRACE_MODE_ATTACH));
		std::string out = testing::internal::GetCapturedStderr();
		EXPECT_NE(out.find("denying ptrace access check without PTRACE_MODE_*CREDS"), std::string::npos);
		other.stop();
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
		EXPECT_FALSE(other.killed);
	});
}

// The tracer seizes its sibling with the options given and exits; the tracee is detached
// then, killed when PTRACE_O_EXITKILL was set.
void tracer_exits(unsigned long options, bool want_killed)
{
	cred_test::boot_once();
	as_process([options, want_killed] {
		// An ignored SIGCHLD would let exiting children be reaped on their own, and the waits
		// below would find none.
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		sleeper tracee(0);
		pid_t tracee_pid = fork_process(&tracee.body);
		ASSERT_GT(tracee_pid, 0);
		tracee.wait_ready();
		// Starts as neither success nor an error code, so a tracer that never made the call fails
		// the check for 0.
		long seized = 1;
		std::function<void()> tracer = [&] { seized = sys_ptrace(PTRACE_SEIZE, tracee_pid, 0, options); };
		pid_t tracer_pid = fork_process(&tracer);
		ASSERT_GT(tracer_pid, 0);
		// The tracer returns right after seizing, so once it is reaped its exit has already dealt
		// with the tracee. The task checks below come before the tracee's own wait, while its task
		// is still there to read.
		EXPECT_EQ(kernel_wait4(tracer_pid, nullptr, 0, nullptr), tracer_pid);
		EXPECT_EQ(seized, 0);
		EXPECT_EQ(tracee.task->ptrace, 0u) << "detached at the tracer's exit";
		EXPECT_EQ(tracee.task->parent, current) << "reports to its parent again";
		// Not called in the killed case: setting end would let the sleeper leave its loop without
		// the fatal signal and blur what ended it.
		if (!want_killed)
			tracee.stop();
		EXPECT_EQ(kernel_wait4(tracee_pid, nullptr, 0, nullptr), tracee_pid);
		EXPECT_EQ(tracee.killed, want_killed);
	});
}

TEST(PtraceExit, ExitkillKillsTheTracees) { tracer_exits(PTRACE_O_EXITKILL, true); }
TEST(PtraceExit, WithoutExitkillTheyRunOn) { tracer_exits(0, false); }

} // namespace
