/* Kernel threads: forked by kthreadd for their creators; stopped, parked and bound by
 * other threads through the record each one carries. */
#ifndef OMBRI_KTHREAD_H
#define OMBRI_KTHREAD_H

#include <ombri/sched.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>

struct cpumask;
struct lock_class_key;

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
/* Charges the current kernel thread's I/O to a block cgroup (null: back to its own), and
 * the one it charges to now, or null. */
struct cgroup_subsys_state;
void kthread_associate_blkcg(struct cgroup_subsys_state *css);
struct cgroup_subsys_state *kthread_blkcg(void);
/* The creator of kernel threads (pid 2), started by rest_init. */
int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;
__END_DECLS

#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

/* Kthread workers: one kernel thread, owned by its user, that runs queued items one after
 * another in the order they were queued; delayed items join the queue as their timers
 * fire. An item is only ever used with one worker. */
struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

enum {
	/* The thread takes part in system freezing. */
	KTW_FREEZABLE = 1 << 0,
};

struct kthread_worker {
	unsigned int flags;
	/* Taken with interrupts masked: items are queued from interrupts and timers. */
	raw_spinlock_t lock;
	/* Items ready to run, oldest first. */
	struct list_head work_list;
	/* Items whose timer is pending. */
	struct list_head delayed_work_list;
	struct task_struct *task;
	struct kthread_work *current_work;
};

struct kthread_work {
	/* On one of its worker's lists; empty while not queued. */
	struct list_head node;
	kthread_work_func_t func;
	struct kthread_worker *worker;
	/* Cancellations in progress; the item cannot be queued while this is not 0. */
	int canceling;
};

struct kthread_delayed_work {
	struct kthread_work work;
	struct timer_list timer;
};

#define KTHREAD_WORK_INIT(work, fn) { LIST_HEAD_INIT((work).node), (fn), NULL, 0 }
#define DEFINE_KTHREAD_WORK(work, fn) struct kthread_work work = KTHREAD_WORK_INIT(work, fn)

__BEGIN_DECLS
void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key);
/* The thread function of a worker, for callers that make the thread themselves. */
int kthread_worker_fn(void *worker_ptr);
/* A worker with its thread started; -ENOMEM or the thread's creation error. */
__printf(2, 3) struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
/* As above, its thread bound to cpu. */
__printf(3, 4) struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
								   const char namefmt[], ...);
/* False when the item is queued already or being cancelled. Any context. */
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
/* As above, the item joining the queue delay jiffies from now (at once for 0). */
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay);
/* Queues the item delay jiffies from now whatever its state; true when it was pending. */
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay);
void kthread_delayed_work_timer_fn(struct timer_list *t);
/* Waits until the item, if queued or running, has run. Sleeps. */
void kthread_flush_work(struct kthread_work *work);
/* Waits until everything queued before the call has run. Sleeps. */
void kthread_flush_worker(struct kthread_worker *worker);
/* Takes the item off its queue or timer and waits for a running instance; true when it was
 * pending. Sleeps. */
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
/* Flushes the worker, stops its thread and frees it. */
void kthread_destroy_worker(struct kthread_worker *worker);
__END_DECLS

#define kthread_init_worker(worker) __kthread_init_worker((worker), "(" #worker ")->lock", NULL)

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = NULL;
	work->canceling = 0;
}

static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQSAFE);
}

#endif
