// Process descriptors on the host's simulated machine: pidfd_open's refusals, a descriptor
// from clone polled for its process's exit, waited on and outliving the reap, and signals
// sent through it with the sender's rules.
#include <gtest/gtest.h>
#include <atomic>
#include <functional>

#include "../locking/tests/sleepers.h"
#include "cred_fixture.h"
#include "../../fs/tests/vfs_fixture.h"

#include <ombri/anon_inodes.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/pid.h>
#include <ombri/pidfd.h>
#include <ombri/poll.h>
#include <ombri/signal_calls.h>
#include <ombri/signal_struct.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/wait.h>

namespace {

constexpr unsigned long UBASE = 0x20000;
alignas(8) unsigned char umem[4096];

void as_task(std::function<void()> fn)
{
	// Memory, the slab caches and the VFS, which the descriptors' files need.
	vfs_test::machine_up();
	sim_task t;
	t.start(1, [fn = std::move(fn)] {
		// Process descriptors are files of the anonymous-inode mount, made at fs level.
		static bool anon_up;
		if (!anon_up)
			ASSERT_EQ(anon_inode_init(), 0);
		anon_up = true;
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		fn();
	});
	ASSERT_TRUE(t.finish());
}

std::atomic<int> release_gate;

// A kernel thread's child takes no signal it has not allowed, nor dies of one by itself: it
// allows SIGTERM and ends as a killed process would, with the signal as its code.
std::atomic<int> listening;
int run_until_signalled(void *)
{
	allow_signal(SIGTERM);
	listening = 1;
	while (!signal_pending(current))
		yield();
	return SIGTERM;
}

int run_until_released(void *code)
{
	while (!release_gate.load())
		yield();
	return (int)(long)code;
}

// A child through clone with CLONE_PIDFD: the descriptor number lands in user memory.
long clone_with_pidfd(int (*fn)(void *), void *arg, int *pidfd)
{
	host_user_window(UBASE, umem, sizeof(umem));
	struct kernel_clone_args args = {};
	args.flags = CLONE_VM | CLONE_UNTRACED | CLONE_PIDFD;
	args.exit_signal = SIGCHLD;
	args.stack = (unsigned long)fn;
	args.stack_size = (unsigned long)arg;
	args.pidfd = (int *)UBASE;
	long pid = _do_fork(&args);
	memcpy(pidfd, umem, sizeof(*pidfd));
	return pid;
}

bool readable(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	__poll_t mask = vfs_poll(f.file, nullptr);
	fdput(f);
	return mask & EPOLLIN;
}

TEST(Pidfd, OpenRefusesFlagsNonLeadersAndFreeNumbers)
{
	as_task([] {
		EXPECT_EQ(sys_pidfd_open(task_pid_vnr(current), 1), -EINVAL);
		EXPECT_EQ(sys_pidfd_open(0, 0), -EINVAL);
		EXPECT_EQ(sys_pidfd_open(-3, 0), -EINVAL);
		EXPECT_EQ(sys_pidfd_open(30000, 0), -ESRCH);
		release_gate = 0;
		pid_t thread = kernel_thread(run_until_released, nullptr, CLONE_THREAD | CLONE_SIGHAND);
		ASSERT_GT(thread, 0);
		EXPECT_EQ(sys_pidfd_open(thread, 0), -EINVAL) << "a thread that leads no group";
		release_gate = 1;
		long fd = sys_pidfd_open(task_tgid_vnr(current), 0);
		ASSERT_GE(fd, 0);
		struct fd f = fdget((unsigned int)fd);
		EXPECT_EQ(pidfd_pid(f.file), task_tgid(current));
		EXPECT_TRUE(f.file->f_flags & O_RDWR);
		fdput(f);
		EXPECT_TRUE(test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec));
		EXPECT_EQ(__close_fd(current->files, (unsigned int)fd), 0);
	});
}

TEST(Pidfd, CloneDescriptorPollsWaitsAndOutlivesTheReap)
{
	as_task([] {
		release_gate = 0;
		int fd = -1;
		long pid = clone_with_pidfd(run_until_released, (void *)5L, &fd);
		ASSERT_GT(pid, 0);
		ASSERT_GE(fd, 0);
		struct pid *p = pidfd_get_pid((unsigned int)fd);
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_EQ(pid_vnr(p), pid);
		EXPECT_FALSE(readable(fd)) << "the child still runs";

		release_gate = 1;
		struct waitid_info info = {};
		EXPECT_EQ(waitid_common(P_PIDFD, fd, &info, WEXITED | WNOWAIT, nullptr), pid);
		EXPECT_TRUE(readable(fd)) << "a zombie with no threads left";
		EXPECT_EQ(info.status, 5);
		EXPECT_EQ(waitid_common(P_PIDFD, fd, &info, WEXITED, nullptr), pid);
		// Reaped: the descriptor still holds the record, which no task uses any more.
		EXPECT_TRUE(readable(fd));
		EXPECT_EQ(pid_task(p, PIDTYPE_PID), nullptr);
		EXPECT_EQ(waitid_common(P_PIDFD, fd, &info, WEXITED | WNOHANG, nullptr), -ECHILD);
		put_pid(p);
		EXPECT_EQ(waitid_common(P_PIDFD, 0x7ff, &info, WEXITED, nullptr), -EBADF);
		EXPECT_EQ(__close_fd(current->files, (unsigned int)fd), 0);
	});
}

TEST(Pidfd, SendSignalChecksItsArgumentsAndKills)
{
	as_task([] {
		int fd = -1;
		long pid = clone_with_pidfd(run_until_signalled, nullptr, &fd);
		ASSERT_GT(pid, 0);
		while (!listening.load())
			yield();
		EXPECT_EQ(do_pidfd_send_signal(fd, SIGKILL, nullptr, 1), -EINVAL) << "flags";
		EXPECT_EQ(do_pidfd_send_signal(0x7ff, SIGKILL, nullptr, 0), -EBADF) << "no file";
		kernel_siginfo_t info;
		prepare_kill_siginfo(SIGTERM, &info, SI_QUEUE);
		EXPECT_EQ(do_pidfd_send_signal(fd, SIGKILL, &info, 0), -EINVAL) << "the info names another signal";
		prepare_kill_siginfo(SIGKILL, &info, SI_USER);
		EXPECT_EQ(do_pidfd_send_signal(fd, SIGKILL, &info, 0), -EPERM) << "a user code for another process";

		EXPECT_EQ(do_pidfd_send_signal(fd, SIGTERM, nullptr, 0), 0);
		struct waitid_info winfo = {};
		EXPECT_EQ(waitid_common(P_PIDFD, fd, &winfo, WEXITED, nullptr), pid);
		EXPECT_EQ(winfo.cause, CLD_KILLED);
		EXPECT_EQ(winfo.status, SIGTERM);
		EXPECT_EQ(__close_fd(current->files, (unsigned int)fd), 0);
	});
}

} // namespace
