// Process creation and exit on the host's simulated machine: the argument checks of clone,
// clone3 and unshare, wait's selectors, zombies and reparenting, the boot limits, the oops
// limit and UTS namespaces.
#include <gtest/gtest.h>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "../locking/tests/sleepers.h"
#include "cred_fixture.h"
#include "user_process.h"

#include <ombri/completion.h>
#include <ombri/delay.h>
#include <ombri/fs_struct.h>
#include <ombri/rwsem.h>
#include <ombri/utsname.h>
#include <ombri/sys.h>
#include <ombri/timekeeping.h>
#include <ombri/errno.h>
#include <ombri/nsproxy.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/signal_struct.h>
#include <ombri/sys.h>
#include <ombri/sysctl.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <ombri/user_namespace.h>
#include <ombri/utsname.h>
#include <uapi/ombri/prctl.h>
#include <uapi/ombri/wait.h>
#include <trace/events/sched.h>
#include <trace/events/task.h>

namespace {

constexpr unsigned long UBASE = 0x20000;
alignas(8) unsigned char umem[8192];

// Runs fn in a kernel task of its own on CPU 1 and waits for it: waiting may sleep, which
// the test's own thread (an idle task) may not. With the clock running, the timed sleeps
// of the task and of its children end.
void as_task(std::function<void()> fn, bool clock_runs = false)
{
	sim_task t;
	// Kernel threads inherit kthreadd's ignored signals, so their children would be reaped
	// as they end: the task plays a process that waits for its own.
	t.start(1, [fn = std::move(fn)] {
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		fn();
	});
	ASSERT_TRUE(clock_runs ? t.finish_ticking() : t.finish());
}

void as_timed_task(std::function<void()> fn) { as_task(std::move(fn), true); }

long do_clone(u64 flags, int exit_signal = 0)
{
	struct kernel_clone_args args = {};
	args.flags = flags;
	args.exit_signal = exit_signal;
	return _do_fork(&args);
}

TEST(Fork, CloneFlagRulesRefuseBeforeAnythingIsBuilt)
{
	struct Case {
		u64 flags;
		long want;
	} cases[] = {
		{CLONE_SIGHAND, -EINVAL},
		{CLONE_THREAD | CLONE_VM, -EINVAL},
		{CLONE_FS | CLONE_NEWNS, -EINVAL},
		{CLONE_NEWUSER | CLONE_FS, -EINVAL},
		{CLONE_PIDFD | CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, -EINVAL},
		{CLONE_PIDFD | CLONE_DETACHED, -EINVAL},
	};
	long before = task_struct_count();
	for (const auto &c : cases)
		EXPECT_EQ(do_clone(c.flags), c.want) << std::hex << c.flags;
	EXPECT_EQ(task_struct_count(), before);
	struct kernel_clone_args args = {};
	args.flags = CLONE_PIDFD | CLONE_PARENT_SETTID;
	EXPECT_FALSE(legacy_clone_args_valid(&args));
	args.flags = CLONE_PIDFD;
	EXPECT_TRUE(legacy_clone_args_valid(&args));
	args.flags = CLONE_PARENT_SETTID;
	EXPECT_TRUE(legacy_clone_args_valid(&args));
}

TEST(Fork, NamespacesThisBuildCannotMakeAreRefused)
{
	as_task([] {
		EXPECT_EQ(do_clone(CLONE_NEWPID, SIGCHLD), -EINVAL);
		EXPECT_EQ(do_clone(CLONE_NEWIPC, SIGCHLD), -EINVAL);
		{
			// A new UTS namespace needs CAP_SYS_ADMIN.
			cred_test::without_capability unprivileged(CAP_SYS_ADMIN);
			EXPECT_EQ(do_clone(CLONE_NEWUTS, SIGCHLD), -EPERM);
		}
		EXPECT_EQ(ksys_unshare(0), 0);
		EXPECT_EQ(ksys_unshare(CLONE_NEWUSER), -EINVAL);
		EXPECT_EQ(ksys_unshare(0x100000000UL), -EINVAL);
		EXPECT_EQ(ksys_unshare(CLONE_NEWPID), -EINVAL);
		// Alone in its group, with its own handlers: the trivial cases succeed.
		EXPECT_EQ(ksys_unshare(CLONE_THREAD | CLONE_SIGHAND), 0);
	});
}

// A process-group signal sent while fork copies the child reaches the child as well: the
// parent is held in the copy of its namespaces (a new UTS namespace copies the name under
// uts_sem, held for writing elsewhere) while another task signals the parent's group.
struct group_signal_fork {
	std::atomic<bool> held{false};
	std::atomic<int> child_saw{-1};
	// Whether it would look at its signals on its way out of the kernel.
	std::atomic<bool> child_flagged{false};
	struct task_struct *parent = nullptr;
	struct completion waits;
};
group_signal_fork gsf;

int child_notes_its_pending(void *)
{
	gsf.child_saw = sigismember(&current->signal->shared_pending.signal, SIGUSR1);
	gsf.child_flagged = test_thread_flag(TIF_SIGPENDING);
	return 0;
}

TEST(Fork, AGroupSignalDuringTheCopyReachesTheChild)
{
	user_process::as_process([] {
		ASSERT_EQ(sys_setpgid(0, 0), 0);
		// Blocked: the parent keeps it pending, so the fork is not restarted for it.
		sigset_t usr1;
		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		sigprocmask(SIG_BLOCK, &usr1, nullptr);
		gsf.parent = current;
		gsf.held = false;
		gsf.child_saw = -1;
		gsf.child_flagged = false;
		// The holder sleeps while it holds the semaphore, so that the fork queues on it
		// rather than spinning on a running owner; a watcher wakes it once the fork waits.
		init_completion(&gsf.waits);
		sim_task holder, watcher;
		holder.start(2, [] {
			down_write(&uts_sem);
			gsf.held = true;
			wait_for_completion(&gsf.waits);
			struct pid *pgrp = get_pid(gsf.parent->signal->pids[PIDTYPE_PGID]);
			EXPECT_EQ(kill_pgrp(pgrp, SIGUSR1, 1), 0);
			put_pid(pgrp);
			up_write(&uts_sem);
		});
		while (!gsf.held)
			schedule();
		watcher.start(3, [] {
			while (list_empty(&uts_sem.wait_list))
				schedule();
			complete(&gsf.waits);
		});
		pid_t pid = kernel_thread(child_notes_its_pending, nullptr, CLONE_NEWUTS | SIGCHLD);
		ASSERT_GT(pid, 0);
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
		ASSERT_TRUE(holder.finish());
		ASSERT_TRUE(watcher.finish());
		EXPECT_EQ(gsf.child_saw, 1);
		EXPECT_TRUE(gsf.child_flagged);
		// The parent has it too, and no record of the fork is left behind.
		EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGUSR1));
		EXPECT_TRUE(hlist_empty(&current->signal->multiprocess));
	});
}

