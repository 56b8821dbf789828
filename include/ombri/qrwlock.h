/* The queued reader-writer lock's count word, fast paths and slow paths. */
#ifndef OMBRI_QRWLOCK_H
#define OMBRI_QRWLOCK_H

#include <ombri/spinlock_types.h>
#include <ombri/barrier.h>

/* The low nine bits belong to writers and the rest counts readers in steps of 0x200, so two
   readers plus a waiting writer make 0x500. */
#define _QW_WAITING 0x100U
#define _QW_LOCKED 0x0ffU
#define _QW_WMASK 0x1ffU
#define _QR_SHIFT 9
#define _QR_BIAS (1U << _QR_SHIFT)

__BEGIN_DECLS
void queued_read_lock_slowpath(struct qrwlock *lock);
void queued_write_lock_slowpath(struct qrwlock *lock);
__END_DECLS

static inline int queued_read_trylock(struct qrwlock *lock)
{
	u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
	if (likely(!(cnts & _QW_WMASK))) {
		/* A writer may arrive between the load and this add, so the new value is tested again and
		   the bias taken back on failure. */
		cnts = __atomic_add_fetch(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
		if (likely(!(cnts & _QW_WMASK)))
			return 1;
		__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);
	}
	return 0;
}

static inline int queued_write_trylock(struct qrwlock *lock)
{
	u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
	/* Readers and a waiting writer refuse the attempt too, not just a holder. */
	if (unlikely(cnts))
		return 0;
	return __atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static inline void queued_read_lock(struct qrwlock *lock)
{
	u32 cnts = __atomic_add_fetch(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(cnts & _QW_WMASK)))
		return;
	/* The bias added above is still in the count when the slow path starts. */
	queued_read_lock_slowpath(lock);
}

static inline void queued_write_lock(struct qrwlock *lock)
{
	u32 cnts = 0;
	if (likely(__atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queued_write_lock_slowpath(lock);
}

static inline void queued_read_unlock(struct qrwlock *lock)
{
	__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELEASE);
}

static inline void queued_write_unlock(struct qrwlock *lock)
{
	/* Clears the writer's field alone, so reader biases added meanwhile are kept. */
	__atomic_store_n(&lock->wlocked, 0, __ATOMIC_RELEASE);
}

#endif
