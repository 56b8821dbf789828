// PLACEHOLDER for softirqs, until they land with their per-CPU thread (that work deletes
// this file). The only bottom half there is yet is the tasklet: scheduled tasklets run,
// in order, when the outermost interrupt is left or bottom halves are enabled again
// outside an interrupt. Raising a softirq records it as pending (see <ombri/softirq.h>);
// nothing runs it yet.
#include <ombri/bottom_half.h>
#include <ombri/softirq.h>
#include <ombri/bug.h>
#include <ombri/interrupt.h>
#include <ombri/percpu.h>
#include <ombri/tick.h>

namespace {

DEFINE_PER_CPU(struct tasklet_struct *, tasklet_head);

void run_tasklets(void)
{
	for (;;) {
		unsigned long flags;
		local_irq_save(flags);
		struct tasklet_struct *t = __this_cpu_read(tasklet_head);
		if (t)
			__this_cpu_write(tasklet_head, t->next);
		local_irq_restore(flags);
		if (!t)
			return;
		preempt_count_add(SOFTIRQ_OFFSET);
		// Cleared before the call: a tasklet may schedule itself again.
		clear_bit(TASKLET_STATE_SCHED, &t->state);
		t->func(t->data);
		preempt_count_sub(SOFTIRQ_OFFSET);
	}
}

} // namespace

void tasklet_schedule(struct tasklet_struct *t)
{
	if (test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		return;
	unsigned long flags;
	local_irq_save(flags);
	// Appended, so that tasklets run in the order they were scheduled.
	struct tasklet_struct **pp = this_cpu_ptr(&tasklet_head);
	while (*pp)
		pp = &(*pp)->next;
	t->next = nullptr;
	*pp = t;
	local_irq_restore(flags);
}

void irq_enter(void)
{
	// The outermost interrupt of an idle CPU brings its stopped tick's clocks up to date.
	if (!in_interrupt())
		tick_irq_enter();
	preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit(void)
{
	preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt()) {
		tick_nohz_irq_exit();
		run_tasklets();
	}
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_irq());
	preempt_count_sub(cnt - 1);
	if (!in_interrupt())
		run_tasklets();
	preempt_count_dec();
	preempt_check_resched();
}

unsigned long softirq_pending_placeholder[NR_CPUS];

void raise_softirq_irqoff(unsigned int nr)
{
	__atomic_fetch_or(&softirq_pending_placeholder[smp_processor_id()], 1UL << nr, __ATOMIC_RELAXED);
}

void raise_softirq(unsigned int nr)
{
	raise_softirq_irqoff(nr);
}
