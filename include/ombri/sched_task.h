/* Creating kernel threads by process creation.
 *
 * PLACEHOLDER until process creation lands (that work replaces this header and
 * kernel/fork_placeholder.cpp): kernel_thread makes its thread with the kernel-thread
 * placeholder and starts it at once. */
#ifndef OMBRI_SCHED_TASK_H
#define OMBRI_SCHED_TASK_H

#include <ombri/pid.h>
#include <ombri/pid_namespace.h>

__BEGIN_DECLS
/* A new kernel thread running fn(arg), already started; its pid or a negative error. */
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
__END_DECLS

#endif
