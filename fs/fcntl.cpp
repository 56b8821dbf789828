// fcntl: the descriptor controls, the SIGIO/SIGURG owner of a file and its delivery, and
// the asynchronous-notification lists that drivers raise with kill_fasync.
//
// Locks: f_flags changes under f_lock; the owner under f_owner.lock with interrupts off
// (senders run from interrupts and take it for reading); list changes under f_lock, then
// fasync_list_lock, and walks under RCU; a subscription's file and descriptor under its own
// fa_lock. signum is written without a lock, so a delivery reads it once.
#include <ombri/fcntl.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/filelock.h>
#include <ombri/init.h>
#include <ombri/memfd.h>
#include <ombri/pid.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/siginfo.h>

static_assert(sizeof(struct flock) == 32, "flock");
static_assert(sizeof(struct f_owner_ex) == 8, "f_owner_ex");
static_assert(SETFL_MASK == 0x50c00, "F_SETFL's bits");

/* ---- flags ---- */

static int fcntl_set_flags(int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	unsigned int flags = (unsigned int)arg;

	// An append-only file keeps O_APPEND on every descriptor.
	if (((flags ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
		return -EPERM;
	if ((flags & O_NOATIME) && !(filp->f_flags & O_NOATIME) && !inode_owner_or_capable(inode))
		return -EPERM;
	if ((flags & O_DIRECT) && !S_ISFIFO(inode->i_mode)) {
		if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	if (filp->f_op->check_flags) {
		int error = filp->f_op->check_flags((int)flags);
		if (error)
			return error;
	}
	// FASYNC itself is set or cleared by the file's fasync operation.
	if (((flags ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
		int error = filp->f_op->fasync(fd, filp, (flags & FASYNC) != 0);
		if (error < 0)
			return error;
	}
	spin_lock(&filp->f_lock);
	filp->f_flags = (flags & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
	spin_unlock(&filp->f_lock);
	return 0;
}

/* ---- the owner ---- */

static void f_owner_update(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
	write_lock_irq(&filp->f_owner.lock);
	if (force || !filp->f_owner.pid) {
		put_pid(filp->f_owner.pid);
		filp->f_owner.pid = get_pid(pid);
		filp->f_owner.pid_type = type;
		if (pid) {
			const struct cred *cred = current_cred();
			filp->f_owner.uid = cred->uid;
			filp->f_owner.euid = cred->euid;
		}
	}
	write_unlock_irq(&filp->f_owner.lock);
}

void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
	security_file_set_fowner(filp);
	f_owner_update(filp, pid, type, force);
}

int f_setown(struct file *filp, unsigned long arg, int force)
{
	int who = (int)arg;
	enum pid_type type = PIDTYPE_TGID;
	if (who < 0) {
		// -INT_MIN is no process group.
		if (who == INT_MIN)
			return -EINVAL;
		type = PIDTYPE_PGID;
		who = -who;
	}
	int ret = 0;
	rcu_read_lock();
	struct pid *pid = NULL;
	if (who) {
		pid = find_vpid(who);
		if (!pid)
			ret = -ESRCH;
	}
	if (!ret)
		__f_setown(filp, pid, type, force);
	rcu_read_unlock();
	return ret;
}

void f_delown(struct file *filp) { f_owner_update(filp, NULL, PIDTYPE_TGID, 1); }

pid_t f_getown(struct file *filp)
{
	read_lock_irq(&filp->f_owner.lock);
	pid_t pid = filp->f_owner.pid ? pid_vnr(filp->f_owner.pid) : 0;
	if (filp->f_owner.pid_type == PIDTYPE_PGID)
		pid = -pid;
	read_unlock_irq(&filp->f_owner.lock);
	return pid;
}

static int f_setown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner;
	if (copy_from_user(&owner, (const void __user *)arg, sizeof(owner)))
		return -EFAULT;
	enum pid_type type;
	// Every type outside the three, negative ones included, is refused.
	switch (owner.type) {
	case F_OWNER_TID:
		type = PIDTYPE_PID;
		break;
	case F_OWNER_PID:
		type = PIDTYPE_TGID;
		break;
	case F_OWNER_PGRP:
		type = PIDTYPE_PGID;
		break;
	default:
		return -EINVAL;
	}
	int ret = 0;
	rcu_read_lock();
	struct pid *pid = owner.pid ? find_vpid(owner.pid) : NULL;
	if (owner.pid && !pid)
		ret = -ESRCH;
	else
		__f_setown(filp, pid, type, 1);
	rcu_read_unlock();
	return ret;
}

static int f_getown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner = {};
	int ret = 0;
	read_lock_irq(&filp->f_owner.lock);
	owner.pid = filp->f_owner.pid ? pid_vnr(filp->f_owner.pid) : 0;
	switch (filp->f_owner.pid_type) {
	case PIDTYPE_PID:
		owner.type = F_OWNER_TID;
		break;
	case PIDTYPE_TGID:
		owner.type = F_OWNER_PID;
		break;
	case PIDTYPE_PGID:
		owner.type = F_OWNER_PGRP;
		break;
	default:
		WARN_ON(1);
		ret = -EINVAL;
		break;
	}
	read_unlock_irq(&filp->f_owner.lock);
	if (!ret && copy_to_user((void __user *)arg, &owner, sizeof(owner)))
		ret = -EFAULT;
	return ret;
}

/* ---- write-life hints ---- */

static long fcntl_rw_hint(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(file);
	u64 __user *argp = (u64 __user *)arg;
	u64 h;
	switch (cmd) {
	case F_GET_FILE_RW_HINT:
		h = file->f_write_hint ? (u64)file->f_write_hint : (u64)inode->i_write_hint;
		return copy_to_user(argp, &h, sizeof(h)) ? -EFAULT : 0;
	case F_GET_RW_HINT:
		h = inode->i_write_hint;
		return copy_to_user(argp, &h, sizeof(h)) ? -EFAULT : 0;
	case F_SET_FILE_RW_HINT:
	case F_SET_RW_HINT:
		if (copy_from_user(&h, argp, sizeof(h)))
			return -EFAULT;
		if (h > RWH_WRITE_LIFE_EXTREME)
			return -EINVAL;
		if (cmd == F_SET_RW_HINT) {
			inode_lock(inode);
			inode->i_write_hint = (u8)h;
			inode_unlock(inode);
		} else {
			spin_lock(&file->f_lock);
			file->f_write_hint = (enum rw_hint)h;
			spin_unlock(&file->f_lock);
		}
		return 0;
	default:
		return -EINVAL;
	}
}

/* ---- the commands ---- */

static long fcntl_dispatch(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	void __user *argp = (void __user *)arg;
	struct flock flock;
	long err = -EINVAL;

	switch (cmd) {
	case F_DUPFD:
		err = f_dupfd((unsigned int)arg, filp, 0);
		break;
	case F_DUPFD_CLOEXEC:
		err = f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
		break;
	case F_GETFD:
		err = get_close_on_exec(fd) ? FD_CLOEXEC : 0;
		break;
	case F_SETFD:
		err = 0;
		set_close_on_exec(fd, (int)(arg & FD_CLOEXEC));
		break;
	case F_GETFL:
		err = filp->f_flags;
		break;
	case F_SETFL:
		err = fcntl_set_flags((int)fd, filp, arg);
		break;
	case F_OFD_GETLK:
	case F_GETLK:
		if (copy_from_user(&flock, argp, sizeof(flock)))
			return -EFAULT;
		err = fcntl_getlk(filp, cmd, &flock);
		if (!err && copy_to_user(argp, &flock, sizeof(flock)))
			return -EFAULT;
		break;
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
	case F_SETLK:
	case F_SETLKW:
		if (copy_from_user(&flock, argp, sizeof(flock)))
			return -EFAULT;
		err = fcntl_setlk(fd, filp, cmd, &flock);
		break;
	case F_GETOWN:
		// The owner's number is returned as is: a process group reads negative.
		err = f_getown(filp);
		break;
	case F_SETOWN:
		err = f_setown(filp, arg, 1);
		break;
	case F_GETOWN_EX:
		err = f_getown_ex(filp, arg);
		break;
	case F_SETOWN_EX:
		err = f_setown_ex(filp, arg);
		break;
	case F_GETSIG:
		err = filp->f_owner.signum;
		break;
	case F_SETSIG:
		if (!valid_signal(arg))
			break;
		err = 0;
		WRITE_ONCE(filp->f_owner.signum, (int)arg);
		break;
	case F_GETLEASE:
		err = fcntl_getlease(filp);
		break;
	case F_SETLEASE:
		err = fcntl_setlease(fd, filp, (long)arg);
		break;
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		err = pipe_fcntl(filp, cmd, arg);
		break;
	case F_ADD_SEALS:
	case F_GET_SEALS:
		err = memfd_fcntl(filp, cmd, arg);
		break;
	case F_GET_RW_HINT:
	case F_SET_RW_HINT:
	case F_GET_FILE_RW_HINT:
	case F_SET_FILE_RW_HINT:
		err = fcntl_rw_hint(filp, cmd, arg);
		break;
	default:
		break;
	}
	return err;
}

// What an O_PATH descriptor may be asked: nothing that touches the file itself.
static bool check_fcntl_cmd(unsigned int cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
		return true;
	}
	return false;
}

// The steps every entry takes before its commands: the raw look-up, the O_PATH filter and
// the security check. On success the caller owns f.
static long fcntl_lookup(unsigned int fd, unsigned int cmd, unsigned long arg, struct fd *f)
{
	*f = fdget_raw(fd);
	if (!f->file)
		return -EBADF;
	long err = -EBADF;
	if (!(f->file->f_mode & FMODE_PATH) || check_fcntl_cmd(cmd))
		err = security_file_fcntl(f->file, cmd, arg);
	if (err)
		fdput(*f);
	return err;
}

SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f;
	long err = fcntl_lookup(fd, cmd, arg, &f);
	if (err)
		return err;
	err = fcntl_dispatch(fd, cmd, arg, f.file);
	fdput(f);
	return err;
}

/* ---- the 32-bit entries ---- */

struct compat_flock {
	short l_type;
	short l_whence;
	s32 l_start;
	s32 l_len;
	s32 l_pid;
};
static_assert(sizeof(struct compat_flock) == 16, "32-bit flock");
/* The 32-bit record with 64-bit offsets has the native layout. */
struct compat_flock64 {
	short l_type;
	short l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_pid;
};
static_assert(sizeof(struct compat_flock64) == 32, "32-bit flock64");

#define COMPAT_OFF_T_MAX 0x7fffffff

// Both 32-bit records to and from the native one, field by field; a start or length put
// into the short record is cut to its 32 bits (the caller checks what must fit first).
template <typename Record> static int get_compat_flock(struct flock *kfl, const void __user *ufl)
{
	Record fl;
	if (copy_from_user(&fl, ufl, sizeof(fl)))
		return -EFAULT;
	*kfl = {};
	kfl->l_type = fl.l_type;
	kfl->l_whence = fl.l_whence;
	kfl->l_start = fl.l_start;
	kfl->l_len = fl.l_len;
	kfl->l_pid = fl.l_pid;
	return 0;
}

template <typename Record> static int put_compat_flock(const struct flock *kfl, void __user *ufl)
{
	Record fl = {};
	fl.l_type = kfl->l_type;
	fl.l_whence = kfl->l_whence;
	fl.l_start = (decltype(fl.l_start))kfl->l_start;
	fl.l_len = (decltype(fl.l_len))kfl->l_len;
	fl.l_pid = kfl->l_pid;
	return copy_to_user(ufl, &fl, sizeof(fl)) ? -EFAULT : 0;
}

// The 64-bit-offset commands of the 32-bit table are the native lock commands.
static unsigned int convert_fcntl_cmd(unsigned int cmd)
{
	switch (cmd) {
	case F_GETLK64:
		return F_GETLK;
	case F_SETLK64:
		return F_SETLK;
	case F_SETLKW64:
		return F_SETLKW;
	}
	return cmd;
}

static long do_compat_fcntl64(unsigned int fd, unsigned int cmd, compat_ulong_t arg)
{
	struct fd f;
	long err = fcntl_lookup(fd, cmd, arg, &f);
	if (err)
		return err;
	void __user *argp = compat_ptr(arg);
	struct flock flock;
	switch (cmd) {
	case F_GETLK:
		err = get_compat_flock<struct compat_flock>(&flock, argp);
		if (err)
			break;
		err = fcntl_getlk(f.file, cmd, &flock);
		if (err)
			break;
		// A lock the 32-bit record cannot describe: a start past its reach is an
		// error, a length past it reads as "to the end".
		if (flock.l_start > COMPAT_OFF_T_MAX) {
			err = -EOVERFLOW;
			break;
		}
		if (flock.l_len > COMPAT_OFF_T_MAX)
			flock.l_len = COMPAT_OFF_T_MAX;
		err = put_compat_flock<struct compat_flock>(&flock, argp);
		break;
	case F_GETLK64:
	case F_OFD_GETLK:
		err = get_compat_flock<struct compat_flock64>(&flock, argp);
		if (err)
			break;
		err = fcntl_getlk(f.file, convert_fcntl_cmd(cmd), &flock);
		if (!err)
			err = put_compat_flock<struct compat_flock64>(&flock, argp);
		break;
	case F_SETLK:
	case F_SETLKW:
		err = get_compat_flock<struct compat_flock>(&flock, argp);
		if (!err)
			err = fcntl_setlk(fd, f.file, cmd, &flock);
		break;
	case F_SETLK64:
	case F_SETLKW64:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		err = get_compat_flock<struct compat_flock64>(&flock, argp);
		if (!err)
			err = fcntl_setlk(fd, f.file, convert_fcntl_cmd(cmd), &flock);
		break;
	default:
		err = fcntl_dispatch(fd, cmd, arg, f.file);
		break;
	}
	fdput(f);
	return err;
}

COMPAT_SYSCALL_DEFINE3(fcntl64, unsigned int, fd, unsigned int, cmd, compat_ulong_t, arg)
{
	return do_compat_fcntl64(fd, cmd, arg);
}

COMPAT_SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, compat_ulong_t, arg)
{
	switch (cmd) {
	case F_GETLK64:
	case F_SETLK64:
	case F_SETLKW64:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		return -EINVAL;
	}
	return do_compat_fcntl64(fd, cmd, arg);
}

/* ---- delivery ---- */

// si_band for each POLL_* reason, 1 to 6.
static const __poll_t band_table[] = {
	EPOLLIN | EPOLLRDNORM,
	EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND,
	EPOLLIN | EPOLLRDNORM | EPOLLMSG,
	EPOLLERR,
	EPOLLPRI | EPOLLRDBAND,
	EPOLLHUP | EPOLLERR,
};
/* si_band keeps only the bits a pollfd can carry. */
#define POLL_REQUESTABLE_BITS 0x27ff
#define NSIGPOLL_REASONS (sizeof(band_table) / sizeof(band_table[0]))

static bool sigio_allowed(struct task_struct *p, struct fown_struct *fown, int sig)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(p);
	bool ret = (uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
		    uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) || uid_eq(fown->uid, cred->uid)) &&
		   !security_file_send_sigiotask(p, fown, sig);
	rcu_read_unlock();
	return ret;
}

