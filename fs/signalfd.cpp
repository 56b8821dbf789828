// Signals read as records. The object only holds the set of signals it must not take (the
// complement of the user's mask, with SIGKILL and SIGSTOP always in it); the pending queues
// and the wait queue are the reading task's, so readiness is judged for whoever polls.
#include <ombri/anon_inodes.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/poll.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/seq_file.h>
#include <ombri/signal.h>
#include <ombri/signal_compat.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/wait.h>
#include <uapi/ombri/signalfd.h>

static_assert(sizeof(struct signalfd_siginfo) == 128, "signalfd_siginfo is 128 bytes");
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_ptr) == 48, "ssi_ptr");
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80, "ssi_addr_lsb");
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_call_addr) == 88, "ssi_call_addr");
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_arch) == 96, "ssi_arch");

// The proc status files' rendering of a signal set.
void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set);

struct signalfd_object {
	sigset_t sigmask; // the signals this file must not take
};

void signalfd_cleanup(struct sighand_struct *sighand)
{
	// Pollers (epoll) still hooked on the table's queue unhook before it is freed.
	wake_up_pollfree(&sighand->signalfd_wqh);
}

static int signalfd_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static bool signalfd_wanted_pending(struct signalfd_object *ctx)
{
	unsigned long pending = current->pending.signal.sig[0] | current->signal->shared_pending.signal.sig[0];
	return (pending & ~ctx->sigmask.sig[0]) != 0;
}

static __poll_t signalfd_poll(struct file *file, poll_table *wait)
{
	struct signalfd_object *ctx = (struct signalfd_object *)file->private_data;
	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	spin_lock_irq(&current->sighand->siglock);
	__poll_t events = signalfd_wanted_pending(ctx) ? EPOLLIN : 0;
	spin_unlock_irq(&current->sighand->siglock);
	return events;
}

static void signalfd_fill_record(struct signalfd_siginfo *new_, const kernel_siginfo_t *kinfo)
{
	memset(new_, 0, sizeof(*new_));
	new_->ssi_signo = (unsigned int)kinfo->si_signo;
	new_->ssi_errno = kinfo->si_errno;
	new_->ssi_code = kinfo->si_code;
	switch (siginfo_layout((unsigned int)kinfo->si_signo, kinfo->si_code)) {
	case SIL_KILL:
		new_->ssi_pid = (unsigned int)kinfo->si_pid;
		new_->ssi_uid = (unsigned int)kinfo->si_uid;
		break;
	case SIL_TIMER:
		new_->ssi_tid = (unsigned int)kinfo->si_tid;
		new_->ssi_overrun = (unsigned int)kinfo->si_overrun;
		new_->ssi_ptr = (unsigned long)kinfo->si_ptr;
		new_->ssi_int = kinfo->si_int;
		break;
	case SIL_POLL:
		new_->ssi_band = (unsigned int)kinfo->si_band;
		new_->ssi_fd = kinfo->si_fd;
		break;
	case SIL_FAULT_BNDERR:
	case SIL_FAULT_PKUERR:
	case SIL_FAULT:
		new_->ssi_addr = (unsigned long)kinfo->si_addr;
		break;
	case SIL_FAULT_MCEERR:
		new_->ssi_addr = (unsigned long)kinfo->si_addr;
		new_->ssi_addr_lsb = (unsigned short)kinfo->si_addr_lsb;
		break;
	case SIL_CHLD:
		new_->ssi_pid = (unsigned int)kinfo->si_pid;
		new_->ssi_uid = (unsigned int)kinfo->si_uid;
		new_->ssi_status = kinfo->si_status;
		new_->ssi_utime = (unsigned long long)kinfo->si_utime;
		new_->ssi_stime = (unsigned long long)kinfo->si_stime;
		break;
	case SIL_RT:
		new_->ssi_pid = (unsigned int)kinfo->si_pid;
		new_->ssi_uid = (unsigned int)kinfo->si_uid;
		new_->ssi_ptr = (unsigned long)kinfo->si_ptr;
		new_->ssi_int = kinfo->si_int;
		break;
	case SIL_SYS:
		new_->ssi_call_addr = (unsigned long)kinfo->si_call_addr;
		new_->ssi_syscall = kinfo->si_syscall;
		new_->ssi_arch = kinfo->si_arch;
		break;
	}
}

