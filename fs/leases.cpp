// Leases, delegations and layouts: the holder of an open file is told (SIGIO for an fcntl
// lease) and given lease-break-time seconds before an opener for writing, or for a write
// lease any opener, or a truncation proceeds. Leases are file_lock records in the inode's
// lock context, with the lock core's per-CPU lists, waiter trees and /proc/locks lines.
#include "locks_internal.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/fcntl.h>
#include <ombri/jiffies.h>
#include <ombri/notifier.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <uapi/ombri/siginfo.h>
#include <uapi/ombri/signal.h>
#include <trace/events/filelock.h>

using namespace filelock;

namespace {

struct srcu_notifier_head lease_notifier_chain;

bool lease_breaking(const struct file_lock *fl) { return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING); }

// The type the holder is to act on.
int target_leasetype(const struct file_lock *fl)
{
	if (fl->fl_flags & FL_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->fl_flags & FL_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->fl_type;
}

bool lease_break_notify(struct file_lock *fl)
{
	kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
	return false;
}

void lease_attach_fasync(struct file_lock *fl, void **priv)
{
	struct fasync_struct *prepared = (struct fasync_struct *)*priv;
	if (!fasync_insert_entry(prepared->fa_fd, fl->fl_file, &fl->fl_fasync, prepared))
		*priv = nullptr;
	__f_setown(fl->fl_file, task_pid(current), PIDTYPE_TGID, 0);
}

} // namespace

int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose);

static const struct lock_manager_operations lease_default_ops = {
	.lm_break = lease_break_notify,
	.lm_change = lease_modify,
	.lm_setup = lease_attach_fasync,
};

static int lease_init_record(struct file *filp, int type, struct file_lock *fl)
{
	if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
		return -EINVAL;
	fl->fl_owner = filp;
	fl->fl_pid = current_tgid_for_lock();
	fl->fl_file = filp;
	fl->fl_flags = FL_LEASE;
	fl->fl_type = (unsigned char)type;
	fl->fl_start = 0;
	fl->fl_end = OFFSET_MAX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = &lease_default_ops;
	return 0;
}

static struct file_lock *lease_new(struct file *filp, int type)
{
	struct file_lock *fl = locks_alloc_lock();
	if (!fl)
		return (struct file_lock *)ERR_PTR(-ENOMEM);
	int error = lease_init_record(filp, type, fl);
	if (error) {
		locks_free_lock(fl);
		return (struct file_lock *)ERR_PTR(error);
	}
	return fl;
}

int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose)
{
	if (arg != F_RDLCK && arg != F_WRLCK && arg != F_UNLCK)
		return -EINVAL;
	fl->fl_type = (unsigned char)arg;
	// The pending marks the new type settles go, with their deadlines.
	if (arg == F_UNLCK) {
		fl->fl_flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
		fl->fl_break_time = 0;
		fl->fl_downgrade_time = 0;
	} else if (arg == F_RDLCK) {
		fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
		fl->fl_downgrade_time = 0;
	}
	lock_wake_waiters(fl);
	if (arg == F_UNLCK) {
		struct file *filp = fl->fl_file;
		f_delown(filp);
		filp->f_owner.signum = 0;
		fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		locks_delete_lock_ctx(fl, dispose);
	}
	return 0;
}

static bool past_time(unsigned long then)
{
	if (!then)
		return false; // 0 is reserved for "never"
	return time_after(jiffies, then);
}

static void time_out_leases(struct inode *inode, struct list_head *dispose)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *fl, *tmp;
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		trace_time_out_leases(inode, fl);
		if (past_time(fl->fl_downgrade_time))
			lease_modify(fl, F_RDLCK, dispose);
		if (past_time(fl->fl_break_time))
			lease_modify(fl, F_UNLCK, dispose);
	}
}

static bool leases_conflict(struct file_lock *lease, struct file_lock *breaker)
{
	bool rc;
	// Layouts are broken only by layout breakers, and break nothing else.
	if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT))
		rc = false;
	// A delegation breaker leaves fcntl leases alone.
	else if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
		rc = false;
	else
		rc = breaker->fl_type == F_WRLCK || lease->fl_type == F_WRLCK;
	trace_leases_conflict(rc, lease, breaker);
	return rc;
}

static bool any_leases_conflict(struct inode *inode, struct file_lock *breaker)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *fl;
	list_for_each_entry(fl, &ctx->flc_lease, fl_list)
		if (leases_conflict(fl, breaker))
			return true;
	return false;
}