struct born_with {
	u64 default_slack, slack, start_time, real_start_time;
};
born_with born;

int note_birth(void *)
{
	born = {current->default_timer_slack_ns, current->timer_slack_ns, current->start_time, current->real_start_time};
	return 0;
}

// The child's default slack is what its creator ran with at the fork, and its start on the
// boot clock counts the time the system spent asleep.
TEST(Fork, ChildStartsWithTheCreatorsSlackAndTheBootClock)
{
	as_task([] {
		struct timespec64 slept = {1000, 0};
		timekeeping_inject_sleeptime64(&slept);
		current->timer_slack_ns = 123456;
		current->default_timer_slack_ns = 50000;
		pid_t pid = kernel_thread(note_birth, nullptr, SIGCHLD);
		ASSERT_GT(pid, 0);
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
		EXPECT_EQ(born.default_slack, 123456u);
		EXPECT_EQ(born.slack, 123456u);
		EXPECT_GE(born.real_start_time, born.start_time + 1000 * NSEC_PER_SEC);
		EXPECT_LT(born.real_start_time, born.start_time + 1001 * NSEC_PER_SEC);
	});
}

// unshare(CLONE_FS) gives the caller its own copy of a shared root, cwd and umask; a copy
// of its own stays as it is.
TEST(Unshare, SharedFsBecomesTheCallersOwn)
{
	as_task([] {
		struct fs_struct *shared = current->fs;
		spin_lock(&shared->lock);
		shared->users++; // shared with at least one other task, whatever the boot made
		spin_unlock(&shared->lock);
		int mask = shared->umask;
		ASSERT_EQ(ksys_unshare(CLONE_FS), 0);
		struct fs_struct *own = current->fs;
		EXPECT_NE(own, shared);
		EXPECT_EQ(own->users, 1);
		EXPECT_EQ(own->umask, mask);
		EXPECT_EQ(own->pwd.dentry, shared->pwd.dentry);
		EXPECT_EQ(own->root.dentry, shared->root.dentry);
		EXPECT_EQ(sys_umask(0077), mask);
		EXPECT_EQ(shared->umask, mask);
		ASSERT_EQ(ksys_unshare(CLONE_FS), 0);
		EXPECT_EQ(current->fs, own);
		spin_lock(&shared->lock);
		shared->users--;
		spin_unlock(&shared->lock);
	});
}

