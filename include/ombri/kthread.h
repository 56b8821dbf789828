/* Kernel threads.
 *
 * PLACEHOLDER until the kthread daemon lands (that work replaces this header and
 * kernel/kthread_placeholder.cpp): a kernel thread is a task made by fork_copy_task directly
 * in its creator and handed to kthreadd as its child; before sched_init creation fails with
 * -ENOSYS. */
#ifndef OMBRI_KTHREAD_H
#define OMBRI_KTHREAD_H

#include <ombri/sched.h>

__BEGIN_DECLS
/* A new kernel thread, created stopped: the caller starts it with wake_up_process. */
__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
							 const char namefmt[], ...);
/* Makes kthread_should_stop true in the thread, wakes it, waits for it to end and returns
 * what its function returned. Drops the reference the creation handed out. */
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
/* Frees the kernel-thread record of a task being freed. */
void free_kthread_struct(struct task_struct *k);
void *kthread_data(struct task_struct *k);
/* The creator of kernel threads (pid 2), started by rest_init. */
int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;
__END_DECLS

#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

#endif
