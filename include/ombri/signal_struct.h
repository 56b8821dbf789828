/* The records a thread group shares: its signal state (signal_struct) and its table of
 * signal handlers (sighand_struct). */
#ifndef OMBRI_SIGNAL_STRUCT_H
#define OMBRI_SIGNAL_STRUCT_H

#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/types.h>
#include <uapi/ombri/resource.h>

struct signal_struct {
	/* The group's process ids: its thread-group, process-group and session pids (the
	 * PIDTYPE_PID slot is unused: each thread has its own). */
	struct pid *pids[PIDTYPE_MAX];
	/* The group's resource limits, changed under the group leader's task lock. */
	struct rlimit rlim[RLIM_NLIMITS];
};

__BEGIN_DECLS
extern struct signal_struct init_signals;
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
