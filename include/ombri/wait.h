/* Wait queues: tasks sleep until a condition holds, and the code that makes it hold wakes
 * them. A wake-up walks the queue under its lock, calling each entry's wake function;
 * exclusive entries (queued at the tail) are counted against the caller's budget, so that a
 * wake-up for one resource wakes one taker and every plain watcher queued before it. */
#ifndef OMBRI_WAIT_H
#define OMBRI_WAIT_H

#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/freezer.h>
#include <uapi/ombri/eventpoll.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02
#define WQ_FLAG_BOOKMARK 0x04

struct wait_queue_entry {
	unsigned int flags;
	void *private_; /* as a rule the waiting task */
	wait_queue_func_t func;
	struct list_head entry; /* points to itself while not queued */
};

struct wait_queue_head {
	spinlock_t lock; /* always taken with interrupts off: wake-ups come from interrupts */
	struct list_head head;
};

typedef struct wait_queue_head wait_queue_head_t;
typedef struct wait_queue_entry wait_queue_entry_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock), { &(name).head, &(name).head } }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

#define __WAITQUEUE_INITIALIZER(name, tsk) { 0, (tsk), default_wake_function, { NULL, NULL } }

/* A poll event mask handed to wake functions as the key. */
#define poll_to_key(m) ((void *)(unsigned long)(m))
#define key_to_poll(m) ((__poll_t)(unsigned long)(m))
/* Sent to a queue that is going away: its pollers must unhook at once. */
#define POLLFREE ((__poll_t)0x4000)

__BEGIN_DECLS
void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key);
void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_key_bookmark(struct wait_queue_head *wq_head, unsigned int mode, void *key,
				   struct wait_queue_entry *bookmark);
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive);
void __wake_up_pollfree(struct wait_queue_head *wq_head);

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
int do_wait_intr(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
int do_wait_intr_irq(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
long wait_woken(struct wait_queue_entry *wq_entry, unsigned int mode, long timeout);

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
__END_DECLS

#define init_waitqueue_head(wq_head) __init_waitqueue_head((wq_head), #wq_head, NULL)

static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry, struct task_struct *p)
{
	wq_entry->flags = 0;
	wq_entry->private_ = p;
	wq_entry->func = default_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

static inline void init_waitqueue_func_entry(struct wait_queue_entry *wq_entry, wait_queue_func_t func)
{
	wq_entry->flags = 0;
	wq_entry->private_ = NULL;
	wq_entry->func = func;
	INIT_LIST_HEAD(&wq_entry->entry);
}

#define DECLARE_WAITQUEUE(name, tsk) \
	struct wait_queue_entry name = { 0, (tsk), default_wake_function, { &(name).entry, &(name).entry } }
#define DEFINE_WAIT_FUNC(name, function) \
	struct wait_queue_entry name = { 0, current, function, { &(name).entry, &(name).entry } }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define init_wait(wait) init_wait_entry((wait), 0)

/* Without the lock: only meaningful where the caller orders its condition change against
 * the waiters' queueing (wq_has_sleeper does, with a full barrier). */
static inline bool waitqueue_active(struct wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }
static inline bool wq_has_single_sleeper(struct wait_queue_head *wq_head) { return list_is_singular(&wq_head->head); }
static inline bool wq_has_sleeper(struct wait_queue_head *wq_head)
{
	smp_mb();
	return waitqueue_active(wq_head);
}

/* The unlocked list operations, for callers that hold the queue's lock. */
static inline void __add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	list_add(&wq_entry->entry, &wq_head->head);
}
static inline void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	list_add_tail(&wq_entry->entry, &wq_head->head);
}
static inline void __add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	__add_wait_queue(wq_head, wq_entry);
}
static inline void __remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	(void)wq_head;
	list_del(&wq_entry->entry);
}

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, NULL)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, NULL)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, NULL)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)
#define wake_up_sync(x) __wake_up_sync((x), TASK_NORMAL, 1)
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, poll_to_key(m))
#define wake_up_locked_poll(x, m) __wake_up_locked_key((x), TASK_NORMAL, poll_to_key(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, poll_to_key(m))
#define wake_up_interruptible_sync_poll(x, m) __wake_up_sync_key((x), TASK_INTERRUPTIBLE, 1, poll_to_key(m))