// Signals whose si_code values mean something of their own; SIGPOLL's are the reasons.
static bool sig_has_own_codes(int sig)
{
	switch (sig) {
	case SIGILL:
	case SIGTRAP:
	case SIGBUS:
	case SIGFPE:
	case SIGSEGV:
	case SIGCHLD:
	case SIGSYS:
		return true;
	}
	return false;
}

static void sigio_deliver_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason,
				  enum pid_type type)
{
	int signum = READ_ONCE(fown->signum);
	if (!sigio_allowed(p, fown, signum))
		return;
	if (signum) {
		kernel_siginfo_t si;
		clear_siginfo(&si);
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = sig_has_own_codes(signum) ? SI_SIGIO : reason;
		if (WARN_ON_ONCE(reason < POLL_IN || (unsigned int)(reason - POLL_IN) >= NSIGPOLL_REASONS))
			si.si_band = 0;
		else
			si.si_band = (long)(band_table[reason - POLL_IN] & POLL_REQUESTABLE_BITS);
		si.si_fd = fd;
		if (!do_send_sig_info(signum, &si, p, type))
			return;
		// The queue is full: the owner still learns that something happened.
	}
	do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, type);
}

// Runs fn for each task the owner names: one thread, a process through its leader, or the
// members of a process group.
template <typename Fn> static void for_each_owner_task(struct pid *pid, enum pid_type type, Fn fn)
{
	if (type <= PIDTYPE_TGID) {
		rcu_read_lock();
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		if (p)
			fn(p);
		rcu_read_unlock();
		return;
	}
	read_lock(&tasklist_lock);
	struct task_struct *p;
	hlist_for_each_entry(p, &pid->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
		fn(p);
	read_unlock(&tasklist_lock);
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
	unsigned long flags;
	read_lock_irqsave(&fown->lock, flags);
	struct pid *pid = fown->pid;
	if (pid) {
		enum pid_type type = (enum pid_type)fown->pid_type;
		for_each_owner_task(pid, type, [&](struct task_struct *p) { sigio_deliver_to_task(p, fown, fd, band, type); });
	}
	read_unlock_irqrestore(&fown->lock, flags);
}

int send_sigurg(struct fown_struct *fown)
{
	unsigned long flags;
	int ret = 0;
	read_lock_irqsave(&fown->lock, flags);
	struct pid *pid = fown->pid;
	if (pid) {
		ret = 1;
		enum pid_type type = (enum pid_type)fown->pid_type;
		for_each_owner_task(pid, type, [&](struct task_struct *p) {
			if (sigio_allowed(p, fown, SIGURG))
				do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, type);
		});
	}
	read_unlock_irqrestore(&fown->lock, flags);
	return ret;
}

