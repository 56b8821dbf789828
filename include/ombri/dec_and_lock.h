/* Dropping a last reference under a lock: the count reaches zero only with the lock held,
 * so lookups under the same lock never find an object on its way to being freed. */
#ifndef OMBRI_DEC_AND_LOCK_H
#define OMBRI_DEC_AND_LOCK_H

#include <ombri/atomic.h>
#include <ombri/spinlock.h>

__BEGIN_DECLS
/* 1 with the lock held when the count dropped to 0, else 0 without the lock. */
int __must_check _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
int __must_check _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags);
__END_DECLS

#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) \
	_atomic_dec_and_lock_irqsave((atomic), (lock), &(flags))

#endif
