/* The records a thread group shares: its signal state (signal_struct) and its table of
 * signal handlers (sighand_struct). */
#ifndef OMBRI_SIGNAL_STRUCT_H
#define OMBRI_SIGNAL_STRUCT_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/pid.h>
#include <ombri/posix-timers.h>
#include <ombri/refcount.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <ombri/signal_types.h>
#include <uapi/ombri/resource.h>

struct tty_struct;
struct tty_audit_buf;
struct taskstats;

/* Group flags. */
#define SIGNAL_STOP_STOPPED 0x00000001
#define SIGNAL_STOP_CONTINUED 0x00000002
#define SIGNAL_GROUP_EXIT 0x00000004
#define SIGNAL_GROUP_COREDUMP 0x00000008
/* The parent is still to be told of a stop or a continue. */
#define SIGNAL_CLD_STOPPED 0x00000010
#define SIGNAL_CLD_CONTINUED 0x00000020
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_STOP_MASK (SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED)
#define SIGNAL_UNKILLABLE 0x00000040

/* A fork in progress: the process-group signals sent to the group while it copies. */
struct multiprocess_signals {
	sigset_t signal;
	struct hlist_node node;
};

struct signal_struct {
	refcount_t sigcnt;
	atomic_t live;
	int nr_threads;
	struct list_head thread_head;
	/* Waiters in wait4 and waitid for a child of this group. */
	struct wait_queue_head wait_chldexit;
	/* Where the search for a thread to take a group signal starts next. */
	struct task_struct *curr_target;
	/* Signals for any thread of the group. */
	struct sigpending shared_pending;
	/* Forks in progress, which also collect the group's process-group signals (a fork
	 * that one interrupts is restarted). */
	struct hlist_head multiprocess;
	/* Threads still to take part in a group stop. */
	int group_stop_count;
	int group_exit_code;
	/* Exec's de-threading: the task waiting, and when it wants to be woken. */
	int notify_count;
	struct task_struct *group_exit_task;
	unsigned int flags;
	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;
	/* Whether the group leads its session (setsid made it). */
	int leader;
	/* The group's process ids: its thread-group, process-group and session pids (the
	 * PIDTYPE_PID slot is unused: each thread has its own). */
	struct pid *pids[PIDTYPE_MAX];
	/* Times of the group's dead threads, and of its reaped children (ns). */
	u64 utime, stime, gtime;
	u64 cutime, cstime, cgtime;
	/* The group's user and system split as last reported, which never goes back. */
	struct prev_cputime prev_cputime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	struct rlimit rlim[RLIM_NLIMITS];
	/* POSIX timers, and where the search for a free timer id starts. */
	struct list_head posix_timers;
	int next_posix_timer_id;
	/* ITIMER_REAL, and its reload interval. */
	struct hrtimer real_timer;
	ktime_t it_real_incr;
	/* ITIMER_PROF and ITIMER_VIRTUAL. */
	struct cpu_itimer it[2];
	/* CPU timers and limits on the process's clocks. */
	struct posix_cputimers posix_cputimers;
	short oom_score_adj;
	short oom_score_adj_min;
	/* The group asked to be killed first (swapoff, ksm), and the address space it was
	 * killed for (set once, with a reference). */
	bool oom_flag_origin;
	struct mm_struct *oom_mm;
	struct mutex cred_guard_mutex;
	/* The controlling terminal (a counted reference) and the foreground group it had when
	 * it hung up, for the signals of the leader's exit; both under the signal-hand lock. */
	struct tty_struct *tty;
	struct pid *tty_old_pgrp;
	/* Terminal input auditing: the AUDIT_TTY_ bits, and the group's record buffer. */
	unsigned int audit_tty;
	struct tty_audit_buf *tty_audit_buf;
	/* The accounting record the group's exited threads add to, made when the first thread
	 * of a multi-threaded group exits; published under the signal lock. */
	struct taskstats *stats;
};

/* Whether a group stop is over, or the group is going away; either way the stop counters
 * mean nothing. */
static inline bool signal_group_exit(const struct signal_struct *sig)
{
	return (sig->flags & SIGNAL_GROUP_EXIT) || (sig->group_exit_task != nullptr);
}

struct sighand_struct {
	/* Guards the actions, every pending set of the group, the threads' blocked masks and
	 * job-control bits, and the stop counters. */
	spinlock_t siglock;
	refcount_t count;
	struct wait_queue_head signalfd_wqh;
	struct k_sigaction action[_NSIG];
};

struct task_cputime {
	u64 stime;
	u64 utime;
	unsigned long long sum_exec_runtime;
};

__BEGIN_DECLS
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;
/* Drops a reference on a signal-handler table; the last frees it. */
void sighand_put(struct sighand_struct *sighand);
/* A private table with a copy of old's actions (one reference), or null. */
struct sighand_struct *sighand_dup(struct sighand_struct *old);
/* The group's CPU time: its live threads' and its dead ones'. */
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
__END_DECLS

/* The pid that names the task's process (its thread-group id). */
static inline struct pid *task_tgid(const struct task_struct *task)
{
	return task->signal->pids[PIDTYPE_TGID];
}

static inline unsigned long task_rlimit(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->rlim[limit].rlim_cur);
}
static inline unsigned long task_rlimit_max(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->rlim[limit].rlim_max);
}
static inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }
static inline unsigned long rlimit_max(unsigned int limit) { return task_rlimit_max(current, limit); }

#endif