class Clone3 : public testing::Test {
protected:
	void SetUp() override
	{
		memset(umem, 0, sizeof(umem));
		host_user_window(UBASE, umem, sizeof(umem));
	}
	struct clone_args *uargs() { return (struct clone_args *)UBASE; }
	struct clone_args *args() { return (struct clone_args *)umem; }
	// The result of copying and checking a request of usize bytes.
	int check(size_t usize)
	{
		struct kernel_clone_args k = {};
		int err = clone3_copy_args(&k, uargs(), usize);
		if (err)
			return err;
		return clone3_check_args(&k) ? 0 : -EINVAL;
	}
};

TEST_F(Clone3, SizesFieldsAndStacks)
{
	args()->exit_signal = SIGCHLD;
	EXPECT_EQ(check(63), -EINVAL);
	EXPECT_EQ(check(64), 0);
	EXPECT_EQ(check(4096), 0);
	EXPECT_EQ(check(4097), -E2BIG);
	EXPECT_EQ(check(72), 0);
	umem[70] = 1;
	EXPECT_EQ(check(72), -E2BIG);
	umem[70] = 0;
	// The user memory ends: the zero check faults.
	host_user_fault_from(UBASE + 100);
	EXPECT_EQ(check(128), -EFAULT);
	host_user_fault_from(~0UL);

	struct Case {
		u64 flags, exit_signal, stack, stack_size;
		int want;
	} cases[] = {
		{0, 64, 0, 0, 0},
		{0, 65, 0, 0, -EINVAL},
		// Checked before it is narrowed to an int, where it would read 17.
		{0, (1ULL << 32) + 17, 0, 0, -EINVAL},
		{CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, 17, 0, 0, -EINVAL},
		{CLONE_PARENT, 17, 0, 0, -EINVAL},
		{CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, 0, 0, 0, 0},
		{1ULL << 32, 0, 0, 0, -EINVAL},
		{CLONE_DETACHED, 0, 0, 0, -EINVAL},
		{SIGCHLD, 0, 0, 0, -EINVAL},
		{0, 17, 0, 4096, -EINVAL},
		{0, 17, 0x10000, 0, -EINVAL},
		{0, 17, 0x10000, 4096, 0},
		// A stack that wraps or leaves user memory.
		{0, 17, ~0UL - 100, 4096, -EINVAL},
		{0, 17, USER_DS - 4095, 4096, 0},
		{0, 17, USER_DS - 4094, 4096, -EINVAL},
	};
	for (const auto &c : cases) {
		args()->flags = c.flags;
		args()->exit_signal = c.exit_signal;
		args()->stack = c.stack;
		args()->stack_size = c.stack_size;
		EXPECT_EQ(check(64), c.want) << std::hex << c.flags << " " << c.exit_signal << " " << c.stack;
	}
	// The child starts at the top of the stack it was given.
	args()->flags = 0;
	args()->exit_signal = SIGCHLD;
	args()->stack = 0x10000;
	args()->stack_size = 4096;
	struct kernel_clone_args k = {};
	ASSERT_EQ(clone3_copy_args(&k, uargs(), 64), 0);
	ASSERT_TRUE(clone3_check_args(&k));
	EXPECT_EQ(k.stack, 0x11000u);
	EXPECT_EQ(k.exit_signal, SIGCHLD);
}