int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	bool want_write = (mode & O_ACCMODE) != O_RDONLY;
	struct file_lock *new_fl = lease_new(nullptr, want_write ? F_WRLCK : F_RDLCK);
	if (IS_ERR(new_fl))
		return (int)PTR_ERR(new_fl);
	new_fl->fl_flags = type;
	// The breaker has no file and no owner of its own.
	new_fl->fl_owner = nullptr;

	int error = 0;
	LIST_HEAD(dispose);
	struct file_lock_context *ctx = locks_inode_context(inode);
	if (!ctx) {
		WARN_ON_ONCE(1);
		goto free_lock;
	}
	percpu_down_read(&lock_list_rwsem);
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	if (!any_leases_conflict(inode, new_fl))
		goto out;
	{
		unsigned long break_time = 0;
		if (lease_break_time > 0) {
			break_time = jiffies + (unsigned long)lease_break_time * HZ;
			if (break_time == 0)
				break_time++; // 0 means "never"
		}
		struct file_lock *fl, *tmp;
		list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
			if (!leases_conflict(fl, new_fl))
				continue;
			if (want_write) {
				if (fl->fl_flags & FL_UNLOCK_PENDING)
					continue;
				fl->fl_flags |= FL_UNLOCK_PENDING;
				fl->fl_break_time = break_time;
			} else {
				if (lease_breaking(fl))
					continue;
				fl->fl_flags |= FL_DOWNGRADE_PENDING;
				fl->fl_downgrade_time = break_time;
			}
			if (fl->fl_lmops->lm_break(fl))
				locks_delete_lock_ctx(fl, &dispose);
		}
	}
	if (list_empty(&ctx->flc_lease))
		goto out;
	if (mode & O_NONBLOCK) {
		trace_break_lease_noblock(inode, new_fl);
		error = -EWOULDBLOCK;
		goto out;
	}
restart: {
	struct file_lock *first = list_first_entry(&ctx->flc_lease, struct file_lock, fl_list);
	long timeout = 0;
	if (first->fl_break_time)
		timeout = (long)(first->fl_break_time - jiffies);
	if (timeout <= 0)
		timeout = 1; // re-examine at the next tick at the latest
	spin_lock(&waiters_lock);
	lock_queue_waiter(first, new_fl, leases_conflict);
	spin_unlock(&waiters_lock);
	trace_break_lease_block(inode, new_fl);
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&lock_list_rwsem);
	locks_dispose_list(&dispose);
	long left = wait_event_interruptible_timeout(new_fl->fl_wait, list_empty(&new_fl->fl_blocked_member),
						     timeout);
	percpu_down_read(&lock_list_rwsem);
	spin_lock(&ctx->flc_lock);
	trace_break_lease_unblock(inode, new_fl);
	locks_delete_block(new_fl);
	if (left >= 0) {
		// Woken, or the deadline passed: either way the list is examined afresh.
		if (left == 0)
			time_out_leases(inode, &dispose);
		if (any_leases_conflict(inode, new_fl))
			goto restart;
		error = 0;
	} else {
		error = (int)left;
	}
}
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&lock_list_rwsem);
	locks_dispose_list(&dispose);
free_lock:
	locks_free_lock(new_fl);
	return error;
}

void lease_get_mtime(struct inode *inode, struct timespec64 *time)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	bool has_write_lease = false;
	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		spin_lock(&ctx->flc_lock);
		struct file_lock *fl = list_first_entry_or_null(&ctx->flc_lease, struct file_lock, fl_list);
		if (fl && fl->fl_type == F_WRLCK)
			has_write_lease = true;
		spin_unlock(&ctx->flc_lock);
	}
	if (has_write_lease)
		*time = current_time(inode);
}

int fcntl_getlease(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	int type = F_UNLCK;
	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		LIST_HEAD(dispose);
		percpu_down_read(&lock_list_rwsem);
		spin_lock(&ctx->flc_lock);
		time_out_leases(inode, &dispose);
		struct file_lock *fl;
		list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
			if (fl->fl_file != filp)
				continue;
			type = target_leasetype(fl);
			break;
		}
		spin_unlock(&ctx->flc_lock);
		percpu_up_read(&lock_list_rwsem);
		locks_dispose_list(&dispose);
	}
	return type;
}

