/* A count and the spin lock that guards it in one 64-bit word: while the lock is free the
 * count changes by one compare-and-exchange of the whole word; otherwise under the lock.
 * A negative count means dead. */
#ifndef OMBRI_LOCKREF_H
#define OMBRI_LOCKREF_H

#include <ombri/spinlock.h>

struct lockref {
	union {
		u64 lock_count __aligned(8);
		struct {
			spinlock_t lock;
			int count;
		};
	};
};
static_assert(sizeof(struct lockref) == 8, "one 64-bit word");
static_assert(__builtin_offsetof(struct lockref, lock) == 0, "lock in the low half");
static_assert(__builtin_offsetof(struct lockref, count) == 4, "count in the high half");

__BEGIN_DECLS
void lockref_get(struct lockref *lockref);
int lockref_get_not_zero(struct lockref *lockref);
int lockref_get_not_dead(struct lockref *lockref);
int lockref_put_not_zero(struct lockref *lockref);
int lockref_get_or_lock(struct lockref *lockref);
int lockref_put_or_lock(struct lockref *lockref);
int lockref_put_return(struct lockref *lockref);
void lockref_mark_dead(struct lockref *lockref);
__END_DECLS

static inline bool __lockref_is_dead(const struct lockref *l) { return (int)l->count < 0; }

#endif
