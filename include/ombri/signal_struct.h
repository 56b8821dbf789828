/* The records a thread group shares: its signal state (signal_struct) and its table of
 * signal handlers (sighand_struct). */
#ifndef OMBRI_SIGNAL_STRUCT_H
#define OMBRI_SIGNAL_STRUCT_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/pid.h>
#include <ombri/refcount.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <uapi/asm-generic/signal.h>
#include <uapi/ombri/resource.h>

/* Group flags. */
#define SIGNAL_STOP_STOPPED 0x00000001
#define SIGNAL_STOP_CONTINUED 0x00000002
#define SIGNAL_GROUP_EXIT 0x00000004
#define SIGNAL_GROUP_COREDUMP 0x00000008
#define SIGNAL_UNKILLABLE 0x00000040

struct signal_struct {
	refcount_t sigcnt;
	atomic_t live;
	int nr_threads;
	struct list_head thread_head;
	/* Waiters in wait4 and waitid for a child of this group. */
	struct wait_queue_head wait_chldexit;
	struct task_struct *curr_target;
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
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	struct rlimit rlim[RLIM_NLIMITS];
	short oom_score_adj;
	short oom_score_adj_min;
	struct mutex cred_guard_mutex;
};

typedef void (*sighandler_fn)(int);
#ifndef SIG_DFL
#define SIG_DFL ((sighandler_fn)0)
#define SIG_IGN ((sighandler_fn)1)
#endif

/* One signal's disposition: its handler (or SIG_DFL, SIG_IGN), flags and blocked mask. */
struct k_sigaction {
	sighandler_fn handler;
	unsigned long flags;
	u64 mask;
};

struct sighand_struct {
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
/* The group's CPU time: its live threads' and its dead ones'. */
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
__END_DECLS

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
