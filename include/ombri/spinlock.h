/* Spinning locks.
 *
 * PLACEHOLDER: the smallest correct lock (test-and-set with acquire/release ordering and
 * the interrupt-masking forms) under the final names, until the queued spinlock lands.
 * Nothing else in the tree may depend on its layout. */
#ifndef OMBRI_SPINLOCK_H
#define OMBRI_SPINLOCK_H

#include <ombri/types.h>
#include <ombri/irqflags.h>
#include <asm/processor.h>

typedef struct raw_spinlock { unsigned int locked; } raw_spinlock_t;
typedef struct spinlock { raw_spinlock_t rlock; } spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { 0 }
#define __SPIN_LOCK_UNLOCKED(name) { { 0 } }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

static inline void raw_spin_lock_init(raw_spinlock_t *l) { l->locked = 0; }
static inline bool raw_spin_trylock(raw_spinlock_t *l)
{
	return !__atomic_exchange_n(&l->locked, 1, __ATOMIC_ACQUIRE);
}
static inline void raw_spin_lock(raw_spinlock_t *l)
{
	while (!raw_spin_trylock(l))
		while (__atomic_load_n(&l->locked, __ATOMIC_RELAXED))
			cpu_relax();
}
static inline void raw_spin_unlock(raw_spinlock_t *l) { __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE); }
static inline bool raw_spin_is_locked(raw_spinlock_t *l) { return __atomic_load_n(&l->locked, __ATOMIC_RELAXED); }
#define raw_spin_lock_irqsave(l, flags) do { local_irq_save(flags); raw_spin_lock(l); } while (0)
#define raw_spin_unlock_irqrestore(l, flags) do { raw_spin_unlock(l); local_irq_restore(flags); } while (0)
static inline void raw_spin_lock_irq(raw_spinlock_t *l) { local_irq_disable(); raw_spin_lock(l); }
static inline void raw_spin_unlock_irq(raw_spinlock_t *l) { raw_spin_unlock(l); local_irq_enable(); }

static inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
static inline void spin_lock(spinlock_t *l) { raw_spin_lock(&l->rlock); }
static inline bool spin_trylock(spinlock_t *l) { return raw_spin_trylock(&l->rlock); }
static inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }
static inline void spin_lock_irq(spinlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static inline void spin_unlock_irq(spinlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
/* Bottom halves do not exist yet: the _bh forms are the plain ones until softirqs land. */
static inline void spin_lock_bh(spinlock_t *l) { spin_lock(l); }
static inline void spin_unlock_bh(spinlock_t *l) { spin_unlock(l); }
#define spin_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->rlock, flags)
#define spin_unlock_irqrestore(l, flags) raw_spin_unlock_irqrestore(&(l)->rlock, flags)

/* Reader-writer locks: here readers exclude each other too, which is correct, only slower. */
typedef struct { raw_spinlock_t lock; } rwlock_t;
#define __RW_LOCK_UNLOCKED(name) { { 0 } }
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)
static inline void rwlock_init(rwlock_t *l) { raw_spin_lock_init(&l->lock); }
#define read_lock(l) raw_spin_lock(&(l)->lock)
#define read_unlock(l) raw_spin_unlock(&(l)->lock)
#define write_lock(l) raw_spin_lock(&(l)->lock)
#define write_unlock(l) raw_spin_unlock(&(l)->lock)
#define read_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->lock, flags)
#define read_unlock_irqrestore(l, flags) raw_spin_unlock_irqrestore(&(l)->lock, flags)
#define write_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->lock, flags)
#define write_unlock_irqrestore(l, flags) raw_spin_unlock_irqrestore(&(l)->lock, flags)

#endif