// Whether the opens of the inode rule the lease out. Openers check for leases without
// the context's lock, so the adder asks this once more after inserting.
static int lease_open_conflict(struct file *filp, long arg, unsigned int flags)
{
	if (flags & FL_LAYOUT)
		return 0;
	struct inode *inode = file_inode(filp);
	if (arg == F_RDLCK)
		return atomic_read(&inode->i_writecount) > 0 ? -EAGAIN : 0;
	if (arg != F_WRLCK)
		return 0;
	int self_wcount = (filp->f_mode & FMODE_WRITE) ? 1 : 0;
	int self_rcount = (filp->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ ? 1 : 0;
	// A negative writer count (writes denied while the file runs) conflicts too.
	if (atomic_read(&inode->i_writecount) != self_wcount || atomic_read(&inode->i_readcount) != self_rcount)
		return -EAGAIN;
	return 0;
}

static int generic_add_lease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
	struct file_lock *lease = *flp;
	struct inode *inode = file_inode(filp);
	bool is_delegation = lease->fl_flags & FL_DELEG;
	struct file_lock_context *ctx = locks_get_lock_context(inode, (int)arg);
	if (!ctx)
		return -ENOMEM;
	// A delegation holds the inode lock, so that no change slips in between.
	if (is_delegation) {
		if (!inode_trylock(inode))
			return -EAGAIN;
		if (arg == F_WRLCK) {
			inode_unlock(inode);
			WARN_ON_ONCE(1);
			return -EINVAL;
		}
	}

	LIST_HEAD(dispose);
	struct file_lock *fl, *my_fl = nullptr;
	int error;
	percpu_down_read(&lock_list_rwsem);
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	trace_generic_add_lease(inode, lease);
	error = lease_open_conflict(filp, arg, lease->fl_flags);
	if (error)
		goto out;

	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
			my_fl = fl;
			continue;
		}
		error = -EAGAIN;
		if (arg == F_WRLCK)
			goto out;
		// Another holder's lease is going for a writer: a new reader would only be
		// broken at once.
		if (fl->fl_flags & FL_UNLOCK_PENDING)
			goto out;
	}

	if (my_fl) {
		lease = my_fl;
		error = lease->fl_lmops->lm_change(lease, (int)arg, &dispose);
		if (error)
			goto out;
		goto out_setup;
	}

	error = -EINVAL;
	if (!leases_enable)
		goto out;

	locks_insert_lock_ctx(lease, &ctx->flc_lease);
	// Pairs with the barrier of break_lease: an open that raced in after the first test
	// is seen now, or it saw this lease.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	error = lease_open_conflict(filp, arg, lease->fl_flags);
	if (error) {
		locks_unlink_lock_ctx(lease);
		goto out;
	}
	*flp = nullptr;
out_setup:
	if (lease->fl_lmops->lm_setup)
		lease->fl_lmops->lm_setup(lease, priv);
	error = 0;
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&lock_list_rwsem);
	locks_dispose_list(&dispose);
	if (is_delegation)
		inode_unlock(inode);
	return error;
}

static int generic_delete_lease(struct file *filp, void *owner)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	if (!ctx)
		return -EAGAIN;
	LIST_HEAD(dispose);
	struct file_lock *fl, *victim = nullptr;
	int error = -EAGAIN;
	percpu_down_read(&lock_list_rwsem);
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == owner) {
			victim = fl;
			break;
		}
	}
	trace_generic_delete_lease(inode, victim);
	if (victim)
		error = victim->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&lock_list_rwsem);
	locks_dispose_list(&dispose);
	return error;
}

int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
	struct inode *inode = file_inode(filp);
	if (!uid_eq(current_fsuid(), inode->i_uid) && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	int error = security_file_lock(filp, (unsigned int)arg);
	if (error)
		return error;
	switch (arg) {
	case F_UNLCK:
		return generic_delete_lease(filp, *priv);
	case F_RDLCK:
	case F_WRLCK:
		if (!(*flp)->fl_lmops->lm_break) {
			WARN_ON_ONCE(1);
			return -ENOLCK;
		}
		return generic_add_lease(filp, arg, flp, priv);
	default:
		return -EINVAL;
	}
}

int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv)
{
	if (arg != F_UNLCK)
		srcu_notifier_call_chain(&lease_notifier_chain, (unsigned long)arg, *lease);
	if (filp->f_op->setlease)
		return filp->f_op->setlease(filp, arg, lease, priv);
	return generic_setlease(filp, arg, lease, priv);
}

int fcntl_setlease(unsigned int fd, struct file *filp, long arg)
{
	if (arg == F_UNLCK) {
		void *owner = filp;
		return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
	}
	if (arg != (short)arg)
		return -EINVAL;
	struct file_lock *fl = lease_new(filp, (int)arg);
	if (IS_ERR(fl))
		return (int)PTR_ERR(fl);
	struct fasync_struct *new_ = fasync_alloc();
	if (!new_) {
		locks_free_lock(fl);
		return -ENOMEM;
	}
	new_->fa_fd = (int)fd;
	int error = vfs_setlease(filp, arg, &fl, (void **)&new_);
	if (fl)
		locks_free_lock(fl);
	if (new_)
		fasync_free(new_);
	return error;
}

int lease_register_notifier(struct notifier_block *nb)
{
	return srcu_notifier_chain_register(&lease_notifier_chain, nb);
}

void lease_unregister_notifier(struct notifier_block *nb)
{
	srcu_notifier_chain_unregister(&lease_notifier_chain, nb);
}

void filelock::lease_remove_file(struct file *filp, struct file_lock_context *ctx)
{
	if (list_empty_careful(&ctx->flc_lease))
		return;
	LIST_HEAD(dispose);
	struct file_lock *fl, *tmp;
	percpu_down_read(&lock_list_rwsem);
	spin_lock(&ctx->flc_lock);
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list)
		if (filp == fl->fl_file)
			lease_modify(fl, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&lock_list_rwsem);
	locks_dispose_list(&dispose);
}

int filelock::lease_init(void)
{
	srcu_init_notifier_head(&lease_notifier_chain);
	return 0;
}