/* Wakes everybody because the queue is about to be freed; only the queue's owner calls it. */
static inline void wake_up_pollfree(struct wait_queue_head *wq_head)
{
	if (waitqueue_active(wq_head))
		__wake_up_pollfree(wq_head);
}

/* The event loop of the wait_event family. The entry is queued and the state set before
 * the condition is tested, so a waker that changes the condition and then walks the queue
 * cannot be missed. A signal that ends the wait has taken the entry off the queue already. */
#define ___wait_is_interruptible(state) \
	(!__builtin_constant_p(state) || (state) == TASK_INTERRUPTIBLE || (state) == TASK_KILLABLE)

/* The loop itself, shared by every queue kind: `prepare` queues the entry and sets the state
 * (or reports a signal), `finish` takes the entry off again. */
#define ___wait_loop(prepare, finish, condition, state, ret, cmd) ({ \
	__label__ __out; \
	long __ret = ret; \
	for (;;) { \
		long __int = prepare; \
		if (condition) \
			break; \
		if (___wait_is_interruptible(state) && __int) { \
			__ret = __int; \
			goto __out; \
		} \
		cmd; \
	} \
	finish; \
__out: \
	__ret; })

#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd) ({ \
	struct wait_queue_entry __wq_entry; \
	init_wait_entry(&__wq_entry, (exclusive) ? WQ_FLAG_EXCLUSIVE : 0); \
	___wait_loop(prepare_to_wait_event(&(wq_head), &__wq_entry, state), finish_wait(&(wq_head), &__wq_entry), \
		     condition, state, ret, cmd); })

/* For timed waits: true once the condition holds or the time is up; a condition that holds
 * as the time runs out still counts as met (at least 1 jiffy left). */
#define ___wait_cond_timeout(condition) ({ \
	bool __cond = (condition); \
	if (__cond && !__ret) \
		__ret = 1; \
	__cond || !__ret; })

#define __wait_event(wq_head, condition) \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule())
#define wait_event(wq_head, condition) do { \
	if (condition) \
		break; \
	__wait_event(wq_head, condition); \
} while (0)

#define __io_wait_event(wq_head, condition) \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, io_schedule())
#define io_wait_event(wq_head, condition) do { \
	if (condition) \
		break; \
	__io_wait_event(wq_head, condition); \
} while (0)

#define __wait_event_cmd(wq_head, condition, cmd1, cmd2) \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, cmd1; schedule(); cmd2)
#define wait_event_cmd(wq_head, condition, cmd1, cmd2) do { \
	if (condition) \
		break; \
	__wait_event_cmd(wq_head, condition, cmd1, cmd2); \
} while (0)

#define __wait_event_exclusive_cmd(wq_head, condition, cmd1, cmd2) \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 1, 0, cmd1; schedule(); cmd2)
#define wait_event_exclusive_cmd(wq_head, condition, cmd1, cmd2) do { \
	if (condition) \
		break; \
	__wait_event_exclusive_cmd(wq_head, condition, cmd1, cmd2); \
} while (0)

#define __wait_event_timeout(wq_head, condition, timeout) \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE, 0, timeout, \
		      __ret = schedule_timeout(__ret))
#define wait_event_timeout(wq_head, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = __wait_event_timeout(wq_head, condition, timeout); \
	__ret; })

#define __wait_event_interruptible(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule())
#define wait_event_interruptible(wq_head, condition) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)__wait_event_interruptible(wq_head, condition); \
	__ret; })

