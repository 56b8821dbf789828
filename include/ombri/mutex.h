/* Sleeping locks.
 *
 * PLACEHOLDER: the smallest correct mutex under the final names until the real mutex
 * (with sleeping and owner tracking) lands: a spinning lock. Correct while holders do not
 * sleep, which holds while nothing in the tree can sleep yet. */
#ifndef OMBRI_MUTEX_H
#define OMBRI_MUTEX_H

#include <ombri/spinlock.h>

struct mutex {
	raw_spinlock_t wait_lock;
};

#define __MUTEX_INITIALIZER(name) { __RAW_SPIN_LOCK_UNLOCKED(name) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

static inline void mutex_init(struct mutex *lock) { raw_spin_lock_init(&lock->wait_lock); }
static inline void mutex_lock(struct mutex *lock) { raw_spin_lock(&lock->wait_lock); }
static inline bool mutex_trylock(struct mutex *lock) { return raw_spin_trylock(&lock->wait_lock); }
static inline void mutex_unlock(struct mutex *lock) { raw_spin_unlock(&lock->wait_lock); }

#endif
