/* Scheduling policies and priorities. Kept apart from <ombri/sched.h> because the host's
 * own headers, which host tests include, define a record of the same name. */
#ifndef OMBRI_SCHED_PARAM_H
#define OMBRI_SCHED_PARAM_H

#include <ombri/sched.h>

struct sched_param {
	int sched_priority;
};

__BEGIN_DECLS
/* Policy and priority changes: the checked forms apply the caller's permissions. A
 * policy ORed with SCHED_RESET_ON_FORK keeps the task's children ordinary. */
struct sched_attr;
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr);
/* The affinity calls' work: pid 0 is the caller. */
long sched_setaffinity(pid_t pid, const struct cpumask *in_mask);
long sched_getaffinity(pid_t pid, struct cpumask *mask);

/* The calls, under their table names. */
struct __kernel_timespec;
struct old_timespec32;
long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param *param);
long sys_sched_setparam(pid_t pid, struct sched_param *param);
long sys_sched_setattr(pid_t pid, struct sched_attr *uattr, unsigned int flags);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_getparam(pid_t pid, struct sched_param *param);
long sys_sched_getattr(pid_t pid, struct sched_attr *uattr, unsigned int usize, unsigned int flags);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, struct __kernel_timespec *interval);
long compat_sys_sched_rr_get_interval_time32(pid_t pid, struct old_timespec32 *interval);
long compat_sys_nice(int increment);
long sys_sched_yield(void);
long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
long compat_sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
__END_DECLS

#endif
