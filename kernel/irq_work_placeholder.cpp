// PLACEHOLDER for interrupt-context work (see include/ombri/irq_work.h): the per-CPU queues
// without the self-interrupt that empties them.
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/smp.h>

namespace {
struct irq_work *queued[NR_CPUS];
}

bool irq_work_queue(struct irq_work *work)
{
	int old = atomic_read(&work->flags);
	do {
		if (old & IRQ_WORK_PENDING)
			return false;
	} while (!atomic_try_cmpxchg(&work->flags, &old, old | IRQ_WORK_PENDING | IRQ_WORK_BUSY));

	unsigned long flags;
	local_irq_save(flags);
	struct irq_work **head = &queued[smp_processor_id()];
	struct irq_work *first = __atomic_load_n(head, __ATOMIC_RELAXED);
	do {
		work->next = first;
	} while (!__atomic_compare_exchange_n(head, &first, work, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
	local_irq_restore(flags);
	return true;
}

bool irq_work_needs_cpu(void)
{
	return __atomic_load_n(&queued[smp_processor_id()], __ATOMIC_RELAXED) != nullptr;
}

void irq_work_run(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct irq_work *list = __atomic_exchange_n(&queued[smp_processor_id()], nullptr, __ATOMIC_ACQUIRE);
	// Oldest first, as they were queued.
	struct irq_work *ordered = nullptr;
	while (list) {
		struct irq_work *next = list->next;
		list->next = ordered;
		ordered = list;
		list = next;
	}
	while (ordered) {
		struct irq_work *work = ordered;
		ordered = work->next;
		// From here a new queueing is a new run: clear the claim before calling.
		int f = atomic_read(&work->flags) & ~IRQ_WORK_PENDING;
		atomic_set(&work->flags, f);
		work->func(work);
		atomic_cmpxchg(&work->flags, f, f & ~IRQ_WORK_BUSY);
	}
	local_irq_restore(flags);
}
