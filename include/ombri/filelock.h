/* File locks and leases: POSIX byte-range locks owned by a descriptor table, locks owned by
 * one open file (OFD), whole-file flock locks, leases, delegations and layouts. All of them
 * are `file_lock` records kept in the inode's lock context; the VFS calls in here at open,
 * close, final release, truncation, read and write, and at inode destruction. */
#ifndef OMBRI_FILELOCK_H
#define OMBRI_FILELOCK_H

#include <ombri/fs.h>
#include <ombri/errno.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>
#include <uapi/ombri/fcntl.h>

struct fasync_struct;
struct seq_file;
struct files_struct;
struct notifier_block;

#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_DELEG 4
#define FL_ACCESS 8             /* test for conflicts only, never insert */
#define FL_EXISTS 16            /* an unlock must find something */
#define FL_LEASE 32
#define FL_CLOSE 64             /* unlock done at close */
#define FL_SLEEP 128            /* the caller will wait */
#define FL_DOWNGRADE_PENDING 256
#define FL_UNLOCK_PENDING 512
#define FL_OFDLCK 1024
#define FL_LAYOUT 2048

/* The request was queued behind a conflicting lock: wait until unqueued, then retry. */
#define FILE_LOCK_DEFERRED 1

#define OFFSET_MAX ((loff_t)0x7fffffffffffffffLL)

struct file_lock;

struct file_lock_operations {
	void (*fl_copy_lock)(struct file_lock *new_, struct file_lock *old);
	void (*fl_release_private)(struct file_lock *fl);
};

struct lock_manager_operations {
	fl_owner_t (*lm_get_owner)(fl_owner_t owner);
	void (*lm_put_owner)(fl_owner_t owner);
	void (*lm_notify)(struct file_lock *fl);
	int (*lm_grant)(struct file_lock *fl, int result);
	bool (*lm_break)(struct file_lock *fl);
	int (*lm_change)(struct file_lock *fl, int type, struct list_head *dispose);
	void (*lm_setup)(struct file_lock *fl, void **priv);
};

struct file_lock {
	struct file_lock *fl_blocker;  /* the lock a waiting request waits on (release/acquire) */
	struct list_head fl_list;      /* held locks and leases: link in the context's list */
	struct hlist_node fl_link;     /* held: the CPU's list; waiting POSIX: the owner hash */
	struct list_head fl_blocked_requests;
	struct list_head fl_blocked_member;
	fl_owner_t fl_owner;
	unsigned int fl_flags;
	unsigned char fl_type;
	unsigned int fl_pid;
	int fl_link_cpu;
	wait_queue_head_t fl_wait;
	struct file *fl_file;
	loff_t fl_start;
	loff_t fl_end;
	struct fasync_struct *fl_fasync;
	unsigned long fl_break_time;
	unsigned long fl_downgrade_time;
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	union {
		unsigned char opaque[32]; /* network lock managers' own; never read here */
	} fl_u;
};

struct file_lock_context {
	spinlock_t flc_lock;
	struct list_head flc_flock;
	struct list_head flc_posix;
	struct list_head flc_lease;
};

__BEGIN_DECLS

extern int leases_enable;
extern int lease_break_time;

/* Boot: the caches, the per-CPU lists and the lease notifier chain, before any mount. */
int filelock_init(void);

struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_copy_conflock(struct file_lock *new_, struct file_lock *fl);
void locks_copy_lock(struct file_lock *new_, struct file_lock *fl);
struct file_lock_context *locks_get_lock_context(struct inode *inode, int type);
void locks_free_lock_context(struct inode *inode);

void posix_test_lock(struct file *filp, struct file_lock *fl);
int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl);
int locks_delete_block(struct file_lock *waiter);

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock);

void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);

int locks_mandatory_locked(struct file *file);
int locks_mandatory_area(struct inode *inode, struct file *filp, loff_t start, loff_t end, unsigned char type);

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);

/* Leases. */
int fcntl_setlease(unsigned int fd, struct file *filp, long arg);
int fcntl_getlease(struct file *filp);
int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv);
int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv);
int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(struct inode *inode, struct timespec64 *time);
int lease_register_notifier(struct notifier_block *nb);
void lease_unregister_notifier(struct notifier_block *nb);

__END_DECLS

/* Mandatory locking applies: the mount allows it and the file is set-group-ID without
 * group execute. */
static inline bool __mandatory_lock(struct inode *inode)
{
	return (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}
static inline bool mandatory_lock(struct inode *inode)
{
	return (inode->i_sb->s_flags & SB_MANDLOCK) && __mandatory_lock(inode);
}

static inline struct file_lock_context *locks_inode_context(const struct inode *inode)
{
	return __atomic_load_n((struct file_lock_context *const *)&inode->i_flctx, __ATOMIC_ACQUIRE);
}

static inline int locks_verify_truncate(struct inode *inode, struct file *f, loff_t size)
{
	if (!locks_inode_context(inode) || !mandatory_lock(inode))
		return 0;
	if (size < inode->i_size)
		return locks_mandatory_area(inode, f, size, inode->i_size - 1, F_WRLCK);
	return locks_mandatory_area(inode, f, inode->i_size, size - 1, F_WRLCK);
}

/* Openers test for leases without the context's lock, after a full barrier: an adder
 * re-tests the open counts after its own barrier, so one side always sees the other. */
static inline bool lease_list_nonempty(struct inode *inode)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	struct file_lock_context *ctx = locks_inode_context(inode);
	return ctx && !list_empty_careful(&ctx->flc_lease);
}

static inline int break_lease(struct inode *inode, unsigned int mode)
{
	if (lease_list_nonempty(inode))
		return __break_lease(inode, mode, FL_LEASE);
	return 0;
}

static inline int break_deleg(struct inode *inode, unsigned int mode)
{
	if (lease_list_nonempty(inode))
		return __break_lease(inode, mode, FL_DELEG);
	return 0;
}

/* Breaks a delegation without blocking; one that would block hands the inode back for
 * break_deleg_wait. */
static inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
	int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);
	if (ret == -EWOULDBLOCK && delegated_inode) {
		*delegated_inode = inode;
		ihold(inode);
	}
	return ret;
}

static inline int break_deleg_wait(struct inode **delegated_inode)
{
	int ret = break_deleg(*delegated_inode, O_WRONLY);
	iput(*delegated_inode);
	*delegated_inode = NULL;
	return ret;
}

static inline int break_layout(struct inode *inode, bool wait)
{
	if (lease_list_nonempty(inode))
		return __break_lease(inode, wait ? O_WRONLY : O_WRONLY | O_NONBLOCK, FL_LAYOUT);
	return 0;
}

#endif