static int signalfd_take_signal(struct signalfd_object *ctx, kernel_siginfo_t *info, bool nonblock)
{
	struct sighand_struct *sighand = current->sighand;
	spin_lock_irq(&sighand->siglock);
	int ret = dequeue_signal(current, &ctx->sigmask, info);
	if (ret != 0 || nonblock) {
		spin_unlock_irq(&sighand->siglock);
		return ret ? ret : -EAGAIN;
	}
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(current, &ctx->sigmask, info);
		if (ret != 0)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&sighand->siglock);
		schedule();
		spin_lock_irq(&sighand->siglock);
	}
	spin_unlock_irq(&sighand->siglock);
	remove_wait_queue(&sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

static ssize_t signalfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct signalfd_object *ctx = (struct signalfd_object *)file->private_data;
	struct signalfd_siginfo __user *siginfo = (struct signalfd_siginfo __user *)buf;
	count /= sizeof(struct signalfd_siginfo);
	if (!count)
		return -EINVAL;
	bool nonblock = file->f_flags & O_NONBLOCK;
	ssize_t total = 0;
	int ret = 0;
	do {
		kernel_siginfo_t info;
		ret = signalfd_take_signal(ctx, &info, nonblock);
		if (ret <= 0)
			break;
		struct signalfd_siginfo rec;
		signalfd_fill_record(&rec, &info);
		if (copy_to_user(siginfo, &rec, sizeof(rec))) {
			ret = -EFAULT;
			break;
		}
		siginfo++;
		total += sizeof(rec);
		// Only the first record may wait.
		nonblock = true;
	} while (--count);
	return total ? total : ret;
}

static void signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct signalfd_object *ctx = (struct signalfd_object *)f->private_data;
	sigset_t sigmask = ctx->sigmask;
	signotset(&sigmask);
	render_sigset_t(m, "sigmask:\t", &sigmask);
}

static const struct file_operations signalfd_fops = {
	.llseek = noop_llseek,
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

static long signalfd_create_or_update(int ufd, sigset_t *mask, int flags)
{
	if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	sigdelset(mask, SIGKILL);
	sigdelset(mask, SIGSTOP);
	signotset(mask);
	if (ufd == -1) {
		struct signalfd_object *ctx = (struct signalfd_object *)kmalloc(sizeof(*ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = *mask;
		ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
		if (ufd < 0)
			kfree(ctx);
		return ufd;
	}
	struct fd f = fdget((unsigned int)ufd);
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	struct signalfd_object *ctx = (struct signalfd_object *)f.file->private_data;
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = *mask;
	spin_unlock_irq(&current->sighand->siglock);
	// Readers asleep on the old set look again.
	wake_up(&current->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

static long do_signalfd4(int ufd, const sigset_t __user *user_mask, size_t sizemask, int flags)
{
	if (sizemask != sizeof(sigset_t))
		return -EINVAL;
	sigset_t mask;
	if (copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EFAULT;
	return signalfd_create_or_update(ufd, &mask, flags);
}

SYSCALL_DEFINE4(signalfd4, int, ufd, const sigset_t __user *, user_mask, size_t, sizemask, int, flags)
{
	return do_signalfd4(ufd, user_mask, sizemask, flags);
}

SYSCALL_DEFINE3(signalfd, int, ufd, const sigset_t __user *, user_mask, size_t, sizemask)
{
	return do_signalfd4(ufd, user_mask, sizemask, 0);
}

static long do_compat_signalfd4(int ufd, const compat_sigset_t __user *user_mask, compat_size_t sigsetsize,
				int flags)
{
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	compat_sigset_t cmask;
	if (copy_from_user(&cmask, user_mask, sizeof(cmask)))
		return -EFAULT;
	sigset_t mask;
	sigset_from_compat(&mask, &cmask);
	return signalfd_create_or_update(ufd, &mask, flags);
}

COMPAT_SYSCALL_DEFINE4(signalfd4, int, ufd, const compat_sigset_t __user *, user_mask, compat_size_t, sigsetsize,
		       int, flags)
{
	return do_compat_signalfd4(ufd, user_mask, sigsetsize, flags);
}

COMPAT_SYSCALL_DEFINE3(signalfd, int, ufd, const compat_sigset_t __user *, user_mask, compat_size_t, sigsetsize)
{
	return do_compat_signalfd4(ufd, user_mask, sigsetsize, 0);
}
