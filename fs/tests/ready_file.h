// A file whose readiness a test sets, for the poll, select and SIGIO tests: its poll
// operation queues the caller on the file's wait queue before it reports the mask (as every
// handler must), and its fasync operation subscribes through fasync_helper, so kill_fasync
// reaches the file's owner.
#pragma once

#include "file_fixture.h"

#include <ombri/fcntl.h>
#include <ombri/poll.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>

namespace ready_test {

struct ready_state {
	struct wait_queue_head wq;
	__poll_t mask = 0;
	int polls = 0;
	int registrations = 0;      // polls that were given a queueing procedure
	__poll_t last_key = 0;
	struct fasync_struct *fasync = nullptr;
	ready_state() { init_waitqueue_head(&wq); }

	// Changes the readiness and wakes the pollers with it as the key, as a driver does.
	void become(__poll_t m)
	{
		mask = m;
		__wake_up(&wq, TASK_NORMAL, 0, poll_to_key(m));
	}
};

inline __poll_t ready_poll(struct file *file, struct poll_table_struct *pt)
{
	auto *s = (ready_state *)file->private_data;
	s->polls++;
	s->last_key = poll_requested_events(pt);
	bool registers = !poll_does_not_wait(pt);
	poll_wait(file, &s->wq, pt);
	// The readiness is taken before the registration is counted: a waker that waits for
	// the count changes it only after this pass looked, so its wake-up, which finds the
	// poller queued, is what ends the wait, never this pass.
	__poll_t mask = __atomic_load_n(&s->mask, __ATOMIC_ACQUIRE);
	// Counted once queued: a waker that waits for the count cannot miss the poller.
	if (registers)
		__atomic_fetch_add(&s->registrations, 1, __ATOMIC_RELEASE);
	return mask;
}

inline int ready_fasync(int fd, struct file *file, int on)
{
	return fasync_helper(fd, file, on, &((ready_state *)file->private_data)->fasync);
}

inline const struct file_operations ready_fops = {.poll = ready_poll, .fasync = ready_fasync};

// Files of the fixture's file system with a readiness of their own each.
struct ready_files : file_test::pseudo_files {
	ready_files() { fcntl_init(); }
	using file_test::pseudo_files::install;
	// A descriptor for a new file on state s.
	int install(ready_state &s, unsigned int flags = 0)
	{
		int fd = get_unused_fd_flags(flags);
		if (fd >= 0) {
			struct file *f = open(&ready_fops);
			f->private_data = &s;
			fd_install((unsigned int)fd, f);
		}
		return fd;
	}
};

// The kernel task plays a user process for signals: kernel threads ignore every signal.
// The signals taken are blocked, so they stay queued for take(); all is restored after.
class signal_process {
public:
	signal_process()
	{
		saved_flags_ = current->flags;
		current->flags &= ~PF_KTHREAD;
		spin_lock_irq(&current->sighand->siglock);
		for (int i = 0; i < _NSIG; i++) {
			saved_[i] = current->sighand->action[i];
			current->sighand->action[i] = {};
		}
		spin_unlock_irq(&current->sighand->siglock);
		saved_blocked_ = current->blocked;
		sigset_t all;
		sigfillset(&all);
		set_current_blocked(&all);
	}
	~signal_process()
	{
		kernel_siginfo_t info;
		while (take(&info))
			;
		set_current_blocked(&saved_blocked_);
		spin_lock_irq(&current->sighand->siglock);
		for (int i = 0; i < _NSIG; i++)
			current->sighand->action[i] = saved_[i];
		spin_unlock_irq(&current->sighand->siglock);
		current->flags = saved_flags_;
	}
	// Makes sig caught and unblocked, and queues it: the task has a signal pending, as a
	// call that a signal interrupts sees it.
	void pend_caught(int sig)
	{
		current->sighand->action[sig - 1].sa.sa_handler = (__sighandler_t)0x1000;
		sigset_t open = current->blocked;
		sigdelset(&open, sig);
		set_current_blocked(&open);
		EXPECT_EQ(send_sig(sig, current, 1), 0);
		EXPECT_TRUE(signal_pending(current));
	}
	// The next queued signal (0 when none), with its details.
	static int take(kernel_siginfo_t *info)
	{
		sigset_t none;
		sigemptyset(&none);
		spin_lock_irq(&current->sighand->siglock);
		int sig = dequeue_signal(current, &none, info);
		spin_unlock_irq(&current->sighand->siglock);
		return sig;
	}

private:
	unsigned int saved_flags_;
	struct k_sigaction saved_[_NSIG];
	sigset_t saved_blocked_;
};

} // namespace ready_test
