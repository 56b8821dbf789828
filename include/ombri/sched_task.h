/* Creating kernel threads by process creation, and finding tasks by pid.
 *
 * PLACEHOLDER until process creation and pids land (that work replaces this header and
 * kernel/fork_placeholder.cpp): kernel_thread makes its thread with the kernel-thread
 * placeholder and starts it at once; there are no pid namespaces but the initial one, and the
 * lookup knows only the threads kernel_thread made, which keep their record for ever. */
#ifndef OMBRI_SCHED_TASK_H
#define OMBRI_SCHED_TASK_H

#include <ombri/sched.h>

struct pid_namespace {
	unsigned int level;
};

__BEGIN_DECLS
extern struct pid_namespace init_pid_ns;
/* A new kernel thread running fn(arg), already started; its pid or a negative error. */
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
/* The task with this pid, or NULL; under rcu_read_lock. */
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
__END_DECLS

#endif