TEST(Fork, ThreadLimitFollowsMemory)
{
	int saved = max_threads;
	struct Case {
		unsigned long pages;
		int threads;
	} cases[] = {
		{524288, 16384}, {0, 20}, {32 * 20 - 1, 20}, {32 * 21, 21}, {~0UL, 0x3fffffff}, {1UL << 40, 0x3fffffff},
	};
	for (const auto &c : cases) {
		set_max_threads(c.pages);
		EXPECT_EQ(max_threads, c.threads) << c.pages;
	}
	// The boot task's process limit and the namespace limits are half of it.
	struct rlimit saved_rlim[RLIM_NLIMITS];
	memcpy(saved_rlim, init_signals.rlim, sizeof(saved_rlim));
	int saved_ucount[UCOUNT_COUNTS];
	memcpy(saved_ucount, init_user_ns.ucount_max, sizeof(saved_ucount));
	set_max_threads(524288);
	fork_set_limits();
	EXPECT_EQ(init_signals.rlim[RLIMIT_NPROC].rlim_cur, 8192u);
	EXPECT_EQ(init_signals.rlim[RLIMIT_NPROC].rlim_max, 8192u);
	EXPECT_EQ(init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur, 8192u);
	EXPECT_EQ(init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES], 8192);
	EXPECT_EQ(init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES], 8192);
	memcpy(init_signals.rlim, saved_rlim, sizeof(saved_rlim));
	memcpy(init_user_ns.ucount_max, saved_ucount, sizeof(saved_ucount));
	max_threads = saved;
}

TEST(Wait, SelectorsAndOptions)
{
	as_task([] {
		EXPECT_EQ(kernel_wait4(-1, nullptr, 0x10, nullptr), -EINVAL);
		EXPECT_EQ(kernel_wait4(INT_MIN, nullptr, 0, nullptr), -ESRCH);
		EXPECT_EQ(kernel_wait4(-1, nullptr, 0, nullptr), -ECHILD);
		EXPECT_EQ(kernel_wait4(12345, nullptr, WNOHANG, nullptr), -ECHILD);
		struct waitid_info info = {};
		EXPECT_EQ(waitid_common(P_PID, 0, &info, WEXITED, nullptr), -EINVAL);
		EXPECT_EQ(waitid_common(P_ALL, 0, &info, WNOHANG, nullptr), -EINVAL);
		EXPECT_EQ(waitid_common(P_PGID, -1, &info, WEXITED, nullptr), -EINVAL);
		EXPECT_EQ(waitid_common(7, 0, &info, WEXITED, nullptr), -EINVAL);
		EXPECT_EQ(waitid_common(P_ALL, 0, &info, WEXITED | 0x10, nullptr), -EINVAL);
		EXPECT_EQ(waitid_common(P_ALL, 0, &info, WEXITED, nullptr), -ECHILD);
	});
}

std::atomic<int> release_gate;

int exit_with(void *code) { return (int)(long)code; }
int exit_when_released(void *code)
{
	while (!release_gate.load())
		yield();
	return (int)(long)code;
}

// Fork, exit and wait fire their events with the tasks they act on.
std::vector<std::string> fired;
void on_newtask(void *, struct task_struct *p, unsigned long flags)
{
	fired.push_back("newtask " + std::to_string(p->pid) + " " + std::to_string(flags));
}
void on_fork(void *, struct task_struct *parent, struct task_struct *child)
{
	fired.push_back("fork " + std::to_string(parent->pid) + ">" + std::to_string(child->pid));
}
void on_exit_(void *, struct task_struct *p) { fired.push_back("exit " + std::to_string(p->pid)); }
void on_wait(void *, struct pid *pid) { fired.push_back("wait " + std::to_string(pid_nr(pid))); }

TEST(ForkTrace, ForkExitAndWaitFireTheirEvents)
{
	as_task([] {
		fired.clear();
		ASSERT_EQ(register_trace_task_newtask(on_newtask, nullptr), 0);
		ASSERT_EQ(register_trace_sched_process_fork(on_fork, nullptr), 0);
		ASSERT_EQ(register_trace_sched_process_exit(on_exit_, nullptr), 0);
		ASSERT_EQ(register_trace_sched_process_wait(on_wait, nullptr), 0);
		pid_t me = current->pid;
		pid_t pid = kernel_thread(exit_with, (void *)0, SIGCHLD);
		ASSERT_GT(pid, 0);
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
		unregister_trace_task_newtask(on_newtask, nullptr);
		unregister_trace_sched_process_fork(on_fork, nullptr);
		unregister_trace_sched_process_exit(on_exit_, nullptr);
		unregister_trace_sched_process_wait(on_wait, nullptr);
		std::string p = std::to_string(pid);
		// kernel_thread's clone flags; the exit signal travels apart from them.
		std::string flags = std::to_string(CLONE_VM | CLONE_UNTRACED);
		ASSERT_GE(fired.size(), 4u);
		EXPECT_EQ(fired[0], "newtask " + p + " " + flags);
		EXPECT_EQ(fired[1], "fork " + std::to_string(me) + ">" + p);
		// The wait may start before or after the child's exit; each comes once.
		EXPECT_EQ(std::count(fired.begin(), fired.end(), "exit " + p), 1);
		EXPECT_GE(std::count(fired.begin(), fired.end(), "wait " + p), 1);
	});
}

