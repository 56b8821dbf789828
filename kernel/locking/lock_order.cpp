// The lock-order check of the host build (see lock_order.h). The locks it follows are
// spinning locks, held with preemption off, so what a CPU holds is per-CPU data.
#include "lock_order.h"

#ifdef OMBRI_HOST
#include <ombri/bug.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>

unsigned long lock_order_violations;

namespace {
struct held_classes {
	unsigned int count[LOCK_CLASS_NR];
};
DEFINE_PER_CPU(struct held_classes, lock_order_held);

const char *const class_names[LOCK_CLASS_NR] = {"futex bucket lock", "rt-mutex wait_lock", "pi_lock",
						"run-queue lock"};

void check(enum lock_order_class cls, unsigned int allowed_same)
{
	struct held_classes *h = this_cpu_ptr(&lock_order_held);
	for (int c = cls; c < LOCK_CLASS_NR; c++) {
		unsigned int limit = c == cls ? allowed_same : 0;
		if (h->count[c] > limit) {
			__atomic_fetch_add(&lock_order_violations, 1, __ATOMIC_RELAXED);
			WARN(1, "lock order: %s taken while holding a %s\n", class_names[cls], class_names[c]);
			return;
		}
	}
}
} // namespace

void lock_order_acquire(enum lock_order_class cls)
{
	check(cls, 0);
	this_cpu_ptr(&lock_order_held)->count[cls]++;
}

void lock_order_acquire_nested(enum lock_order_class cls)
{
	check(cls, 1);
	this_cpu_ptr(&lock_order_held)->count[cls]++;
}

void lock_order_trylocked(enum lock_order_class cls) { this_cpu_ptr(&lock_order_held)->count[cls]++; }

void lock_order_release(enum lock_order_class cls)
{
	struct held_classes *h = this_cpu_ptr(&lock_order_held);
	if (!WARN_ON_ONCE(!h->count[cls]))
		h->count[cls]--;
}
#endif
