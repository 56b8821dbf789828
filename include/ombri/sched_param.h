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
__END_DECLS

#endif
