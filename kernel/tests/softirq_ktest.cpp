// Deferred interrupt work on the real timer interrupt: the boot's ksoftirqd, a tasklet
// scheduled in an hrtimer callback that runs at that interrupt's exit, and irq work that its
// own IPI runs, with interrupts masked as soon as they are on again.
#include <ombri/hrtimer.h>
#include <ombri/interrupt.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/preempt.h>
#include <ombri/smp.h>
#include <ombri/smp_ipi.h>
#include <ombri/softirq.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>

namespace {

// Waits with interrupts enabled, busy, so that the interrupted task is this one; false
// after a generous bound.
template <typename F> bool spin_until(F cond)
{
	unsigned long end = jiffies + 5 * HZ;
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		cpu_relax();
	}
	return true;
}

void boot_made_ksoftirqd_zero_as_a_child_of_kthreadd(struct ktest *t)
{
	struct task_struct *k = per_cpu(ksoftirqd, 0);
	KTEST_EXPECT(t, k != nullptr);
	if (!k)
		return;
	KTEST_EXPECT(t, !strcmp(k->comm, "ksoftirqd/0"));
	KTEST_EXPECT(t, k->real_parent == kthreadd_task);
	KTEST_EXPECT_EQ(t, k->real_parent->pid, 2);
	KTEST_EXPECT(t, kthread_is_per_cpu(k));
}

struct tasklet_probe {
	struct tasklet_struct tl;
	struct hrtimer hrt;
	volatile bool scheduled_in_irq, ran, ran_serving_softirq, ran_in_hardirq;
	volatile int rearms;
	struct task_struct *volatile interrupted;
	struct task_struct *volatile ran_in;
};
tasklet_probe tp;

void note_tasklet(unsigned long)
{
	tp.ran_in = current;
	tp.ran_serving_softirq = in_serving_softirq();
	tp.ran_in_hardirq = in_irq();
	tp.ran = true;
}

enum hrtimer_restart schedule_from_hrtimer(struct hrtimer *timer)
{
	// An interrupt that arrived while the task served a softirq (the tick's timer softirq
	// runs with interrupts enabled) leaves the tasklet to that softirq loop, or to
	// ksoftirqd once the loop's time is up: wait for one that interrupted the task itself.
	if (in_serving_softirq() && tp.rearms < 100) {
		tp.rearms = tp.rearms + 1;
		hrtimer_forward(timer, ktime_get(), ns_to_ktime(300 * NSEC_PER_USEC));
		return HRTIMER_RESTART;
	}
	tp.scheduled_in_irq = in_irq();
	tp.interrupted = current;
	tasklet_schedule(&tp.tl);
	// Not yet: it runs once the interrupt is left.
	tp.scheduled_in_irq = tp.scheduled_in_irq && !tp.ran;
	return HRTIMER_NORESTART;
}

void a_tasklet_scheduled_in_an_hrtimer_runs_at_that_interrupts_exit(struct ktest *t)
{
	tasklet_init(&tp.tl, note_tasklet, 0);
	tp.rearms = 0;
	hrtimer_init(&tp.hrt, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	tp.hrt.function = schedule_from_hrtimer;
	// Preemption off, so the interrupt finds this task and no other thread woken meanwhile;
	// softirqs still run at the interrupt's exit.
	preempt_disable();
	hrtimer_start(&tp.hrt, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	bool ran = spin_until([] { return tp.ran; });
	preempt_enable();
	KTEST_EXPECT(t, ran);
	hrtimer_cancel(&tp.hrt);
	tasklet_kill(&tp.tl);
	KTEST_EXPECT(t, tp.scheduled_in_irq);
	KTEST_EXPECT(t, tp.rearms < 100);
	KTEST_EXPECT(t, tp.ran_serving_softirq);
	KTEST_EXPECT(t, !tp.ran_in_hardirq);
	// Run by the interrupted task on its way out of the interrupt, not by ksoftirqd.
	KTEST_EXPECT(t, tp.interrupted == current);
	KTEST_EXPECT(t, tp.ran_in == current);
	KTEST_EXPECT(t, tp.ran_in != per_cpu(ksoftirqd, 0));
}

struct work_probe {
	struct irq_work work;
	volatile int runs;
	volatile bool in_hardirq;
	volatile u64 ns_at_run;
};
work_probe wp;

void note_work(struct irq_work *)
{
	wp.runs = wp.runs + 1;
	wp.in_hardirq = in_irq();
	wp.ns_at_run = ktime_get();
}

unsigned int irq_work_ipis(void) { return READ_ONCE(per_cpu(irq_stat, smp_processor_id()).ipi_irqs[IPI_IRQ_WORK]); }

// Queued with interrupts masked, the item waits for them and then runs once, in the
// interrupt of its own IPI.
void irq_work_queued_with_interrupts_off_runs_once_they_are_on(struct ktest *t)
{
	init_irq_work(&wp.work, note_work);
	wp.runs = 0;
	preempt_disable();
	unsigned int ipis = irq_work_ipis();
	local_irq_disable();
	bool first = irq_work_queue(&wp.work);
	bool second = irq_work_queue(&wp.work);
	int runs_masked = wp.runs;
	local_irq_enable();
	bool ran = spin_until([] { return wp.runs > 0; });
	unsigned int raised = irq_work_ipis() - ipis;
	preempt_enable();
	KTEST_EXPECT(t, first);
	KTEST_EXPECT(t, !second);
	KTEST_EXPECT_EQ(t, runs_masked, 0);
	KTEST_EXPECT(t, ran);
	KTEST_EXPECT_EQ(t, raised, 1);
	// Two more ticks: it does not run again.
	unsigned long later = jiffies + 2;
	spin_until([later] { return time_after_eq(jiffies, later); });
	irq_work_sync(&wp.work);
	KTEST_EXPECT_EQ(t, wp.runs, 1);
	KTEST_EXPECT(t, wp.in_hardirq);
}

// With interrupts on, the self-interrupt runs the item well before the next tick could.
void irq_work_raises_its_ipi_and_runs_before_the_next_tick(struct ktest *t)
{
	init_irq_work(&wp.work, note_work);
	wp.runs = 0;
	preempt_disable();
	unsigned int ipis = irq_work_ipis();
	u64 queued_at = ktime_get();
	KTEST_EXPECT(t, irq_work_queue(&wp.work));
	bool ran = spin_until([] { return wp.runs > 0; });
	unsigned int raised = irq_work_ipis() - ipis;
	preempt_enable();
	irq_work_sync(&wp.work);
	KTEST_EXPECT(t, ran);
	KTEST_EXPECT_EQ(t, raised, 1);
	KTEST_EXPECT(t, wp.in_hardirq);
	// A tick is 4 ms; the interrupt comes within microseconds.
	KTEST_EXPECT(t, wp.ns_at_run - queued_at < 1000000);
}

const struct ktest_case softirq_cases[] = {
	KTEST_CASE(boot_made_ksoftirqd_zero_as_a_child_of_kthreadd),
	KTEST_CASE(a_tasklet_scheduled_in_an_hrtimer_runs_at_that_interrupts_exit),
	KTEST_CASE(irq_work_queued_with_interrupts_off_runs_once_they_are_on),
	KTEST_CASE(irq_work_raises_its_ipi_and_runs_before_the_next_tick),
	{},
};

} // namespace

KTEST_SUITE(softirq, softirq_cases);
