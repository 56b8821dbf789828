// Event counters. The count changes only under the wait queue's lock with interrupts off,
// so kernel producers may signal from interrupt context; a per-CPU depth refuses a signal
// made from inside another counter's wake-up on the same CPU, which could otherwise recurse
// without bound through wake-up callbacks.
#include <ombri/anon_inodes.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/eventfd.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/idr.h>
#include <ombri/kernel.h>
#include <ombri/kref.h>
#include <ombri/percpu.h>
#include <ombri/poll.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/wait.h>

#define ULLONG_MAX_U64 (~(__u64)0)

struct eventfd_ctx {
	struct kref kref;
	struct wait_queue_head wqh;
	__u64 count; // under wqh.lock
	unsigned int flags;
	int id;
};

static DEFINE_IDA(eventfd_ida);
static DEFINE_PER_CPU(int, eventfd_wake_count);

int eventfd_signal_count(void) { return __this_cpu_read(eventfd_wake_count); }

__u64 eventfd_signal(struct eventfd_ctx *ctx, __u64 n)
{
	if (WARN_ON_ONCE(__this_cpu_read(eventfd_wake_count)))
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	__this_cpu_inc(eventfd_wake_count);
	// The count saturates: what would pass the top is not added.
	if (ULLONG_MAX_U64 - ctx->count < n)
		n = ULLONG_MAX_U64 - ctx->count;
	ctx->count += n;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, EPOLLIN);
	__this_cpu_dec(eventfd_wake_count);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return n;
}

static void eventfd_free(struct kref *kref)
{
	struct eventfd_ctx *ctx = container_of(kref, struct eventfd_ctx, kref);
	if (ctx->id >= 0)
		ida_free(&eventfd_ida, (unsigned int)ctx->id);
	kfree(ctx);
}

void eventfd_ctx_put(struct eventfd_ctx *ctx) { kref_put(&ctx->kref, eventfd_free); }

static int eventfd_release(struct inode *, struct file *file)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	wake_up_poll(&ctx->wqh, EPOLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

static __poll_t eventfd_poll(struct file *file, poll_table *wait)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	poll_wait(file, &ctx->wqh, wait);
	// Sampled without the lock: poll_wait above orders it after the registration, so a
	// change that follows the sample wakes the poller.
	__u64 count = READ_ONCE(ctx->count);
	__poll_t events = 0;
	if (count > 0)
		events |= EPOLLIN;
	if (count == ULLONG_MAX_U64)
		events |= EPOLLERR;
	if (ULLONG_MAX_U64 - 1 > count)
		events |= EPOLLOUT;
	return events;
}

static void eventfd_ctx_do_read(struct eventfd_ctx *ctx, __u64 *cnt)
{
	*cnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
	ctx->count -= *cnt;
}

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, __u64 *cnt)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	eventfd_ctx_do_read(ctx, cnt);
	__remove_wait_queue(&ctx->wqh, wait);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, EPOLLOUT);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}

// Sleeps with the queue's lock held across the checks, dropping it only to schedule; the
// caller holds it with interrupts off. Returns 0 once ready() holds, -ERESTARTSYS on a signal.
template <typename Ready> static int eventfd_wait_locked(struct eventfd_ctx *ctx, Ready ready)
{
	DECLARE_WAITQUEUE(wait, current);
	__add_wait_queue(&ctx->wqh, &wait);
	int res = 0;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (ready())
			break;
		if (signal_pending(current)) {
			res = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		schedule();
		spin_lock_irq(&ctx->wqh.lock);
	}
	__remove_wait_queue(&ctx->wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return res;
}

static ssize_t eventfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	if (count < sizeof(__u64))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (!ctx->count) {
		if (file->f_flags & O_NONBLOCK) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		int err = eventfd_wait_locked(ctx, [&] { return ctx->count > 0; });
		if (err) {
			spin_unlock_irq(&ctx->wqh.lock);
			return err;
		}
	}
	__u64 ucnt;
	eventfd_ctx_do_read(ctx, &ucnt);
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, EPOLLOUT);
	spin_unlock_irq(&ctx->wqh.lock);
	if (copy_to_user(buf, &ucnt, sizeof(ucnt)))
		return -EFAULT;
	return sizeof(ucnt);
}

static ssize_t eventfd_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	__u64 ucnt;
	if (count < sizeof(ucnt))
		return -EINVAL;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == ULLONG_MAX_U64)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	// Writes never take the count past ULLONG_MAX - 1; the top value is kept for an
	// overflowing kernel signal, which poll reports as EPOLLERR.
	if (ULLONG_MAX_U64 - ctx->count <= ucnt) {
		if (file->f_flags & O_NONBLOCK) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		int err = eventfd_wait_locked(ctx, [&] { return ULLONG_MAX_U64 - ctx->count > ucnt; });
		if (err) {
			spin_unlock_irq(&ctx->wqh.lock);
			return err;
		}
	}
	ctx->count += ucnt;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, EPOLLIN);
	spin_unlock_irq(&ctx->wqh.lock);
	return sizeof(ucnt);
}

static void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)f->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	unsigned long long cnt = ctx->count;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\n", cnt);
	seq_printf(m, "eventfd-id: %d\n", ctx->id);
}

static const struct file_operations eventfd_fops = {
	.llseek = noop_llseek,
	.read = eventfd_read,
	.write = eventfd_write,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

struct file *eventfd_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	if (file->f_op != &eventfd_fops)
		return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	kref_get(&ctx->kref);
	return ctx;
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return (struct eventfd_ctx *)ERR_PTR(-EBADF);
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(f.file);
	fdput(f);
	return ctx;
}

static long do_eventfd(unsigned int count, int flags)
{
	if (flags & ~EFD_FLAGS_SET)
		return -EINVAL;
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	kref_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = (unsigned int)flags;
	// An exhausted id space leaves the counter without an id; it still works.
	ctx->id = ida_alloc_max(&eventfd_ida, INT_MAX, GFP_KERNEL);
	int fd = anon_inode_getfd("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
	if (fd < 0)
		eventfd_free(&ctx->kref);
	return fd;
}

SYSCALL_DEFINE2(eventfd2, unsigned int, count, int, flags) { return do_eventfd(count, flags); }

SYSCALL_DEFINE1(eventfd, unsigned int, count) { return do_eventfd(count, 0); }
