/* A slot for the one task that waits for a condition, woken by whoever makes it true. */
#ifndef OMBRI_RCUWAIT_H
#define OMBRI_RCUWAIT_H

#include <ombri/rcupdate.h>
#include <ombri/sched.h>

struct rcuwait {
	struct task_struct *task;
};

#define __RCUWAIT_INITIALIZER(name) { NULL }

static inline void rcuwait_init(struct rcuwait *w) { w->task = NULL; }

__BEGIN_DECLS
/* Wakes the waiting task, if any; returns whether there was one. */
int rcuwait_wake_up(struct rcuwait *w);
__END_DECLS

#endif