TEST(Wait, ZombiesAreReportedOnceUnlessWnowait)
{
	as_task([] {
		release_gate = 0;
		pid_t pid = kernel_thread(exit_when_released, (void *)0x300L, SIGCHLD);
		ASSERT_GT(pid, 0);
		// A live child: nothing yet with WNOHANG.
		EXPECT_EQ(kernel_wait4(pid, nullptr, WNOHANG, nullptr), 0);
		release_gate = 1;
		struct waitid_info info = {};
		EXPECT_EQ(waitid_common(P_PID, pid, &info, WEXITED | WNOWAIT, nullptr), pid);
		EXPECT_EQ(info.cause, CLD_EXITED);
		EXPECT_EQ(info.status, 3);
		// WNOWAIT left the zombie: wait4 reaps it, with the status word in user memory.
		memset(umem, 0xff, 8);
		host_user_window(UBASE, umem, sizeof(umem));
		EXPECT_EQ(kernel_wait4(pid, (int *)UBASE, 0, nullptr), pid);
		int status;
		memcpy(&status, umem, 4);
		EXPECT_EQ(status, 0x300);
		EXPECT_EQ(find_get_pid(pid), nullptr);
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), -ECHILD);
		// A signal death: the signal is the status, and the cause says killed.
		pid = kernel_thread(exit_with, (void *)4L, SIGCHLD);
		info = {};
		EXPECT_EQ(waitid_common(P_ALL, 0, &info, WEXITED, nullptr), pid);
		EXPECT_EQ(info.cause, CLD_KILLED);
		EXPECT_EQ(info.status, 4);
		// A clone child (not SIGCHLD) is no child at all without __WCLONE.
		pid = kernel_thread(exit_with, (void *)0, 0);
		EXPECT_EQ(waitid_common(P_ALL, 0, &info, WEXITED | WNOHANG, nullptr), -ECHILD);
		EXPECT_EQ(waitid_common(P_ALL, 0, &info, WEXITED | __WCLONE, nullptr), pid);
	});
}

struct group_test {
	std::atomic<pid_t> thread{0}, grandchild{0};
	std::atomic<int> thread_go{0};
	struct task_struct *thread_task = nullptr;
};
group_test g;

int group_thread(void *)
{
	while (!g.thread_go.load())
		yield();
	return 0;
}

int grandchild_fn(void *)
{
	while (!release_gate.load())
		yield();
	return 0x900;
}

// A leader that leaves a thread and a child behind.
int leader_fn(void *)
{
	g.thread = kernel_thread(group_thread, nullptr, CLONE_THREAD | CLONE_SIGHAND);
	g.thread_task = find_task_by_vpid(g.thread);
	g.grandchild = kernel_thread(grandchild_fn, nullptr, SIGCHLD);
	return 0x100;
}

TEST(Wait, LeaderIsReportedAfterItsLastThreadAndOrphansGoToASiblingThread)
{
	as_task([] {
		g.thread_go = 0;
		release_gate = 0;
		long before = nr_threads;
		pid_t leader = kernel_thread(leader_fn, nullptr, SIGCHLD);
		ASSERT_TRUE(wait_until([&] {
			struct task_struct *l = find_task_by_vpid(leader);
			return l && l->exit_state == EXIT_ZOMBIE;
		}));
		// The orphan's new parent is the live thread of the dead leader's group.
		struct task_struct *gc = find_task_by_vpid(g.grandchild);
		ASSERT_NE(gc, nullptr);
		EXPECT_EQ(gc->real_parent, g.thread_task);
		EXPECT_EQ(kernel_wait4(leader, nullptr, WNOHANG, nullptr), 0);
		// The thread ends: never a zombie, and only now is the leader reported. Its child
		// moves on to the reaper.
		g.thread_go = 1;
		struct waitid_info info = {};
		EXPECT_EQ(waitid_common(P_PID, leader, &info, WEXITED, nullptr), leader);
		EXPECT_EQ(info.status, 1);
		EXPECT_EQ(find_task_by_vpid(g.thread), nullptr);
		EXPECT_EQ(gc->real_parent, init_pid_ns.child_reaper);
		release_gate = 1;
		ASSERT_TRUE(wait_until([&] { return gc->exit_state != 0; }));
		(void)before;
	});
}

