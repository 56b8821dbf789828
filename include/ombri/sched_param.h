/* Scheduling policies and priorities. Kept apart from <ombri/sched.h> because the host's
 * own headers, which host tests include, define a record of the same name. */
#ifndef OMBRI_SCHED_PARAM_H
#define OMBRI_SCHED_PARAM_H

#include <ombri/sched.h>

struct sched_param {
	int sched_priority;
};

__BEGIN_DECLS
/* Policy and priority changes (see kernel/sched/later_placeholder.cpp until they land). */
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
__END_DECLS

#endif
