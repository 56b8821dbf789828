// The contended paths of the queued reader-writer lock. Task-context lockers line up on the
// wait lock, which makes readers and writers take turns in arrival order; readers in
// interrupt context never queue, so a handler that read-locks cannot deadlock against a
// writer that waits for the very reader it interrupted.
#include <ombri/qrwlock.h>
#include <ombri/qspinlock.h>
#include <ombri/preempt.h>

void queued_read_lock_slowpath(struct qrwlock *lock)
{
	if (unlikely(in_interrupt())) {
		// Keep our reader count and wait only for the current writer.
		smp_cond_load_acquire(&lock->wlocked, !VAL);
		return;
	}
	__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);

	queued_spin_lock(&lock->wait_lock);
	__atomic_fetch_add(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);
	smp_cond_load_acquire(&lock->wlocked, !VAL);
	// Readers queued behind us on the wait lock now pass straight through.
	queued_spin_unlock(&lock->wait_lock);
}

void queued_write_lock_slowpath(struct qrwlock *lock)
{
	queued_spin_lock(&lock->wait_lock);

	u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
	if (!cnts && __atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false,
						 __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		goto unlock;

	// From here on new readers see a writer bit and queue behind us.
	__atomic_fetch_add(&lock->cnts, _QW_WAITING, __ATOMIC_RELAXED);

	// Wait for the readers to drain; an interrupt-context reader may still slip in
	// between the wait and the exchange.
	for (;;) {
		cnts = smp_cond_load_acquire(&lock->cnts, VAL == _QW_WAITING);
		if (__atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			break;
	}
unlock:
	queued_spin_unlock(&lock->wait_lock);
}