int subreaper_child(void *)
{
	g.grandchild = kernel_thread(grandchild_fn, nullptr, SIGCHLD);
	return 0;
}

TEST(Wait, OrphansGoToTheNearestSubreaper)
{
	as_task([] {
		release_gate = 0;
		current->signal->is_child_subreaper = 1;
		pid_t mid = kernel_thread(subreaper_child, nullptr, SIGCHLD);
		EXPECT_EQ(kernel_wait4(mid, nullptr, 0, nullptr), mid);
		struct task_struct *gc = find_task_by_vpid(g.grandchild);
		ASSERT_NE(gc, nullptr);
		EXPECT_EQ(gc->real_parent, current);
		release_gate = 1;
		int *status = (int *)UBASE;
		host_user_window(UBASE, umem, sizeof(umem));
		EXPECT_EQ(kernel_wait4(g.grandchild, status, 0, nullptr), g.grandchild);
		EXPECT_EQ(*(int *)umem, 0x900);
		current->signal->is_child_subreaper = 0;
	});
}

// A -> X -> B -> C, with A the subreaper: when B leaves, C skips X, which is no subreaper,
// and goes to A, which reaps it.
std::atomic<int> middle_reaped{0}, middle_release{0};

int leaving_parent(void *)
{
	g.grandchild = kernel_thread(grandchild_fn, nullptr, SIGCHLD);
	return 0;
}

int middle_fn(void *)
{
	pid_t b = kernel_thread(leaving_parent, nullptr, SIGCHLD);
	bool reaped = b > 0 && kernel_wait4(b, nullptr, 0, nullptr) == b;
	middle_reaped = reaped ? 1 : 2;
	while (!middle_release.load())
		yield();
	return 0;
}

TEST(Wait, OrphansPassAncestorsThatAreNoSubreaperOnTheWayToOne)
{
	as_task([] {
		release_gate = 0;
		middle_reaped = middle_release = 0;
		g.grandchild = 0;
		ASSERT_EQ(sys_prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
		pid_t x = kernel_thread(middle_fn, nullptr, SIGCHLD);
		ASSERT_GT(x, 0);
		ASSERT_TRUE(wait_until([] { return middle_reaped.load() != 0; }));
		EXPECT_EQ(middle_reaped.load(), 1);
		struct task_struct *c = find_task_by_vpid(g.grandchild);
		ASSERT_NE(c, nullptr);
		struct task_struct *xt = find_task_by_vpid(x);
		ASSERT_NE(xt, nullptr);
		EXPECT_TRUE(xt->signal->has_child_subreaper);
		EXPECT_FALSE(xt->signal->is_child_subreaper);
		EXPECT_EQ(c->real_parent, current) << "not X, the middle one, nor the namespace's reaper";
		release_gate = 1;
		host_user_window(UBASE, umem, sizeof(umem));
		EXPECT_EQ(kernel_wait4(g.grandchild, (int *)UBASE, 0, nullptr), g.grandchild);
		EXPECT_EQ(*(int *)umem, 0x900);
		middle_release = 1;
		EXPECT_EQ(kernel_wait4(x, nullptr, 0, nullptr), x);
		ASSERT_EQ(sys_prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
	});
}

// Timed sleeps in a process tree: a grandchild naps by the clock and exits, and whoever is
// its parent by then reaps it: the child that made it, or, once that child has left, the
// nearest subreaper or else the namespace's reaper.
std::atomic<unsigned int> nap_ms;
std::atomic<pid_t> napper{0};

int napping_grandchild(void *)
{
	msleep(nap_ms.load());
	return 0x500;
}

int napper_parent(void *leaves)
{
	pid_t g = kernel_thread(napping_grandchild, nullptr, SIGCHLD);
	napper = g;
	if (leaves)
		return 0x100;
	struct waitid_info info = {};
	return waitid_common(P_PID, g, &info, WEXITED, nullptr) == g && info.status == 5 ? 0x200 : 0x300;
}

TEST(Wait, GrandchildrenThatSleepByTimeAreReaped)
{
	struct Case {
		unsigned int ms;
		bool child_leaves, subreaper;
	} cases[] = {
		{1, false, false}, {10, false, false}, {1, true, true}, {10, true, true}, {10, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.ms << " ms, child leaves " << c.child_leaves);
		nap_ms = c.ms;
		napper = 0;
		as_timed_task([&] {
			current->signal->is_child_subreaper = c.subreaper;
			pid_t child = kernel_thread(napper_parent, (void *)(long)c.child_leaves, SIGCHLD);
			ASSERT_GT(child, 0);
			struct waitid_info info = {};
			EXPECT_EQ(waitid_common(P_PID, child, &info, WEXITED, nullptr), child);
			EXPECT_EQ(info.status, c.child_leaves ? 1 : 2);
			if (c.subreaper) {
				info = {};
				EXPECT_EQ(waitid_common(P_PID, napper, &info, WEXITED, nullptr), napper);
				EXPECT_EQ(info.status, 5);
			}
			current->signal->is_child_subreaper = 0;
		});
		if (c.child_leaves && !c.subreaper) {
			// The reaper here is init_task, which this thread plays: it reaps the orphan
			// as pid 1 would, once the orphan's nap is over.
			EXPECT_TRUE(wait_until([&] {
				jiffy_passes();
				return kernel_wait4(napper, nullptr, WNOHANG, nullptr) == napper;
			}));
		}
		rcu_read_lock();
		EXPECT_EQ(find_vpid(napper), nullptr) << "reaped";
		rcu_read_unlock();
	}
}

int oops_fn(void *) { make_task_dead(SIGSEGV); }

TEST(OopsLimitDeathTest, TheOopsAtTheLimitPanics)
{
	// The other CPUs' threads do not survive a fork: the child runs the binary afresh.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			oops_limit = 3;
			atomic_set(&oops_count, 1);
			// The second oops ends only its task; the third reaches the limit.
			for (int i = 0; i < 2; i++) {
				struct task_struct *t = kthread_create(oops_fn, nullptr, "oops");
				wake_up_process(t);
				wait_until([&] { return t->exit_state != 0; });
				fprintf(stderr, "oops %d survived\n", i + 2);
			}
		},
		"oops 2 survived\n(.|\n)*Kernel panic - not syncing: Oopsed too often \\(kernel.oops_limit is 3\\)");
}

