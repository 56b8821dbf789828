/* The mutex record alone, for records that embed one (the task's futex clean-up mutex)
 * in headers that cannot take the whole lock interface. */
#ifndef OMBRI_MUTEX_TYPES_H
#define OMBRI_MUTEX_TYPES_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/osq_lock.h>
#include <ombri/spinlock_types.h>

struct mutex {
	atomic_long_t owner;                /* task | MUTEX_FLAG_*; 0 when unlocked */
	spinlock_t wait_lock;               /* guards wait_list and the waiter records */
	struct optimistic_spin_queue osq;   /* spinners; only the head polls the owner */
	struct list_head wait_list;         /* sleeping waiters, oldest first */
};

#endif
