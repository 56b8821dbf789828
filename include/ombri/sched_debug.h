/* The scheduler's dumps of tasks, for diagnostics such as RCU's stall reports. */
#ifndef OMBRI_SCHED_DEBUG_H
#define OMBRI_SCHED_DEBUG_H

struct task_struct;

__BEGIN_DECLS
/* A task's state (and, for the running task, its stack). */
void sched_show_task(struct task_struct *p);
/* "Task dump for CPU %d:" and the CPU's current task. */
void dump_cpu_task(int cpu);
__END_DECLS

#endif
