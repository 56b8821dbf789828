// Lock-free changes of a lockref's count while its lock is free.
#include <ombri/lockref.h>

// Try CODE on a copy of the word and swap it in while the lock half reads free; SUCCESS
// runs when the swap took. Falls through (for the locked path) when the lock is seen held
// or after 100 lost races.
#define CMPXCHG_LOOP(CODE, SUCCESS) do { \
	int retry = 100; \
	struct lockref old; \
	old.lock_count = __atomic_load_n(&lockref->lock_count, __ATOMIC_RELAXED); \
	while (likely(old.lock.rlock.raw_lock.val == 0)) { \
		struct lockref nw = old; \
		CODE \
		if (likely(__atomic_compare_exchange_n(&lockref->lock_count, &old.lock_count, \
						       nw.lock_count, false, __ATOMIC_RELAXED, \
						       __ATOMIC_RELAXED))) { \
			SUCCESS; \
		} \
		if (!--retry) \
			break; \
	} \
} while (0)

void lockref_get(struct lockref *lockref)
{
	CMPXCHG_LOOP(nw.count++;, return;);

	spin_lock(&lockref->lock);
	lockref->count++;
	spin_unlock(&lockref->lock);
}

int lockref_get_not_zero(struct lockref *lockref)
{
	int retval = 0;

	CMPXCHG_LOOP(nw.count++; if (old.count <= 0) return 0;, return 1;);

	spin_lock(&lockref->lock);
	if (lockref->count > 0) {
		lockref->count++;
		retval = 1;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

int lockref_get_not_dead(struct lockref *lockref)
{
	int retval = 0;

	CMPXCHG_LOOP(nw.count++; if (old.count < 0) return 0;, return 1;);

	spin_lock(&lockref->lock);
	if (lockref->count >= 0) {
		lockref->count++;
		retval = 1;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

int lockref_put_not_zero(struct lockref *lockref)
{
	int retval = 0;

	CMPXCHG_LOOP(nw.count--; if (old.count <= 1) return 0;, return 1;);

	spin_lock(&lockref->lock);
	if (lockref->count > 1) {
		lockref->count--;
		retval = 1;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

int lockref_get_or_lock(struct lockref *lockref)
{
	CMPXCHG_LOOP(nw.count++; if (old.count <= 0) break;, return 1;);

	spin_lock(&lockref->lock);
	if (lockref->count <= 0)
		return 0;
	lockref->count++;
	spin_unlock(&lockref->lock);
	return 1;
}

int lockref_put_or_lock(struct lockref *lockref)
{
	CMPXCHG_LOOP(nw.count--; if (old.count <= 1) break;, return 1;);

	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0;
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}

int lockref_put_return(struct lockref *lockref)
{
	CMPXCHG_LOOP(nw.count--; if (old.count <= 0) return -1;, return nw.count;);
	return -1;
}

void lockref_mark_dead(struct lockref *lockref)
{
	assert_spin_locked(&lockref->lock);
	lockref->count = -128;
}
