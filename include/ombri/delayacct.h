/* PLACEHOLDER for per-task delay accounting, until it lands (that work replaces this
 * header and keeps the names). No task's delays are recorded yet, so none is known to be
 * waiting on block I/O. */
#ifndef OMBRI_DELAYACCT_H
#define OMBRI_DELAYACCT_H

#include <ombri/sched.h>

static inline int delayacct_is_task_waiting_on_io(struct task_struct *p) { return 0; }

#endif