/* ---- subscriptions ---- */

static DEFINE_SPINLOCK(fasync_list_lock);
static struct kmem_cache *fasync_cache;

void fcntl_init(void)
{
	if (!fasync_cache)
		fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0,
						 SLAB_PANIC | SLAB_ACCOUNT, NULL);
}

static int __init fcntl_initcall(void)
{
	fcntl_init();
	return 0;
}
fs_initcall(fcntl_initcall);

static void fasync_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	int result = 0;
	spin_lock(&filp->f_lock);
	spin_lock(&fasync_list_lock);
	struct fasync_struct *fa, **fp;
	for (fp = fapp; (fa = *fp) != NULL; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		write_lock_irq(&fa->fa_lock);
		fa->fa_file = NULL;
		write_unlock_irq(&fa->fa_lock);
		*fp = fa->fa_next;
		call_rcu(&fa->fa_rcu, fasync_free_rcu);
		filp->f_flags &= ~FASYNC;
		result = 1;
		break;
	}
	spin_unlock(&fasync_list_lock);
	spin_unlock(&filp->f_lock);
	return result;
}

struct fasync_struct *fasync_alloc(void)
{
	return (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
}

void fasync_free(struct fasync_struct *new_) { kmem_cache_free(fasync_cache, new_); }

struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_)
{
	struct fasync_struct *fa, **fp;
	spin_lock(&filp->f_lock);
	spin_lock(&fasync_list_lock);
	for (fp = fapp; (fa = *fp) != NULL; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		write_lock_irq(&fa->fa_lock);
		fa->fa_fd = fd;
		write_unlock_irq(&fa->fa_lock);
		goto out;
	}
	rwlock_init(&new_->fa_lock);
	new_->magic = FASYNC_MAGIC;
	new_->fa_file = filp;
	new_->fa_fd = fd;
	new_->fa_next = *fapp;
	rcu_assign_pointer(*fapp, new_);
	filp->f_flags |= FASYNC;
out:
	spin_unlock(&fasync_list_lock);
	spin_unlock(&filp->f_lock);
	return fa;
}

static int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *new_ = fasync_alloc();
	if (!new_)
		return -ENOMEM;
	// Already subscribed: only the descriptor was updated.
	if (fasync_insert_entry(fd, filp, fapp, new_)) {
		fasync_free(new_);
		return 0;
	}
	return 1;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);
	return fasync_add_entry(fd, filp, fapp);
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	// Only the first read of the head needs no lock: an empty list is common.
	if (!READ_ONCE(*fp))
		return;
	rcu_read_lock();
	struct fasync_struct *fa = rcu_dereference(*fp);
	while (fa) {
		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		unsigned long flags;
		read_lock_irqsave(&fa->fa_lock, flags);
		if (fa->fa_file) {
			struct fown_struct *fown = &fa->fa_file->f_owner;
			// SIGURG goes only to owners that asked for a signal of their own.
			if (!(sig == SIGURG && fown->signum == 0))
				send_sigio(fown, fa->fa_fd, band);
		}
		read_unlock_irqrestore(&fa->fa_lock, flags);
		fa = rcu_dereference(fa->fa_next);
	}
	rcu_read_unlock();
}
