// Signals on the host's simulated machine: queueing and the order of delivery, the pending
// limit, group stops and their reports to the parent, init's immunity, and the system
// calls' checks on sizes, numbers, forged codes, the alternate stack and siginfo.
#include <gtest/gtest.h>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <vector>

#include "../locking/tests/sleepers.h"
#include "cred_fixture.h"

#include <ombri/errno.h>
#include <ombri/kthread.h>
#include <ombri/oom.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_calls.h>
#include <ombri/signal_compat.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <uapi/ombri/resource.h>
#include <uapi/ombri/wait.h>
#include <trace/events/signal.h>

extern "C" {
long sys_kill(pid_t pid, int sig);
long sys_tgkill(pid_t tgid, pid_t pid, int sig);
long sys_tkill(pid_t pid, int sig);
long sys_rt_sigqueueinfo(pid_t pid, int sig, siginfo_t *uinfo);
long sys_rt_sigaction(int sig, const struct sigaction *act, struct sigaction *oact, size_t sigsetsize);
long sys_rt_sigprocmask(int how, sigset_t *nset, sigset_t *oset, size_t sigsetsize);
long sys_rt_sigpending(sigset_t *uset, size_t sigsetsize);
long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo_t *uinfo, const struct __kernel_timespec *uts,
			 size_t sigsetsize);
long sys_sigaltstack(const stack_t *uss, stack_t *uoss);
long compat_sys_sigprocmask(int how, compat_old_sigset_t *nset, compat_old_sigset_t *oset);
}