#define __wait_event_interruptible_timeout(wq_head, condition, timeout) \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, 0, timeout, \
		      __ret = schedule_timeout(__ret))
#define wait_event_interruptible_timeout(wq_head, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = __wait_event_interruptible_timeout(wq_head, condition, timeout); \
	__ret; })

#define __wait_event_interruptible_exclusive(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 1, 0, schedule())
#define wait_event_interruptible_exclusive(wq_head, condition) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)__wait_event_interruptible_exclusive(wq_head, condition); \
	__ret; })

#define __wait_event_killable(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0, schedule())
#define wait_event_killable(wq_head, condition) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)__wait_event_killable(wq_head, condition); \
	__ret; })

#define __wait_event_killable_exclusive(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_KILLABLE, 1, 0, schedule())
#define wait_event_killable_exclusive(wq_head, condition) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)__wait_event_killable_exclusive(wq_head, condition); \
	__ret; })

#define __wait_event_killable_timeout(wq_head, condition, timeout) \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_KILLABLE, 0, timeout, \
		      __ret = schedule_timeout(__ret))
#define wait_event_killable_timeout(wq_head, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = __wait_event_killable_timeout(wq_head, condition, timeout); \
	__ret; })

/* Interruptible sleeps that are safe points for the freezer: the freezer's wake-up ends the
 * sleep, the task freezes, and once thawed it goes back to waiting. */
#define __wait_event_freezable(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule(); try_to_freeze())
#define wait_event_freezable(wq_head, condition) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)__wait_event_freezable(wq_head, condition); \
	__ret; })
#define __wait_event_freezable_timeout(wq_head, condition, timeout) \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, 0, timeout, \
		      __ret = schedule_timeout(__ret); try_to_freeze())
#define wait_event_freezable_timeout(wq_head, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = __wait_event_freezable_timeout(wq_head, condition, timeout); \
	__ret; })
#define __wait_event_freezable_exclusive(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 1, 0, schedule(); try_to_freeze())
#define wait_event_freezable_exclusive(wq_head, condition) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)__wait_event_freezable_exclusive(wq_head, condition); \
	__ret; })

#define wait_event_idle(wq_head, condition) do { \
	if (!(condition)) \
		(void)___wait_event(wq_head, condition, TASK_IDLE, 0, 0, schedule()); \
} while (0)
#define wait_event_idle_exclusive(wq_head, condition) do { \
	if (!(condition)) \
		(void)___wait_event(wq_head, condition, TASK_IDLE, 1, 0, schedule()); \
} while (0)
#define __wait_event_idle_timeout(wq_head, condition, exclusive, timeout) \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_IDLE, exclusive, timeout, \
		      __ret = schedule_timeout(__ret))
#define wait_event_idle_timeout(wq_head, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = __wait_event_idle_timeout(wq_head, condition, 0, timeout); \
	__ret; })
#define wait_event_idle_exclusive_timeout(wq_head, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = __wait_event_idle_timeout(wq_head, condition, 1, timeout); \
	__ret; })

/* A high-resolution timer, `timeout` (ktime_t) from now, ends these waits with -ETIME. The
 * sleeper's timer clears its task as it fires, which is what the loop tests; the timer is
 * cancelled, waiting for a running callback, before its stack frame goes. */
#define __wait_event_hrtimeout(wq_head, condition, timeout, state) ({ \
	struct hrtimer_sleeper __t; \
	hrtimer_init_sleeper(&__t, CLOCK_MONOTONIC, HRTIMER_MODE_REL); \
	hrtimer_set_expires_range_ns(&__t.timer, timeout, 0); \
	hrtimer_sleeper_start_expires(&__t, HRTIMER_MODE_REL); \
	long __r = ___wait_event(wq_head, condition, state, 0, 0, \
				 if (!READ_ONCE(__t.task)) { \
					 __ret = -ETIME; \
					 break; \
				 } \
				 schedule()); \
	hrtimer_cancel(&__t.timer); \
	(int)__r; })
