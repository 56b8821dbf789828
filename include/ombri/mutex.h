/* Sleeping locks.
 *
 * PLACEHOLDER: the smallest correct mutex under the final names until the real mutex
 * (with sleeping and owner tracking) lands: a flag that a waiter retries, letting other
 * tasks run in between once the scheduler runs. The holder keeps preemption enabled, as
 * it would with the real mutex, so it may sleep while it holds the lock. */
#ifndef OMBRI_MUTEX_H
#define OMBRI_MUTEX_H

#include <ombri/preempt.h>
#include <ombri/sched.h>

struct mutex {
	int locked;
};

#define __MUTEX_INITIALIZER(name) { 0 }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

static inline void mutex_init(struct mutex *lock) { __atomic_store_n(&lock->locked, 0, __ATOMIC_RELAXED); }
static inline bool mutex_trylock(struct mutex *lock)
{
	int expected = 0;
	return __atomic_compare_exchange_n(&lock->locked, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
static inline void mutex_lock(struct mutex *lock)
{
	while (!mutex_trylock(lock)) {
		if (scheduler_started && preemptible()) {
			if (is_idle_task(current))
				schedule();
			else
				yield();
		} else {
			cpu_relax();
		}
	}
}
static inline void mutex_unlock(struct mutex *lock) { __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE); }

#endif
