/* PLACEHOLDER for what the log asks of the task and clock layers:
 *  - the PID of the task that prints (current->pid in the image);
 *  - the local clock: the scheduler clock in the image (until the scheduler's own CPU clock
 *    lands), a value tests set in the host build.
 * The image asks the running task; the host build lets a test say which task it plays and
 * what time it is. Whether the printer is a task or an interrupt is read from the real
 * preemption count in both builds (printk_caller_id, in printk.cpp). */
#ifndef KERNEL_PRINTK_CONTEXT_PLACEHOLDER_H
#define KERNEL_PRINTK_CONTEXT_PLACEHOLDER_H

#include <ombri/cpumask.h>
#include <ombri/types.h>

__BEGIN_DECLS
u64 local_clock(void);
int printk_current_pid(void);

#ifdef OMBRI_HOST
extern int placeholder_task_pid;
extern u64 placeholder_clock_ns;
#endif
__END_DECLS

#endif