TEST(UtsNamespace, CopyHasTheParentsStringsAndLimitIsEnforced)
{
	struct uts_namespace *ns = copy_utsname(CLONE_NEWUTS, &init_user_ns, &init_uts_ns);
	ASSERT_FALSE(IS_ERR(ns));
	EXPECT_EQ(memcmp(&ns->name, &init_uts_ns.name, sizeof(ns->name)), 0);
	EXPECT_STREQ(ns->name.sysname, "Ombri");
	memcpy(ns->name.nodename, "phone", 6);
	EXPECT_STREQ(init_uts_ns.name.nodename, "(none)");
	EXPECT_EQ(atomic_read(&ns->ucounts->ucount[UCOUNT_UTS_NAMESPACES]), 1);
	struct ucounts *uc = ns->ucounts;
	put_uts_ns(ns);
	(void)uc;
	// Without the flag the old namespace is shared.
	EXPECT_EQ(copy_utsname(0, &init_user_ns, &init_uts_ns), &init_uts_ns);
	put_uts_ns(&init_uts_ns);

	int saved = init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES];
	init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES] = 0;
	EXPECT_EQ(copy_utsname(CLONE_NEWUTS, &init_user_ns, &init_uts_ns), ERR_PTR(-ENOSPC));
	// Nothing stays charged: a limit of one lets exactly one through.
	init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES] = 1;
	struct uts_namespace *one = copy_utsname(CLONE_NEWUTS, &init_user_ns, &init_uts_ns);
	ASSERT_FALSE(IS_ERR(one));
	EXPECT_EQ(copy_utsname(CLONE_NEWUTS, &init_user_ns, &init_uts_ns), ERR_PTR(-ENOSPC));
	put_uts_ns(one);
	init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES] = saved;
}

} // namespace

