// What the lock core shares with the lease code beside it, and what its tests reach.
// Lock order: lock_list_rwsem (read) -> a context's flc_lock -> waiters_lock; a CPU's list
// lock is taken inside flc_lock for the few instructions of an insert or delete.
#pragma once

#include <ombri/filelock.h>
#include <ombri/percpu-rwsem.h>
#include <ombri/seq_file.h>

extern struct percpu_rw_semaphore lock_list_rwsem;
extern spinlock_t waiters_lock;

// Failure injection for the record allocation: while positive it counts down allocations
// that succeed, and the one that finds it at zero fails (and leaves it at -1). -1: never.
extern int locks_alloc_fail_after;

// Proc's reading of every held lock and its waiters.
extern const struct seq_operations locks_seq_operations;
struct locks_iterator {
	int li_cpu;
	loff_t li_pos;
};
int proc_locks_init(void);

namespace filelock {

using conflict_test = bool (*)(struct file_lock *caller, struct file_lock *held);

// Under waiters_lock.
void lock_queue_waiter(struct file_lock *blocker, struct file_lock *waiter, conflict_test conflict);
void lock_wake_waiters_locked(struct file_lock *blocker);
void lock_unqueue_waiter_locked(struct file_lock *waiter);
// Takes waiters_lock when there is anyone to wake.
void lock_wake_waiters(struct file_lock *blocker);

// Under flc_lock: link a held record before `before` and into this CPU's list; unlink it
// (waking its waiters) and put it on dispose, or free it at once when dispose is null.
void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before);
void locks_unlink_lock_ctx(struct file_lock *fl);
void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose);
// After the locks are dropped.
void locks_dispose_list(struct list_head *dispose);

unsigned int current_tgid_for_lock();
void lease_remove_file(struct file *filp, struct file_lock_context *ctx);
int lease_init(void);

} // namespace filelock

int lock_status_line(struct seq_file *f, struct file_lock *fl, loff_t id, const char *prefix,
		     struct pid_namespace *ns);
