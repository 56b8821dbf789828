// The optimistic spin queue: an MCS queue whose waiters may leave. A spinner reads only its
// own node's flag and, while leaving, its predecessor's link; the predecessor may itself be
// leaving, so the link back is re-read on every pass.
#include <ombri/osq_lock.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/barrier.h>
#include <asm/processor.h>

DEFINE_PER_CPU(struct optimistic_spin_node, osq_node);

namespace {

inline int encode_cpu(unsigned int cpu) { return (int)cpu + 1; }

inline struct optimistic_spin_node *decode_cpu(int encoded)
{
	return per_cpu_ptr(&osq_node, encoded - 1);
}

inline struct optimistic_spin_node *load_ptr(struct optimistic_spin_node **p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

/* The node's successor once it is stable, or null when the node was the tail and the tail
 * now holds old_cpu (the predecessor's number, or 0). */
struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
					   struct optimistic_spin_node *node, int old_cpu)
{
	u32 curr = (u32)node->cpu;

	for (;;) {
		u32 tail = curr;
		if (__atomic_load_n(&lock->tail, __ATOMIC_RELAXED) == curr &&
		    __atomic_compare_exchange_n(&lock->tail, &tail, (u32)old_cpu, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return nullptr;

		// A successor that has swapped the tail but not linked in yet shows up here
		// soon; taking the link keeps it from being used twice.
		if (load_ptr(&node->next)) {
			struct optimistic_spin_node *next =
				__atomic_full(__atomic_exchange_n(&node->next, nullptr, __ATOMIC_SEQ_CST));
			if (next)
				return next;
		}
		cpu_relax();
	}
}

} // namespace

bool osq_lock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
	struct optimistic_spin_node *prev, *next;
	int curr = encode_cpu(raw_smp_processor_id());
	int old;

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	old = (int)__atomic_full(__atomic_exchange_n(&lock->tail, (u32)curr, __ATOMIC_SEQ_CST));
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	prev = decode_cpu(old);
	__atomic_store_n(&node->prev, prev, __ATOMIC_RELAXED);
	// Our node must be complete before the predecessor can hand it the head role.
	smp_wmb();
	__atomic_store_n(&prev->next, node, __ATOMIC_RELAXED);

	while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE)) {
		if (need_resched())
			goto unqueue;
		cpu_relax();
	}
	return true;

unqueue:
	// Step A: detach from the predecessor, unless it hands us the head role first.
	for (;;) {
		struct optimistic_spin_node *expected = node;
		if (load_ptr(&prev->next) == node &&
		    __atomic_full(__atomic_compare_exchange_n(&prev->next, &expected, nullptr, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED)))
			break;
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		cpu_relax();
		prev = load_ptr(&node->prev);
	}

	// Step B: find a stable successor; if we were the tail, the tail is the
	// predecessor's again and nobody else needs fixing.
	next = osq_wait_next(lock, node, prev->cpu);
	if (!next)
		return false;

	// Step C: link the predecessor and the successor around us.
	__atomic_store_n(&next->prev, prev, __ATOMIC_RELAXED);
	__atomic_store_n(&prev->next, next, __ATOMIC_RELAXED);
	return false;
}

void osq_unlock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node, *next;
	u32 curr = (u32)encode_cpu(raw_smp_processor_id());

	u32 expected = curr;
	if (likely(__atomic_compare_exchange_n(&lock->tail, &expected, OSQ_UNLOCKED_VAL, false,
					       __ATOMIC_RELEASE, __ATOMIC_RELAXED)))
		return;

	node = this_cpu_ptr(&osq_node);
	next = __atomic_full(__atomic_exchange_n(&node->next, nullptr, __ATOMIC_SEQ_CST));
	if (next) {
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
		return;
	}

	next = osq_wait_next(lock, node, OSQ_UNLOCKED_VAL);
	if (next)
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
}