namespace {

std::atomic<int> nproc_gate{0};
int wait_for_nproc_gate(void *)
{
	while (!nproc_gate.load())
		schedule_timeout_uninterruptible(1);
	return 0;
}

TEST(Fork, UserProcessLimit)
{
	// The children nap by the clock if they run before the gate opens.
	as_timed_task([] {
		cred_test::boot_once();
		struct rlimit saved = current->signal->rlim[RLIMIT_NPROC];
		current->signal->rlim[RLIMIT_NPROC] = {2, 2};
		nproc_gate = 0;
		cred_test::become(1000, 1000);
		struct user_struct *u = get_uid(current_user());
		EXPECT_EQ(atomic_read(&u->processes), 1);

		// One child alive: the user has two processes, its limit; the next clone fails.
		pid_t child = kernel_thread(wait_for_nproc_gate, nullptr, SIGCHLD);
		ASSERT_GT(child, 0);
		EXPECT_EQ(atomic_read(&u->processes), 2);
		EXPECT_EQ(kernel_thread(wait_for_nproc_gate, nullptr, SIGCHLD), -EAGAIN);
		EXPECT_EQ(atomic_read(&u->processes), 2) << "a refused fork counts nothing";

		// CAP_SYS_RESOURCE or CAP_SYS_ADMIN lets a user past its limit.
		struct cred *c = prepare_creds();
		cap_raise(c->cap_effective, CAP_SYS_RESOURCE);
		cap_raise(c->cap_permitted, CAP_SYS_RESOURCE);
		commit_creds(c);
		pid_t over = kernel_thread(wait_for_nproc_gate, nullptr, SIGCHLD);
		EXPECT_GT(over, 0);

		// Root is never refused.
		cred_test::become(0, 0);
		pid_t rooted = kernel_thread(wait_for_nproc_gate, nullptr, SIGCHLD);
		EXPECT_GT(rooted, 0);

		nproc_gate = 1;
		for (pid_t p : {child, over, rooted})
			if (p > 0)
				EXPECT_EQ(kernel_wait4(p, nullptr, 0, nullptr), p);
		EXPECT_EQ(atomic_read(&u->processes), 0) << "reaped children count no more";
		free_uid(u);
		current->signal->rlim[RLIMIT_NPROC] = saved;
	});
}

// Writes text through a table row's handler.
int write_row(struct ctl_table *row, std::string text)
{
	size_t len = text.size();
	loff_t pos = 0;
	return row->proc_handler(row, 1, text.data(), &len, &pos);
}

TEST(ForkSysctl, ThreadsMaxAcceptsItsRangeOnly)
{
	int saved = max_threads;
	struct ctl_table *row = &fork_sysctl_table[0];
	EXPECT_STREQ(row->procname, "threads-max");
	EXPECT_EQ(row->mode, 0644);
	struct Case {
		const char *text;
		int ret, after;
	} cases[] = {{"1", 0, 1}, {"1073741823", 0, 1073741823}, {"0", -EINVAL, 1073741823}, {"1073741824", -EINVAL, 1073741823}};
	for (const auto &c : cases) {
		EXPECT_EQ(write_row(row, c.text), c.ret) << c.text;
		EXPECT_EQ(max_threads, c.after) << c.text;
	}
	max_threads = 500;
	char buf[16] = {};
	size_t len = sizeof(buf);
	loff_t pos = 0;
	ASSERT_EQ(row->proc_handler(row, 0, buf, &len, &pos), 0);
	EXPECT_EQ(std::string(buf, len), "500\n");
	max_threads = saved;
}

TEST(ForkSysctl, LimitsOfTheOtherTables)
{
	EXPECT_STREQ(kern_exit_table[0].procname, "oops_limit");
	unsigned int saved_oops = oops_limit;
	EXPECT_EQ(write_row(&kern_exit_table[0], "0"), 0);
	EXPECT_EQ(oops_limit, 0u);
	oops_limit = saved_oops;
	EXPECT_STREQ(pid_sysctl_table[0].procname, "pid_max");
	int saved_pid_max = pid_max;
	EXPECT_EQ(write_row(&pid_sysctl_table[0], std::to_string(pid_max_min - 1)), -EINVAL);
	EXPECT_EQ(write_row(&pid_sysctl_table[0], std::to_string(pid_max_max + 1)), -EINVAL);
	EXPECT_EQ(write_row(&pid_sysctl_table[0], std::to_string(pid_max_max)), 0);
	EXPECT_EQ(pid_max, pid_max_max);
	pid_max = saved_pid_max;
	int n = 0;
	for (struct ctl_table *row = user_table; row->procname; row++, n++)
		EXPECT_EQ(row->mode, 0644);
	EXPECT_EQ(n, 9);
	EXPECT_STREQ(user_table[2].procname, "max_uts_namespaces");
	EXPECT_EQ(user_table[2].data, &init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES]);
}

} // namespace