#define wait_event_hrtimeout(wq_head, condition, timeout) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = __wait_event_hrtimeout(wq_head, condition, timeout, TASK_UNINTERRUPTIBLE); \
	__ret; })
#define wait_event_interruptible_hrtimeout(wq_head, condition, timeout) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = __wait_event_hrtimeout(wq_head, condition, timeout, TASK_INTERRUPTIBLE); \
	__ret; })

/* The lock forms drop a spin lock (and re-enable interrupts) around each sleep. */
#define __wait_event_lock_irq(wq_head, condition, lock, cmd) \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, \
			    spin_unlock_irq(&lock); cmd; schedule(); spin_lock_irq(&lock))
#define wait_event_lock_irq_cmd(wq_head, condition, lock, cmd) do { \
	if (condition) \
		break; \
	__wait_event_lock_irq(wq_head, condition, lock, cmd); \
} while (0)
#define wait_event_lock_irq(wq_head, condition, lock) do { \
	if (condition) \
		break; \
	__wait_event_lock_irq(wq_head, condition, lock, ); \
} while (0)

#define __wait_event_interruptible_lock_irq(wq_head, condition, lock, cmd) \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, \
		      spin_unlock_irq(&lock); cmd; schedule(); spin_lock_irq(&lock))
#define wait_event_interruptible_lock_irq_cmd(wq_head, condition, lock, cmd) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)__wait_event_interruptible_lock_irq(wq_head, condition, lock, cmd); \
	__ret; })
#define wait_event_interruptible_lock_irq(wq_head, condition, lock) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)__wait_event_interruptible_lock_irq(wq_head, condition, lock, ); \
	__ret; })

#define __wait_event_lock_irq_timeout(wq_head, condition, lock, timeout, state) \
	___wait_event(wq_head, ___wait_cond_timeout(condition), state, 0, timeout, \
		      spin_unlock_irq(&lock); __ret = schedule_timeout(__ret); spin_lock_irq(&lock))
#define wait_event_lock_irq_timeout(wq_head, condition, lock, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = __wait_event_lock_irq_timeout(wq_head, condition, lock, timeout, TASK_UNINTERRUPTIBLE); \
	__ret; })
#define wait_event_interruptible_lock_irq_timeout(wq_head, condition, lock, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = __wait_event_lock_irq_timeout(wq_head, condition, lock, timeout, TASK_INTERRUPTIBLE); \
	__ret; })

/* The locked forms: the caller holds the queue's own lock (with interrupts off for _irq). */
#define __wait_event_interruptible_locked(wq_head, condition, exclusive, fn) ({ \
	int __ret; \
	DEFINE_WAIT(__wait); \
	if (exclusive) \
		__wait.flags |= WQ_FLAG_EXCLUSIVE; \
	do { \
		__ret = fn(&(wq_head), &__wait); \
		if (__ret) \
			break; \
	} while (!(condition)); \
	if (!list_empty(&__wait.entry)) \
		__remove_wait_queue(&(wq_head), &__wait); \
	__set_current_state(TASK_RUNNING); \
	__ret; })
#define wait_event_interruptible_locked(wq, condition) \
	((condition) ? 0 : __wait_event_interruptible_locked(wq, condition, 0, do_wait_intr))
#define wait_event_interruptible_locked_irq(wq, condition) \
	((condition) ? 0 : __wait_event_interruptible_locked(wq, condition, 0, do_wait_intr_irq))
#define wait_event_interruptible_exclusive_locked(wq, condition) \
	((condition) ? 0 : __wait_event_interruptible_locked(wq, condition, 1, do_wait_intr))
#define wait_event_interruptible_exclusive_locked_irq(wq, condition) \
	((condition) ? 0 : __wait_event_interruptible_locked(wq, condition, 1, do_wait_intr_irq))

#endif
