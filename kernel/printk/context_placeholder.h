/* PLACEHOLDER for what the log asks of the task, CPU and clock layers that have not landed:
 *  - who is printing: the PID of the current task in task context, else the CPU (until tasks
 *    get PIDs and the interrupt entry counts its nesting; then this is in_task(), current and
 *    smp_processor_id());
 *  - the local clock: the scheduler clock in the image (until the scheduler's own CPU clock
 *    lands), a value tests set in the host build.
 * Which CPUs are online comes from the CPU masks.
 * The image asks the running task; the host build lets a test say which task or interrupt it
 * plays and what time it is. */
#ifndef KERNEL_PRINTK_CONTEXT_PLACEHOLDER_H
#define KERNEL_PRINTK_CONTEXT_PLACEHOLDER_H

#include <ombri/cpumask.h>
#include <ombri/types.h>

__BEGIN_DECLS
u32 printk_caller_id(void);
u64 local_clock(void);
int printk_current_pid(void);

#ifdef OMBRI_HOST
extern int placeholder_task_pid;
extern bool placeholder_in_task;
extern u64 placeholder_clock_ns;
#endif
__END_DECLS

#endif
