// The calls on process groups, sessions and names, from kernel tasks of their own.
#include <gtest/gtest.h>

#include <string>

#include "../locking/tests/sleepers.h"
#include "cred_fixture.h"
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/signal_struct.h>
#include <ombri/sys.h>
#include <ombri/task.h>
#include <ombri/fs_struct.h>
#include <ombri/sched.h>
#include <ombri/utsname.h>
#include <ombri/compat.h>
#include <ombri/page_alloc.h>
#include <uapi/ombri/sysinfo.h>
#include <uapi/ombri/wait.h>
#include <uapi/ombri/signal.h>
#include <vector>
#include <uapi/ombri/personality.h>
#include <uapi/ombri/prctl.h>
#include <atomic>
#include <ombri/completion.h>

namespace {

// Runs fn as the current task of a new kernel thread on CPU 1 and returns once it has finished.
// State that a call leaves on the task, such as group or session leadership, goes with it, so a
// case that needs a fresh task makes another call. An ASSERT that fails inside fn leaves only fn.
void as_task(std::function<void()> fn)
{
	sim_task t;
	// Kernel threads inherit kthreadd's ignored signals, so their children would be reaped
	// as they end: the task plays a process that waits for its own.
	t.start(1, [fn = std::move(fn)] {
		// Signals count from 1 and the action array from 0, hence the minus one.
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		fn();
	});
	ASSERT_TRUE(t.finish());
}

// umask swaps in the mask's permission bits and answers the mask it replaced.
TEST(Umask, SwapsInThePermissionBitsAndAnswersTheOld)
{
	as_task([] {
		// A context of its own, so that no other task's mask changes.
		ASSERT_EQ(ksys_unshare(CLONE_FS), 0);
		// A known start: the first step below expects to get 022 back.
		sys_umask(022);
		const struct {
			int mask;
			long old;
			int now;
		} steps[] = {
			{0777, 022, 0777},
			{01777, 0777, 0777}, // the sticky bit is no permission bit
			{0, 0777, 0},
			{-1, 0, 0777},
			{022, 0777, 022},
		};
		// The steps chain: each old value is the mask the row above left. In the fourth row -1 has
		// every bit set and is cut to 0777, which the fifth row then gets back.
		for (const auto &st : steps) {
			EXPECT_EQ(sys_umask(st.mask), st.old) << std::oct << st.mask;
			EXPECT_EQ(current->fs->umask, st.now) << std::oct << st.mask;
		}
	});
}

TEST(Sessions, SetsidAndSetpgid)
{
	as_task([] {
		pid_t me = sys_getpid();
		EXPECT_EQ(me, current->tgid);
		EXPECT_EQ(sys_gettid(), current->pid);
		EXPECT_EQ(sys_getppid(), current->real_parent->tgid);
		// Must hold at the start: were the task already a group leader, setpgid(0, 0) would show
		// nothing and the setsid below would be refused for another reason.
		EXPECT_NE(sys_getpgid(0), me);

		// Its own group first: a group leader may not start a session.
		EXPECT_EQ(sys_setpgid(0, -1), -EINVAL);
		EXPECT_EQ(sys_setpgid(99999, 0), -ESRCH);
		ASSERT_EQ(sys_setpgid(0, 0), 0);
		EXPECT_EQ(sys_getpgid(0), me);
		EXPECT_EQ(sys_getpgrp(), me);
		EXPECT_EQ(sys_setsid(), -EPERM);
	});
	// A second task, because the first one now leads a group and could no longer start a session.
	as_task([] {
		pid_t me = sys_getpid();
		EXPECT_EQ(sys_setsid(), me);
		EXPECT_EQ(sys_getsid(0), me);
		EXPECT_EQ(sys_getpgid(0), me);
		EXPECT_TRUE(current->signal->leader);
		EXPECT_EQ(sys_setsid(), -EPERM) << "already leads its session";
		EXPECT_EQ(sys_setpgid(0, 0), -EPERM) << "a session leader cannot move";
		EXPECT_EQ(sys_getsid(99999), -ESRCH);
	});
}

// These tests write the global name record and the personality of the test's own task, so both are
// copied as the fixture is built and put back before the base class cleans up.
class Uts : public cred_test::Creds {
protected:
	struct new_utsname saved = init_uts_ns.name;
	unsigned int saved_personality = current->personality;
	void TearDown() override
	{
		init_uts_ns.name = saved;
		current->personality = saved_personality;
		Creds::TearDown();
	}
};

TEST_F(Uts, UnameAndItsPersonalities)
{
	auto u = um.alloc<struct new_utsname>();
	current->personality = 0;
	ASSERT_EQ(sys_uname(u), 0);
	EXPECT_STREQ(u->sysname, "Ombri");
	EXPECT_STREQ(u->release, "5.4.233-wnxt-perf");
	EXPECT_STREQ(u->machine, "aarch64");

	// The 2.6 form adds 60 to the second number of the real release: 5.4 becomes 2.6.(60 + 4) =
	// 2.6.64, and the text after the version digits is kept.
	current->personality = UNAME26;
	ASSERT_EQ(sys_uname(u), 0);
	EXPECT_STREQ(u->release, "2.6.64-wnxt-perf");

	// The filler shows that the call itself writes the padding: six letters and three zero bytes
	// are compared.
	memset(u->machine, 0x55, sizeof(u->machine));
	current->personality = PER_OMBRI32;
	ASSERT_EQ(sys_uname(u), 0);
	EXPECT_EQ(std::string(u->machine, 9), std::string("armv8l\0\0\0", 9));
	EXPECT_EQ(sys_uname(um.end<struct new_utsname>()), -EFAULT);
}

TEST_F(Uts, SetHostAndDomainName)
{
	auto name = um.alloc<char>(80);
	memset(name.k, 'h', 80);
	struct Case {
		long (*call)(char *, int);
		int len;
		long want;
	} cases[] = {
		{sys_sethostname, 65, -EINVAL}, {sys_sethostname, -1, -EINVAL}, {sys_sethostname, 64, 0},
		{sys_sethostname, 3, 0},	{sys_setdomainname, 65, -EINVAL}, {sys_setdomainname, 5, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.call(name, c.len), c.want) << c.len;
	// All 65 bytes are compared: three letters and 62 zeros. The 64-letter name set just before
	// must be wiped, or its tail would still show here.
	EXPECT_EQ(std::string(init_uts_ns.name.nodename, 65), std::string("hhh") + std::string(62, '\0'));
	EXPECT_STREQ(init_uts_ns.name.domainname, "hhhhh");
	EXPECT_EQ(sys_sethostname(um.end<char>(), 1), -EFAULT);

	// The length 65 gave -EINVAL in the table; without the capability the same length gives
	// -EPERM.
	cred_test::without_capability unprivileged(CAP_SYS_ADMIN);
	EXPECT_EQ(sys_sethostname(name, 3), -EPERM);
	EXPECT_EQ(sys_setdomainname(name, 65), -EPERM) << "the right is checked first";
}

} // namespace

namespace {

extern "C" long compat_sys_wait4(pid_t pid, int *stat_addr, int options, struct compat_rusage *ru);
extern "C" long compat_sys_waitid(int which, pid_t pid, void *infop, int options, struct compat_rusage *uru);

// Ends the thread with the low byte of code in bits 8 to 15, where a wait status keeps the exit
// code: 7 becomes 0x700. It never returns.
int exit_with_code(void *code)
{
	do_exit(((int)(long)code & 0xff) << 8);
}

TEST(CompatWait, RusageAndSiginfoLayouts)
{
	as_task([] {
		std::vector<unsigned char> mem(4096, 0xee);
		constexpr unsigned long BASE = 0x30000;
		// User address BASE + n is now mem[n], so what the calls store can be read straight from
		// the vector.
		host_user_window(BASE, mem.data(), mem.size());
		pid_t child = kernel_thread(exit_with_code, (void *)7L, SIGCHLD);
		ASSERT_GT(child, 0);
		EXPECT_EQ(compat_sys_wait4(child, (int *)BASE, 0, (struct compat_rusage *)(BASE + 64)), child);
		int status;
		memcpy(&status, mem.data(), 4);
		EXPECT_EQ(status, 7 << 8);
		// The record starts at 64: two times of 8 bytes and fourteen 4-byte counters make 72, so
		// byte 135 is its last and byte 136 must keep the filler.
		EXPECT_NE(mem[64 + 71], 0xee) << "all 72 bytes written";
		EXPECT_EQ(mem[64 + 72], 0xee) << "and no more";

		child = kernel_thread(exit_with_code, (void *)9L, SIGCHLD);
		ASSERT_GT(child, 0);
		// Filled again so that nothing left by the first wait can pass for the second one's
		// output.
		memset(mem.data(), 0xee, mem.size());
		EXPECT_EQ(compat_sys_waitid(P_PID, child, (void *)BASE, WEXITED, nullptr), 0);
		s32 si[6];
		memcpy(si, mem.data(), sizeof(si));
		EXPECT_EQ(si[0], SIGCHLD);
		EXPECT_EQ(si[2], CLD_EXITED);
		EXPECT_EQ(si[3], child) << "the pid at offset 12";
		EXPECT_EQ(si[4], 0) << "root's uid";
		// waitid gives the plain exit code, not the shifted status that wait4 stored for the first
		// child.
		EXPECT_EQ(si[5], 9);
		EXPECT_EQ(compat_sys_wait4(-1, nullptr, 0, nullptr), -ECHILD);
	});
}

} // namespace

namespace {

TEST(Usage, GetrusageAndSysinfo)
{
	as_task([] {
		std::vector<unsigned char> mem(4096, 0xee);
		constexpr unsigned long BASE = 0x40000;
		host_user_window(BASE, mem.data(), mem.size());
		auto *ru = (struct rusage *)BASE;
		EXPECT_EQ(sys_getrusage(-2, ru), -EINVAL) << "both is for wait only";
		EXPECT_EQ(sys_getrusage(2, ru), -EINVAL);
		// Nanoseconds: 2.5 s splits into 2 seconds and 500000 microseconds.
		current->utime = 2500000000ULL;
		ASSERT_EQ(sys_getrusage(RUSAGE_THREAD, ru), 0);
		struct rusage r;
		memcpy(&r, mem.data(), sizeof(r));
		EXPECT_EQ(r.ru_utime.tv_sec, 2);
		EXPECT_EQ(r.ru_utime.tv_usec, 500000);
		ASSERT_EQ(sys_getrusage(RUSAGE_SELF, ru), 0);
		memcpy(&r, mem.data(), sizeof(r));
		EXPECT_GE(r.ru_utime.tv_sec, 2) << "the group includes the caller";
		ASSERT_EQ(sys_getrusage(RUSAGE_CHILDREN, ru), 0);
		// Only 6 bytes of the window remain after this address, so the copy runs off its end.
		EXPECT_EQ(sys_getrusage(RUSAGE_SELF, (struct rusage *)(BASE + 4090)), -EFAULT);

		struct sysinfo si;
		ASSERT_EQ(do_sysinfo(&si), 0);
		EXPECT_EQ(si.procs, nr_threads);
		EXPECT_EQ(si.mem_unit, 1u) << "bytes, since the total fits";
		EXPECT_EQ(si.totalram, totalram_pages() * 4096);
		EXPECT_GE(si.uptime, 0);
		EXPECT_EQ(sys_sysinfo((struct sysinfo *)BASE), 0);
		EXPECT_EQ(sys_sysinfo((struct sysinfo *)(BASE + 4090)), -EFAULT);
	});
}

} // namespace

namespace {

// Holds both descendants alive while the test looks at their flags.
struct completion sub_gate;
std::atomic<struct task_struct *> grandchild{nullptr};

int sub_wait(void *)
{
	wait_for_completion(&sub_gate);
	return 0;
}

// Starts the grandchild, publishes it for the test, then waits at the same gate and reaps it. The
// published pointer stays good after the RCU section because the grandchild cannot end before the
// gate opens.
int sub_child(void *)
{
	pid_t g = kernel_thread(sub_wait, nullptr, SIGCHLD);
	rcu_read_lock();
	grandchild = find_task_by_vpid(g);
	rcu_read_unlock();
	sub_wait(nullptr);
	return kernel_wait4(g, nullptr, 0, nullptr) == g ? 0 : 1;
}

TEST(Subreaper, MarksEveryDescendant)
{
	as_task([] {
		init_completion(&sub_gate);
		grandchild = nullptr;
		pid_t b = kernel_thread(sub_child, nullptr, SIGCHLD);
		ASSERT_GT(b, 0);
		// Both descendants must exist before the flag is set, or the test would not show that
		// existing ones get marked.
		while (!grandchild.load())
			yield();
		rcu_read_lock();
		struct task_struct *bt = find_task_by_vpid(b);
		rcu_read_unlock();
		ASSERT_NE(bt, nullptr);
		EXPECT_FALSE(bt->signal->has_child_subreaper);

		ASSERT_EQ(sys_prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
		EXPECT_TRUE(current->signal->is_child_subreaper);
		EXPECT_TRUE(bt->signal->has_child_subreaper);
		EXPECT_TRUE(grandchild.load()->signal->has_child_subreaper);
		std::vector<unsigned char> mem(64, 0xee);
		host_user_window(0x50000, mem.data(), mem.size());
		ASSERT_EQ(sys_prctl(PR_GET_CHILD_SUBREAPER, 0x50000, 0, 0, 0), 0);
		EXPECT_EQ(mem[0], 1);

		ASSERT_EQ(sys_prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
		EXPECT_FALSE(current->signal->is_child_subreaper);
		// Two tasks wait at the gate, so a single completion would not do, and it has to open
		// before the wait for b or that wait would never end.
		complete_all(&sub_gate);
		EXPECT_EQ(kernel_wait4(b, nullptr, 0, nullptr), b);
	});
}

} // namespace