namespace {

using cred_test::user_memory;

// A handler address: no frame is ever built on the host, it only has to be neither SIG_DFL
// nor SIG_IGN.
const __sighandler_t HANDLER = (__sighandler_t)0x1000;

// Kernel threads inherit kthreadd's record: every signal ignored, and no queue entries for
// kernel threads. A test's process drops both, as a user process has neither.
void become_process()
{
	current->flags &= ~PF_KTHREAD;
	spin_lock_irq(&current->sighand->siglock);
	for (auto &a : current->sighand->action)
		a = {};
	spin_unlock_irq(&current->sighand->siglock);
}

int run_process(void *arg)
{
	become_process();
	(*static_cast<std::function<void()> *>(arg))();
	return 0;
}

// Runs fn as a process (a child of a kernel task on CPU 1) and reaps it.
void as_process(std::function<void()> fn)
{
	sim_task t;
	t.start(1, [&fn] {
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		pid_t pid = kernel_thread(run_process, &fn, SIGCHLD);
		ASSERT_GT(pid, 0);
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
	});
	ASSERT_TRUE(t.finish());
}

void block_all()
{
	sigset_t all;
	sigfillset(&all);
	set_current_blocked(&all);
}

// Takes the next pending signal whether blocked or not.
int take(kernel_siginfo_t *info)
{
	sigset_t none;
	sigemptyset(&none);
	spin_lock_irq(&current->sighand->siglock);
	int sig = dequeue_signal(current, &none, info);
	spin_unlock_irq(&current->sighand->siglock);
	return sig;
}

void queue_value(user_memory &um, int sig, int value, long want)
{
	auto u = um.alloc<siginfo_t>();
	memset(u.k, 0, sizeof(siginfo_t));
	u->si_code = SI_QUEUE;
	u->si_int = value;
	EXPECT_EQ(sys_rt_sigqueueinfo(current->tgid, sig, u), want) << sig << " " << value;
}

TEST(SignalQueue, StandardSignalsMergeRealTimeOnesQueueAndFaultsComeFirst)
{
	as_process([] {
		user_memory um;
		block_all();
		ASSERT_EQ(sys_kill(current->tgid, SIGUSR1), 0);
		ASSERT_EQ(sys_kill(current->tgid, SIGUSR1), 0);
		queue_value(um, SIGRTMIN, 1, 0);
		queue_value(um, SIGRTMIN, 2, 0);
		ASSERT_EQ(send_sig_fault(SIGSEGV, SEGV_MAPERR, 0x1234, current), 0);
		struct {
			int sig, code, value;
		} want[] = {
			{SIGSEGV, SEGV_MAPERR, 0},
			{SIGUSR1, SI_USER, 0},
			{SIGRTMIN, SI_QUEUE, 1},
			{SIGRTMIN, SI_QUEUE, 2},
		};
		for (const auto &w : want) {
			kernel_siginfo_t info;
			ASSERT_EQ(take(&info), w.sig);
			EXPECT_EQ(info.si_code, w.code) << w.sig;
			if (w.code == SI_QUEUE)
				EXPECT_EQ(info.si_int, w.value);
			if (w.sig == SIGSEGV)
				EXPECT_EQ((unsigned long)info.si_addr, 0x1234UL);
			if (w.sig == SIGUSR1)
				EXPECT_EQ(info.si_pid, current->tgid);
		}
		kernel_siginfo_t info;
		EXPECT_EQ(take(&info), 0) << "the second SIGUSR1 was merged into the first";
		EXPECT_FALSE(signal_pending(current));
	});
}

TEST(SignalQueue, PendingLimitDropsInformationOfStandardSignalsAndRefusesQueuedRealTimeOnes)
{
	as_process([] {
		user_memory um;
		block_all();
		struct rlimit *lim = &current->signal->rlim[RLIMIT_SIGPENDING];
		struct rlimit saved = *lim;
		int before = atomic_read(&current_user()->sigpending);
		// At the limit of 1 the first entry is allowed, the second is not.
		lim->rlim_cur = (unsigned long)before + 1;
		queue_value(um, SIGRTMIN, 7, 0);
		queue_value(um, SIGRTMIN + 1, 8, -EAGAIN);
		kernel_siginfo_t info;
		ASSERT_EQ(take(&info), SIGRTMIN);
		EXPECT_EQ(info.si_int, 7);

		lim->rlim_cur = 0;
		// kill of a standard signal still goes through, with its information: the kernel
		// may go past the limit for codes that are not user space's own queued ones.
		ASSERT_EQ(sys_kill(current->tgid, SIGUSR1), 0);
		queue_value(um, SIGRTMIN, 9, -EAGAIN);
		// A real-time signal by kill is kept without its information.
		ASSERT_EQ(sys_kill(current->tgid, SIGRTMIN + 2), 0);
		ASSERT_EQ(take(&info), SIGUSR1);
		EXPECT_EQ(info.si_code, SI_USER);
		EXPECT_EQ(info.si_pid, current->tgid);
		ASSERT_EQ(take(&info), SIGRTMIN + 2);
		EXPECT_EQ(info.si_code, SI_USER);
		EXPECT_EQ(info.si_pid, 0) << "the lost information reads as pid 0";
		EXPECT_EQ(take(&info), 0);
		EXPECT_EQ(atomic_read(&current_user()->sigpending), before) << "every entry uncharged";
		*lim = saved;
	});
}

// ---- Group stop. ----

struct stop_group {
	std::atomic<int> running{0};
	std::atomic<bool> end{false};
	struct task_struct *threads[3];
	struct task_struct *parent;
	std::atomic<int> stopped_reports{0}, continued_reports{0};
} sg;

void on_generate(void *, int sig, const kernel_siginfo_t *info, struct task_struct *task, int, int result)
{
	if (sig != SIGCHLD || task != sg.parent || (unsigned long)info <= 1 || result != TRACE_SIGNAL_DELIVERED)
		return;
	if (info->si_code == CLD_STOPPED)
		sg.stopped_reports++;
	if (info->si_code == CLD_CONTINUED)
		sg.continued_reports++;
}

// What a thread does on its way back to user space, over and over, until SIGKILL ends it.
int group_thread(void *slot)
{
	sg.threads[(long)slot] = current;
	sg.running++;
	for (;;) {
		if (signal_pending(current)) {
			struct ksignal ksig;
			get_signal(&ksig);
		}
		yield();
	}
}

int group_leader(void *)
{
	// The parent blocks everything; its child starts with the same mask.
	sigset_t none;
	sigemptyset(&none);
	set_current_blocked(&none);
	for (long i = 1; i < 3; i++)
		EXPECT_GT(kernel_thread(group_thread, (void *)i, CLONE_THREAD | CLONE_SIGHAND), 0);
	return group_thread((void *)0);
}

bool all_stopped()
{
	for (auto *t : sg.threads)
		if (READ_ONCE(t->state) != TASK_STOPPED)
			return false;
	return true;
}

TEST(SignalStop, SigstopStopsEveryThreadAndTheParentHearsOnceOfStopAndContinue)
{
	as_process([] {
		sg.running = 0;
		sg.stopped_reports = sg.continued_reports = 0;
		sg.parent = current;
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = HANDLER;
		block_all();
		ASSERT_EQ(register_trace_signal_generate(on_generate, nullptr), 0);
		pid_t child = kernel_thread(group_leader, nullptr, SIGCHLD);
		ASSERT_GT(child, 0);
		ASSERT_TRUE(wait_until([] { return sg.running.load() == 3; }));

		ASSERT_EQ(sys_kill(child, SIGSTOP), 0);
		ASSERT_TRUE(wait_until(all_stopped));
		struct signal_struct *csig = sg.threads[0]->signal;
		EXPECT_TRUE(csig->flags & SIGNAL_STOP_STOPPED);
		ASSERT_TRUE(wait_until([] { return sg.stopped_reports.load() == 1; }));
		kernel_siginfo_t info;
		ASSERT_EQ(take(&info), SIGCHLD);
		EXPECT_EQ(info.si_code, CLD_STOPPED);
		EXPECT_EQ(info.si_status, SIGSTOP);
		EXPECT_EQ(info.si_pid, child);

		ASSERT_EQ(sys_kill(child, SIGCONT), 0);
		ASSERT_TRUE(wait_until([] { return sg.continued_reports.load() == 1; }));
		ASSERT_TRUE(wait_until([] {
			for (auto *t : sg.threads)
				if (READ_ONCE(t->state) == TASK_STOPPED)
					return false;
			return true;
		}));
		ASSERT_EQ(take(&info), SIGCHLD);
		EXPECT_EQ(info.si_code, CLD_CONTINUED);
		EXPECT_EQ(info.si_status, SIGCONT);
		EXPECT_FALSE(csig->flags & SIGNAL_STOP_STOPPED);

		// Wait's report of the continue is consumed once: a look with WNOWAIT leaves it,
		// the plain wait takes it, and after that there is nothing more to tell.
		struct waitid_info winfo = {};
		EXPECT_EQ(waitid_common(P_PID, child, &winfo, WCONTINUED | WNOHANG | WNOWAIT, nullptr), child);
		EXPECT_EQ(winfo.cause, CLD_CONTINUED);
		EXPECT_EQ(winfo.status, SIGCONT);
		EXPECT_EQ(winfo.pid, child);
		winfo = {};
		EXPECT_EQ(waitid_common(P_PID, child, &winfo, WCONTINUED | WNOHANG, nullptr), child);
		EXPECT_EQ(winfo.cause, CLD_CONTINUED);
		EXPECT_EQ(winfo.status, SIGCONT);
		winfo = {};
		EXPECT_EQ(waitid_common(P_PID, child, &winfo, WCONTINUED | WNOHANG, nullptr), 0);
		EXPECT_EQ(winfo.pid, 0);

		// A fatal signal with its default action ends every thread of the group at once.
		user_memory um;
		auto status = um.alloc<int>();
		ASSERT_EQ(sys_kill(child, SIGTERM), 0);
		EXPECT_EQ(kernel_wait4(child, status, 0, nullptr), child);
		EXPECT_EQ(*status.k & 0x7f, SIGTERM);
		EXPECT_EQ(sg.stopped_reports.load(), 1);
		EXPECT_EQ(sg.continued_reports.load(), 1);
		unregister_trace_signal_generate(on_generate, nullptr);
	});
}

std::atomic<bool> init_release{false};
int idle_until_released(void *);

// An exit(3): the code sits in the status word's second byte.
int exit_with_3(void *) { return 3 << 8; }

// The parent's record of a child's end, and a parent that does not wait for its children.
TEST(SignalChild, ExitIsReportedWithItsCauseAndNoCldWaitReapsAtOnce)
{
	as_process([] {
		block_all();
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = HANDLER;
		pid_t child = kernel_thread(exit_with_3, nullptr, SIGCHLD);
		ASSERT_GT(child, 0);
		EXPECT_EQ(kernel_wait4(child, nullptr, 0, nullptr), child);
		kernel_siginfo_t info;
		ASSERT_EQ(take(&info), SIGCHLD);
		EXPECT_EQ(info.si_code, CLD_EXITED);
		EXPECT_EQ(info.si_status, 3);
		EXPECT_EQ(info.si_pid, child);

		init_release = false;
		child = kernel_thread(idle_until_released, nullptr, SIGCHLD);
		ASSERT_GT(child, 0);
		ASSERT_EQ(sys_kill(child, SIGKILL), 0);
		EXPECT_EQ(kernel_wait4(child, nullptr, 0, nullptr), child);
		ASSERT_EQ(take(&info), SIGCHLD);
		EXPECT_EQ(info.si_code, CLD_KILLED);
		EXPECT_EQ(info.si_status, SIGKILL);

		current->sighand->action[SIGCHLD - 1].sa.sa_flags = SA_NOCLDWAIT;
		child = kernel_thread(exit_with_3, nullptr, SIGCHLD);
		ASSERT_GT(child, 0);
		EXPECT_EQ(kernel_wait4(child, nullptr, 0, nullptr), -ECHILD) << "reaped as it ended";
		ASSERT_EQ(take(&info), SIGCHLD) << "but still told";
		EXPECT_EQ(info.si_code, CLD_EXITED);
	});
}
int idle_until_released(void *)
{
	while (!init_release.load()) {
		if (signal_pending(current)) {
			struct ksignal ksig;
			get_signal(&ksig);
		}
		yield();
	}
	return 0;
}

TEST(SignalInit, InitIgnoresSigkillAndSigstopFromUserSpace)
{
	as_process([] {
		init_release = false;
		pid_t child = kernel_thread(idle_until_released, nullptr, SIGCHLD);
		ASSERT_GT(child, 0);
		struct task_struct *t = find_task_by_vpid(child);
		ASSERT_NE(t, nullptr);
		// The host holds pid 1 without a task: the child takes init's number for the case.
		pid_t tgid = t->tgid;
		t->tgid = 1;
		for (int sig : {SIGKILL, SIGSTOP})
			EXPECT_EQ(sys_kill(child, sig), 0);
		EXPECT_FALSE(sigismember(&t->signal->shared_pending.signal, SIGKILL));
		EXPECT_FALSE(sigismember(&t->signal->shared_pending.signal, SIGSTOP));
		EXPECT_FALSE(t->signal->flags & SIGNAL_GROUP_EXIT);
		t->tgid = tgid;
		init_release = true;
		EXPECT_EQ(kernel_wait4(child, nullptr, 0, nullptr), child);
	});
}

// ---- The calls' checks. ----

TEST(SignalCalls, SizesNumbersAndUnblockableSignals)
{
	as_process([] {
		user_memory um;
		auto set = um.alloc<sigset_t>();
		auto old = um.alloc<sigset_t>();
		auto act = um.alloc<struct sigaction>();
		struct {
			const char *what;
			long got, want;
		} cases[] = {
			{"sigprocmask size 4", sys_rt_sigprocmask(SIG_BLOCK, set, old, 4), -EINVAL},
			{"sigprocmask size 16", sys_rt_sigprocmask(SIG_BLOCK, set, old, 16), -EINVAL},
			{"sigprocmask how 3", sys_rt_sigprocmask(3, set, old, 8), -EINVAL},
			{"sigaction size 4", sys_rt_sigaction(SIGUSR1, act, nullptr, 4), -EINVAL},
			{"sigaction SIGKILL", sys_rt_sigaction(SIGKILL, act, nullptr, 8), -EINVAL},
			{"sigaction SIGSTOP", sys_rt_sigaction(SIGSTOP, act, nullptr, 8), -EINVAL},
			{"sigaction 0", sys_rt_sigaction(0, act, nullptr, 8), -EINVAL},
			{"sigaction 65", sys_rt_sigaction(65, act, nullptr, 8), -EINVAL},
			{"sigaction 64", sys_rt_sigaction(64, act, nullptr, 8), 0},
			{"sigaction SIGKILL read", sys_rt_sigaction(SIGKILL, nullptr, act, 8), 0},
			{"sigpending size 9", sys_rt_sigpending(set, 9), -EINVAL},
			{"sigpending size 4", sys_rt_sigpending(set, 4), 0},
			{"kill INT_MIN", sys_kill(INT_MIN, SIGUSR1), -ESRCH},
			{"kill missing", sys_kill(99999, 0), -ESRCH},
			{"kill 65", sys_kill(current->tgid, 65), -EINVAL},
			{"tgkill tgid 0", sys_tgkill(0, current->pid, SIGUSR1), -EINVAL},
			{"tkill pid 0", sys_tkill(0, SIGUSR1), -EINVAL},
			{"kill 0 probes", sys_kill(current->tgid, 0), 0},
		};
		for (const auto &c : cases)
			EXPECT_EQ(c.got, c.want) << c.what;

		// SIGKILL and SIGSTOP stay unblocked, through the call and through the frame
		// code's set_current_blocked (a forged frame's mask included).
		sigfillset(set.k);
		ASSERT_EQ(sys_rt_sigprocmask(SIG_SETMASK, set, old, 8), 0);
		EXPECT_FALSE(sigismember(&current->blocked, SIGKILL));
		EXPECT_FALSE(sigismember(&current->blocked, SIGSTOP));
		EXPECT_TRUE(sigismember(&current->blocked, SIGUSR1));
		sigset_t forged;
		sigfillset(&forged);
		set_current_blocked(&forged);
		EXPECT_FALSE(sigismember(&current->blocked, SIGKILL));
		EXPECT_FALSE(sigismember(&current->blocked, SIGSTOP));

		// A pending SIGCHLD goes when SIGCHLD is ignored.
		ASSERT_EQ(sys_kill(current->tgid, SIGCHLD), 0);
		ASSERT_EQ(sys_rt_sigpending(set, 8), 0);
		EXPECT_TRUE(sigismember(set.k, SIGCHLD)) << "blocked, so kept though ignored by default";
		*act.k = {};
		act->sa_handler = SIG_IGN;
		ASSERT_EQ(sys_rt_sigaction(SIGCHLD, act, nullptr, 8), 0);
		ASSERT_EQ(sys_rt_sigpending(set, 8), 0);
		EXPECT_FALSE(sigismember(set.k, SIGCHLD));

		// sigtimedwait: nothing pending and no time to wait is -EAGAIN; a pending one is
		// taken with its information.
		auto ts = um.alloc<struct __kernel_timespec>();
		auto info = um.alloc<siginfo_t>();
		sigemptyset(set.k);
		sigaddset(set.k, SIGUSR2);
		EXPECT_EQ(sys_rt_sigtimedwait(set, info, ts, 8), -EAGAIN);
		ts->tv_nsec = 1000000000;
		EXPECT_EQ(sys_rt_sigtimedwait(set, info, ts, 8), -EINVAL);
		ts->tv_nsec = 0;
		ASSERT_EQ(sys_kill(current->tgid, SIGUSR2), 0);
		memset(info.k, 0xff, sizeof(siginfo_t));
		EXPECT_EQ(sys_rt_sigtimedwait(set, info, ts, 8), SIGUSR2);
		EXPECT_EQ(info->si_signo, SIGUSR2);
		EXPECT_EQ(info->si_code, SI_USER);
		EXPECT_EQ(((unsigned char *)info.k)[127], 0) << "the bytes past the kernel's record are cleared";
	});
}

TEST(SignalCalls, QueuedInformationCannotBeForgedOrOversized)
{
	as_process([] {
		user_memory um;
		block_all();
		init_release = false;
		pid_t other = kernel_thread(idle_until_released, nullptr, SIGCHLD);
		ASSERT_GT(other, 0);
		auto u = um.alloc<siginfo_t>();
		struct {
			int code;
			pid_t to;
			int set_byte;
			long want;
		} cases[] = {
			{SI_USER, other, -1, -EPERM},
			{SI_KERNEL, other, -1, -EPERM},
			{SI_TKILL, other, -1, -EPERM},
			{SI_QUEUE, other, -1, 0},
			{SI_USER, 0, -1, 0},
			{SI_QUEUE, 0, 47, 0},
			{SI_QUEUE, 0, 48, -E2BIG},
			{SI_QUEUE, 0, 127, -E2BIG},
		};
		for (const auto &c : cases) {
			memset(u.k, 0, sizeof(siginfo_t));
			u->si_code = c.code;
			if (c.set_byte >= 0)
				((unsigned char *)u.k)[c.set_byte] = 1;
			pid_t to = c.to ? c.to : current->tgid;
			EXPECT_EQ(sys_rt_sigqueueinfo(to, SIGUSR2, u), c.want) << c.code << " byte " << c.set_byte;
		}
		sys_kill(other, SIGKILL);
		EXPECT_EQ(kernel_wait4(other, nullptr, 0, nullptr), other);
		kernel_siginfo_t info;
		while (take(&info))
			;
	});
}

TEST(SignalCalls, AlternateStackSizesModesAndUse)
{
	as_process([] {
		user_memory um;
		auto ss = um.alloc<stack_t>();
		auto old = um.alloc<stack_t>();
		struct {
			int flags;
			size_t size;
			long want;
		} cases[] = {
			{0, MINSIGSTKSZ - 1, -ENOMEM},
			{0, MINSIGSTKSZ, 0},
			{4, MINSIGSTKSZ, -EINVAL},
			{(int)SS_AUTODISARM | 4, MINSIGSTKSZ, -EINVAL},
			{SS_ONSTACK, MINSIGSTKSZ, 0},
			{SS_DISABLE, 0, 0},
			{(int)SS_AUTODISARM, SIGSTKSZ, 0},
		};
		for (const auto &c : cases) {
			ss->ss_sp = (void *)0x40000;
			ss->ss_flags = c.flags;
			ss->ss_size = c.size;
			EXPECT_EQ(sys_sigaltstack(ss, nullptr), c.want) << c.flags << " " << c.size;
		}
		// The last one stands, disarmed while a handler runs: not "on" it then.
		ASSERT_EQ(sys_sigaltstack(nullptr, old), 0);
		EXPECT_EQ(old->ss_flags, (int)SS_AUTODISARM);
		EXPECT_EQ(old->ss_size, (size_t)SIGSTKSZ);

		ss->ss_flags = 0;
		ss->ss_size = MINSIGSTKSZ;
		ASSERT_EQ(sys_sigaltstack(ss, nullptr), 0);
		// The user stack pointer inside the alternate stack: a handler runs on it, which
		// may not have its stack taken away.
		struct pt_regs *regs = (struct pt_regs *)((char *)current->stack + THREAD_STACK_SIZE) - 1;
		regs->sp = 0x40000 + 100;
		ASSERT_EQ(sys_sigaltstack(nullptr, old), 0);
		EXPECT_EQ(old->ss_flags, SS_ONSTACK);
		EXPECT_EQ(sys_sigaltstack(ss, nullptr), -EPERM);
		regs->sp = 0x40000 + MINSIGSTKSZ + 16;
		ASSERT_EQ(sys_sigaltstack(nullptr, old), 0);
		EXPECT_EQ(old->ss_flags, 0);
		EXPECT_EQ(sys_sigaltstack(ss, nullptr), 0);
		regs->sp = 0;
	});
}

TEST(SignalCompat, OneWordMaskKeepsTheUpperSignalsAndSiginfoNarrowsByLayout)
{
	as_process([] {
		user_memory um;
		sigset_t start;
		siginitset(&start, sigmask(SIGRTMIN + 1) | sigmask(SIGUSR1));
		set_current_blocked(&start);
		auto n = um.alloc<compat_old_sigset_t>();
		auto o = um.alloc<compat_old_sigset_t>();
		*n.k = sigmask(SIGUSR2) | sigmask(SIGKILL);
		ASSERT_EQ(compat_sys_sigprocmask(SIG_SETMASK, n, o), 0);
		EXPECT_EQ(*o.k, (u32)sigmask(SIGUSR1));
		EXPECT_TRUE(sigismember(&current->blocked, SIGRTMIN + 1)) << "above the old call's word";
		EXPECT_TRUE(sigismember(&current->blocked, SIGUSR2));
		EXPECT_FALSE(sigismember(&current->blocked, SIGUSR1));
		EXPECT_FALSE(sigismember(&current->blocked, SIGKILL));
		EXPECT_EQ(compat_sys_sigprocmask(7, n, o), -EINVAL);

		auto u = um.alloc<compat_siginfo_t>();
		kernel_siginfo_t k;
		clear_siginfo(&k);
		k.si_signo = SIGSEGV;
		k.si_code = SEGV_ACCERR;
		k.si_addr = (void *)0x12345678UL;
		ASSERT_EQ(copy_siginfo_to_user32(u, &k), 0);
		EXPECT_EQ(u->_sifields._sigfault._addr, 0x12345678u);
		clear_siginfo(&k);
		k.si_signo = SIGCHLD;
		k.si_code = CLD_EXITED;
		k.si_pid = 42;
		k.si_uid = 1000;
		k.si_status = 3;
		k.si_utime = 5;
		ASSERT_EQ(copy_siginfo_to_user32(u, &k), 0);
		EXPECT_EQ(u->_sifields._sigchld._pid, 42);
		EXPECT_EQ(u->_sifields._sigchld._status, 3);
		EXPECT_EQ(u->_sifields._sigchld._utime, 5);
		EXPECT_EQ(__builtin_offsetof(compat_siginfo_t, _sifields._sigchld._status), 20u);
		kernel_siginfo_t back;
		ASSERT_EQ(copy_siginfo_from_user32(&back, u), 0);
		EXPECT_EQ(back.si_pid, 42);
		EXPECT_EQ(back.si_status, 3);
	});
}

// The low-memory killer's name is anyone's to take: with the foreground panic on, a sender
// named "lmkd" without CAP_KILL kills like any other.
TEST(SignalKill, LmkdNameWithoutCapKillDoesNotPanic)
{
	as_process([] {
		init_release = false;
		pid_t victim = kernel_thread(idle_until_released, nullptr, SIGCHLD);
		ASSERT_GT(victim, 0);
		char comm[TASK_COMM_LEN];
		memcpy(comm, current->comm, sizeof(comm));
		memset(current->comm, 0, sizeof(current->comm));
		memcpy(current->comm, "lmkd", 4);
		struct cred *c = prepare_creds();
		cap_lower(c->cap_effective, CAP_KILL);
		commit_creds(c);
		panic_on_adj_zero = 1;
		EXPECT_EQ(sys_kill(victim, SIGKILL), 0);
		panic_on_adj_zero = 0;
		memcpy(current->comm, comm, sizeof(comm));
		int status = 0;
		user_memory um;
		auto st = um.alloc<int>();
		EXPECT_EQ(kernel_wait4(victim, st, 0, nullptr), victim);
		status = *st.k;
		EXPECT_EQ(status & 0x7f, SIGKILL);
	});
}

} // namespace
