/* The optimistic spin queue: sleeping locks' spinners line up here so that only the head
 * polls the lock owner; a queued spinner that must reschedule leaves the queue. */
#ifndef OMBRI_OSQ_LOCK_H
#define OMBRI_OSQ_LOCK_H

#include <ombri/types.h>

struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	int locked; /* 1 once the predecessor has made this node the head */
	int cpu;    /* encoded number of the owning CPU */
};

struct optimistic_spin_queue {
	/* Encoded number (CPU + 1) of the CPU whose node is last; 0 when empty. */
	u32 tail;
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED { OSQ_UNLOCKED_VAL }

static inline void osq_lock_init(struct optimistic_spin_queue *lock)
{
	__atomic_store_n(&lock->tail, OSQ_UNLOCKED_VAL, __ATOMIC_RELAXED);
}

static inline bool osq_is_locked(struct optimistic_spin_queue *lock)
{
	return __atomic_load_n(&lock->tail, __ATOMIC_RELAXED) != OSQ_UNLOCKED_VAL;
}

__BEGIN_DECLS
/* Both with preemption disabled. False: the caller had to reschedule and left the queue. */
bool __must_check osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);
extern struct optimistic_spin_node osq_node; /* per-CPU */
__END_DECLS

#endif
