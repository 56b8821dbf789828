// Interrupt-context work: an item is claimed through its flag word, pushed on a lock-free
// per-CPU list and run with interrupts disabled by the CPU's self-interrupt, its tick, or
// the single-call interrupt another CPU sent it.
#include <ombri/irq_work.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/hardirq.h>
#include <ombri/irqflags.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/smp.h>
#include <ombri/tick.h>

namespace {

DEFINE_PER_CPU(struct llist_head, raised_list);
DEFINE_PER_CPU(struct llist_head, lazy_list);

// Claims the item for queueing: false when it is queued already and has not started. One
// that is running (busy, not pending) is claimed again and runs once more.
bool irq_work_claim(struct irq_work *work)
{
	unsigned long flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
	for (;;) {
		unsigned long nflags = flags | IRQ_WORK_CLAIMED;
		unsigned long oflags = cmpxchg(&work->flags, flags, nflags);
		if (oflags == flags)
			return true;
		if (oflags & IRQ_WORK_PENDING)
			return false;
		flags = oflags;
		cpu_relax();
	}
}

// Preemption is off.
void __irq_work_queue_local(struct irq_work *work)
{
	if (__atomic_load_n(&work->flags, __ATOMIC_RELAXED) & IRQ_WORK_LAZY) {
		// A lazy item waits for the tick, unless there is none coming.
		if (llist_add(&work->llnode, this_cpu_ptr(&lazy_list)) && tick_nohz_tick_stopped())
			arch_irq_work_raise();
	} else {
		if (llist_add(&work->llnode, this_cpu_ptr(&raised_list)))
			arch_irq_work_raise();
	}
}

// Interrupts are off.
void irq_work_run_list(struct llist_head *list)
{
	BUG_ON(!irqs_disabled());
	if (llist_empty(list))
		return;
	struct llist_node *llnode = llist_del_all(list);
	// Newest first, as the list holds them.
	while (llnode) {
		struct irq_work *work = llist_entry(llnode, struct irq_work, llnode);
		llnode = llist_next(llnode);
		// From here the item may be queued again, on any CPU: that claim is a new run.
		unsigned long flags =
			__atomic_full(__atomic_fetch_and(&work->flags, ~IRQ_WORK_PENDING, __ATOMIC_SEQ_CST)) &
			~IRQ_WORK_PENDING;
		work->func(work);
		// Still busy if claimed again meanwhile: only the unchanged word drops the bit.
		(void)cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
	}
}

} // namespace

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	__irq_work_queue_local(work);
	preempt_enable();
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	// Queued on a CPU that is not there, it would never run.
	WARN_ON_ONCE(!cpu_online((unsigned int)cpu));
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	if (cpu != (int)smp_processor_id()) {
		// The remote interrupt's path is not safe from an NMI.
		WARN_ON_ONCE(in_nmi());
		// The lazy flag means nothing there: the other CPU's tick may be far off.
		if (llist_add(&work->llnode, &per_cpu(raised_list, cpu)) && arch_irq_work_has_interrupt())
			arch_send_call_function_single_ipi(cpu);
	} else {
		__irq_work_queue_local(work);
	}
	preempt_enable();
	return true;
}

bool irq_work_needs_cpu(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);
	struct llist_head *lazy = this_cpu_ptr(&lazy_list);
	if ((llist_empty(raised) || arch_irq_work_has_interrupt()) && llist_empty(lazy))
		return false;
	// An offline CPU's items have nobody left to run them.
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	return true;
}

void irq_work_run(void)
{
	unsigned long flags;
	// Called with interrupts off from the interrupts that run it; host tests call it too.
	local_irq_save(flags);
	irq_work_run_list(this_cpu_ptr(&raised_list));
	irq_work_run_list(this_cpu_ptr(&lazy_list));
	local_irq_restore(flags);
}

void irq_work_tick(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);
	if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
		irq_work_run_list(raised);
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_sync(struct irq_work *work)
{
	while (__atomic_load_n(&work->flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY)
		cpu_relax();
}
