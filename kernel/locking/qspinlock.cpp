// The contended path of the queued spinlock. A single contender waits in the pending bit
// next to the locked byte; further contenders queue on per-CPU nodes, each spinning on its
// own node, and the queue head alone watches the lock word. The lock is granted in FIFO
// order.
#include <ombri/qspinlock.h>
#include <ombri/percpu.h>
#include <asm/processor.h>
#include <ombri/bug.h>

DEFINE_PER_CPU(struct qnode_set, qnodes);

static_assert(NR_CPUS < (1 << _Q_TAIL_CPU_BITS), "every CPU number fits the tail");

namespace {

inline u32 encode_tail(unsigned int cpu, int idx)
{
	return ((cpu + 1) << _Q_TAIL_CPU_OFFSET) | ((u32)idx << _Q_TAIL_IDX_OFFSET);
}

/* The node a tail names (the tail as found in the word, bits 16-31). */
inline struct mcs_spinlock *decode_tail(u32 tail)
{
	unsigned int cpu = (tail >> _Q_TAIL_CPU_OFFSET) - 1;
	unsigned int idx = (tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET;
	return &per_cpu(qnodes, cpu).node[idx];
}

/* Publish this CPU's node as the tail; the old tail says who is ahead of it. */
inline u32 xchg_tail(struct qspinlock *lock, u32 tail)
{
	u16 old = __atomic_exchange_n(&lock->tail, (u16)(tail >> _Q_TAIL_IDX_OFFSET), __ATOMIC_RELAXED);
	return (u32)old << _Q_TAIL_IDX_OFFSET;
}

} // namespace

void queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	struct mcs_spinlock *node, *next;
	u32 old, tail;
	int idx;

	// A pending waiter is being handed the lock: give the hand-over one wait to finish.
	if (val == _Q_PENDING_VAL) {
		__cmpwait_relaxed(&lock->val, val);
		val = __atomic_load_n(&lock->val, __ATOMIC_RELAXED);
	}

	if (val & ~_Q_LOCKED_MASK)
		goto queue;

	val = __atomic_fetch_or(&lock->val, _Q_PENDING_VAL, __ATOMIC_ACQUIRE);
	if (!(val & ~_Q_LOCKED_MASK)) {
		// This CPU is the pending waiter: wait for the owner, then take the lock and
		// drop pending in one store.
		if (val & _Q_LOCKED_MASK)
			smp_cond_load_acquire(&lock->locked, !VAL);
		__atomic_store_n(&lock->locked_pending, (u16)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
		return;
	}
	// Someone else is pending or queued. Undo our pending bit if we were the one
	// who set it.
	if (!(val & _Q_PENDING_MASK))
		__atomic_store_n(&lock->pending, 0, __ATOMIC_RELAXED);

queue:
	node = &this_cpu_ptr(&qnodes)->node[0];
	idx = node->count++;
	tail = encode_tail(raw_smp_processor_id(), idx);

	// Contexts nested deeper than there are nodes spin on the word itself.
	if (unlikely(idx >= MAX_NODES)) {
		while (!queued_spin_trylock(lock))
			cpu_relax();
		goto release;
	}

	node += idx;
	barrier();
	node->locked = 0;
	node->next = nullptr;

	// The node's cache line was cold; the lock may have come free meanwhile.
	if (queued_spin_trylock(lock))
		goto release;

	// The node must be initialised before another CPU can reach it through the tail.
	smp_wmb();

	old = xchg_tail(lock, tail);
	next = nullptr;
	if (old & _Q_TAIL_MASK) {
		struct mcs_spinlock *prev = decode_tail(old);
		WRITE_ONCE(prev->next, node);
		smp_cond_load_acquire(&node->locked, VAL);
		// Prefetch the successor's link while the owner still holds the lock.
		next = READ_ONCE(node->next);
	}

	// Head of the queue: wait for both the owner and a pending waiter to leave.
	val = smp_cond_load_acquire(&lock->val, !(VAL & _Q_LOCKED_PENDING_MASK));

	// Nobody behind us: take the lock and empty the queue in one step.
	if ((val & _Q_TAIL_MASK) == tail) {
		if (__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false,
						__ATOMIC_RELAXED, __ATOMIC_RELAXED))
			goto release;
	}

	// A successor exists or is arriving. Only the head writes the locked byte now.
	WRITE_ONCE(lock->locked, (u8)_Q_LOCKED_VAL);
	if (!next)
		next = smp_cond_load_relaxed(&node->next, (VAL));
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);

release:
	this_cpu_ptr(&qnodes)->node[0].count--;
}
