// Kernel tasks playing user processes on the host: a child of a kernel task on CPU 1 with
// the kernel-thread mark and kthreadd's ignored signals dropped, so that signals queue for
// it as for a user process, reaped when its body returns.
#pragma once

#include <functional>

#include "../locking/tests/sleepers.h"

#include <ombri/kthread.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>

namespace user_process {

// Turns the calling kernel task into a process.
inline void become_process()
{
	current->flags &= ~PF_KTHREAD;
	spin_lock_irq(&current->sighand->siglock);
	for (auto &a : current->sighand->action)
		a = {};
	spin_unlock_irq(&current->sighand->siglock);
}

inline int run_process(void *arg)
{
	become_process();
	(*static_cast<std::function<void()> *>(arg))();
	return 0;
}

// A child process of the caller running fn; its pid. fn must outlive the child.
inline pid_t fork_process(std::function<void()> *fn)
{
	return kernel_thread(run_process, fn, SIGCHLD);
}

// fn runs as a process and is reaped.
inline void as_process(std::function<void()> fn)
{
	sim_task t;
	t.start(1, [&fn] {
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		pid_t pid = fork_process(&fn);
		ASSERT_GT(pid, 0);
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
	});
	ASSERT_TRUE(t.finish());
}

// The next pending signal, blocked or not: 0 when none.
inline int take(kernel_siginfo_t *info)
{
	sigset_t none;
	sigemptyset(&none);
	spin_lock_irq(&current->sighand->siglock);
	int sig = dequeue_signal(current, &none, info);
	spin_unlock_irq(&current->sighand->siglock);
	return sig;
}

} // namespace user_process
