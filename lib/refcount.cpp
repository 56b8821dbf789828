// The out-of-line half of refcount_t: the saturation report and the operations that need a
// loop or a lock.
#include <ombri/refcount.h>
#include <ombri/bug.h>
#include <ombri/mutex.h>

// Reports counter misuse and drops references where reaching zero needs special care. The
// functions that pair a drop with a lock first try refcount_dec_not_one, which needs no lock, and
// take the lock only when the count looks like 1. If they return true, the count is zero and the
// caller holds the lock and must release it.
#define REFCOUNT_WARN(str) WARN_ONCE(1, "refcount_t: " str ".\n")

void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t)
{
	// Pin the counter first: whatever the report does, the object must not be freed.
	refcount_set(r, REFCOUNT_SATURATED);

	switch (t) {
	case REFCOUNT_ADD_NOT_ZERO_OVF:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case REFCOUNT_ADD_OVF:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case REFCOUNT_ADD_UAF:
		REFCOUNT_WARN("addition on 0; use-after-free");
		break;
	case REFCOUNT_SUB_UAF:
		REFCOUNT_WARN("underflow; use-after-free");
		break;
	case REFCOUNT_DEC_LEAK:
		REFCOUNT_WARN("decrement hit 0; leaking memory");
		break;
	default:
		REFCOUNT_WARN("unknown saturation event!?");
	}
}

void refcount_inc_checked(refcount_t *r) { refcount_inc(r); }
bool refcount_inc_not_zero_checked(refcount_t *r) { return refcount_inc_not_zero(r); }
void refcount_dec_checked(refcount_t *r) { refcount_dec(r); }
bool refcount_dec_and_test_checked(refcount_t *r) { return refcount_dec_and_test(r); }

// Succeeds only for a count of exactly 1; any other value is left alone.
bool refcount_dec_if_one(refcount_t *r)
{
	int val = 1;
	return atomic_try_cmpxchg_release(&r->refs, &val, 0);
}

bool refcount_dec_not_one(refcount_t *r)
{
	// Unsigned, so that 0 - 1 shows up as a wrap and other negative values are simply
	// decremented.
	unsigned int val = (unsigned int)atomic_read(&r->refs), nw;
	// A failed exchange reloads val, so the checks run again on the fresh value.
	do {
		// A saturated counter stays pinned, and true tells the caller this was not the last
		// reference.
		if (unlikely(val == (unsigned int)REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;
		nw = val - 1;
		if (nw > val) {
			WARN_ONCE(nw > val, "refcount_t: underflow; use-after-free.\n");
			return true;
		}
	} while (!__atomic_compare_exchange_n((unsigned int *)&r->refs.counter, &val, nw, false,
					      __ATOMIC_RELEASE, __ATOMIC_RELAXED));
	return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock(lock);
	// Another CPU may have taken a reference before the lock was acquired, so the result is tested
	// again.
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

// flags is written only if the lock is taken, and the caller needs it for the unlock after a true
// return.
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}

bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock)
{
	if (refcount_dec_not_one(r))
		return false;
	mutex_lock(lock);
	if (!refcount_dec_and_test(r)) {
		mutex_unlock(lock);
		return false;
	}
	return true;
}
