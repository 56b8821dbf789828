/* The queued spinlock's word layout, fast paths and slow path. */
#ifndef OMBRI_QSPINLOCK_H
#define OMBRI_QSPINLOCK_H

#include <ombri/spinlock_types.h>
#include <ombri/barrier.h>

#define _Q_LOCKED_OFFSET 0
#define _Q_LOCKED_BITS 8
#define _Q_PENDING_OFFSET 8
#define _Q_PENDING_BITS 8
#define _Q_TAIL_IDX_OFFSET 16
#define _Q_TAIL_IDX_BITS 2
#define _Q_TAIL_CPU_OFFSET 18
#define _Q_TAIL_CPU_BITS 14

#define _Q_LOCKED_MASK 0x000000ffU
#define _Q_PENDING_MASK 0x0000ff00U
#define _Q_LOCKED_PENDING_MASK (_Q_LOCKED_MASK | _Q_PENDING_MASK)
#define _Q_TAIL_IDX_MASK 0x00030000U
#define _Q_TAIL_CPU_MASK 0xfffc0000U
#define _Q_TAIL_MASK (_Q_TAIL_IDX_MASK | _Q_TAIL_CPU_MASK)

#define _Q_LOCKED_VAL (1U << _Q_LOCKED_OFFSET)
#define _Q_PENDING_VAL (1U << _Q_PENDING_OFFSET)

/* One queue node per context that can nest on a CPU: task, softirq, hardirq, NMI. */
#define MAX_NODES 4

struct mcs_spinlock {
	struct mcs_spinlock *next;
	int locked; /* 1 once this node is the head of the queue */
	int count;  /* node 0 only: nodes of this CPU in use */
};

/* A CPU's nodes, on a cache line of their own. */
struct qnode_set {
	struct mcs_spinlock node[MAX_NODES];
} __aligned(64);

__BEGIN_DECLS
void queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
extern struct qnode_set qnodes; /* per-CPU */
__END_DECLS

static inline int queued_spin_is_locked(struct qspinlock *lock)
{
	return __atomic_load_n(&lock->val, __ATOMIC_RELAXED) != 0;
}

/* Someone waits behind the holder. */
static inline int queued_spin_is_contended(struct qspinlock *lock)
{
	return (__atomic_load_n(&lock->val, __ATOMIC_RELAXED) & ~_Q_LOCKED_MASK) != 0;
}

static inline int queued_spin_trylock(struct qspinlock *lock)
{
	u32 val = __atomic_load_n(&lock->val, __ATOMIC_RELAXED);
	if (val)
		return 0;
	return __atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static inline void queued_spin_lock(struct qspinlock *lock)
{
	u32 val = 0;
	if (likely(__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queued_spin_lock_slowpath(lock, val);
}

static inline void queued_spin_unlock(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

#endif
