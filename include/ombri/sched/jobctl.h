/* A task's job-control state (task_struct.jobctl): the stop signal in the low 16 bits, and
 * what is pending for it. */
#ifndef OMBRI_SCHED_JOBCTL_H
#define OMBRI_SCHED_JOBCTL_H

#define JOBCTL_STOP_SIGMASK 0xffff

#define JOBCTL_STOP_DEQUEUED_BIT 16 /* the stop signal was dequeued: a SIGCONT may cancel it */
#define JOBCTL_STOP_PENDING_BIT 17 /* the task should take part in a group stop */
#define JOBCTL_STOP_CONSUME_BIT 18 /* it still counts in group_stop_count */
#define JOBCTL_TRAP_STOP_BIT 19 /* a tracer asked for a trap stop */
#define JOBCTL_TRAP_NOTIFY_BIT 20 /* a tracer is to be told of a change */
#define JOBCTL_TRAPPING_BIT 21 /* an attach waits for the task to re-enter its stop traced */
#define JOBCTL_LISTENING_BIT 22 /* stopped for a tracer that listens */
#define JOBCTL_TRAP_FREEZE_BIT 23 /* the cgroup freezer wants the task frozen */

#define JOBCTL_STOP_DEQUEUED (1UL << JOBCTL_STOP_DEQUEUED_BIT)
#define JOBCTL_STOP_PENDING (1UL << JOBCTL_STOP_PENDING_BIT)
#define JOBCTL_STOP_CONSUME (1UL << JOBCTL_STOP_CONSUME_BIT)
#define JOBCTL_TRAP_STOP (1UL << JOBCTL_TRAP_STOP_BIT)
#define JOBCTL_TRAP_NOTIFY (1UL << JOBCTL_TRAP_NOTIFY_BIT)
#define JOBCTL_TRAPPING (1UL << JOBCTL_TRAPPING_BIT)
#define JOBCTL_LISTENING (1UL << JOBCTL_LISTENING_BIT)
#define JOBCTL_TRAP_FREEZE (1UL << JOBCTL_TRAP_FREEZE_BIT)

#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

#endif
