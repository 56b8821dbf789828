/* Kernel threads: forked by kthreadd for their creators; stopped, parked and bound by
 * other threads through the record each one carries. */
#ifndef OMBRI_KTHREAD_H
#define OMBRI_KTHREAD_H

#include <ombri/sched.h>

struct cpumask;

__BEGIN_DECLS
/* A new kernel thread, created stopped: the caller starts it with wake_up_process.
 * -ENOMEM, or -EINTR when the creator is killed while it waits. */
__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
							 const char namefmt[], ...);
/* Created as above with cpu as the name's one argument, and bound to cpu. */
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt);
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *k);
/* The task must not be running; its affinity is then no longer user space's to change. */
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
/* Makes kthread_should_stop true in the thread, unparks and wakes it, waits for it to end
 * and returns what its function returned, or -EINTR if it never ran. Drops the reference
 * the creation handed out. */
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
/* For a freezable thread's loop: freezes it first when a freeze is on (was_frozen, if not
 * null, says whether it was), then answers kthread_should_stop. */
bool kthread_freezable_should_stop(bool *was_frozen);
bool kthread_should_park(void);
bool __kthread_should_park(struct task_struct *k);
/* 0, -ENOSYS for an exiting thread, -EBUSY when a park is already asked for. Waits until
 * the thread sits parked, unless it parks itself. */
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
void kthread_parkme(void);
/* Frees the kernel-thread record of a task being freed. */
void free_kthread_struct(struct task_struct *k);
void *kthread_data(struct task_struct *k);
/* For dumps of any task: null for a task that is no kernel thread. */
void *kthread_probe_data(struct task_struct *k);
int tsk_fork_get_node(struct task_struct *tsk);
/* The creator of kernel threads (pid 2), started by rest_init. */
int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;
__END_DECLS

#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

#endif
