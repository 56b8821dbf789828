/* Sleeping locks.
 *
 * PLACEHOLDER: until the scheduler and its sleeping mutex land, a mutex is a spinning lock
 * under the final names. Correct while nothing can sleep: a holder always runs to its
 * unlock. Nothing else in the tree may depend on its layout. */
#ifndef OMBRI_MUTEX_H
#define OMBRI_MUTEX_H

#include <ombri/spinlock.h>

struct mutex {
	raw_spinlock_t wait_lock;
};

#define __MUTEX_INITIALIZER(name) { __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

static inline void mutex_init(struct mutex *m) { raw_spin_lock_init(&m->wait_lock); }
static inline void mutex_lock(struct mutex *m) { raw_spin_lock(&m->wait_lock); }
static inline bool mutex_trylock(struct mutex *m) { return raw_spin_trylock(&m->wait_lock); }
static inline void mutex_unlock(struct mutex *m) { raw_spin_unlock(&m->wait_lock); }
static inline bool mutex_is_locked(struct mutex *m) { return raw_spin_is_locked(&m->wait_lock); }

#endif
