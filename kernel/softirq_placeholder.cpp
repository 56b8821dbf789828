// PLACEHOLDER for softirqs, until they land with their per-CPU thread (that work deletes
// this file). Pending softirqs with an installed handler, then scheduled tasklets in order,
// run when the outermost interrupt is left or bottom halves are enabled again outside an
// interrupt (see <ombri/softirq.h>). Without ksoftirqd, what the loop's budget leaves
// pending waits for the next interrupt exit.
#include <ombri/bottom_half.h>
#include <ombri/softirq.h>
#include <ombri/bug.h>
#include <ombri/interrupt.h>
#include <ombri/jiffies.h>
#include <ombri/printk.h>
#include <ombri/percpu.h>
#include <ombri/tick.h>

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

namespace {

DEFINE_PER_CPU(struct tasklet_struct *, tasklet_head);
struct softirq_action softirq_vec[NR_SOFTIRQS];
// The vectors with a handler, kept as open_softirq installs them.
unsigned long installed;

constexpr unsigned int max_softirq_restart = 10;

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

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	softirq_vec[nr].action = action;
	__atomic_fetch_or(&installed, 1UL << nr, __ATOMIC_RELAXED);
}

// Runs with interrupts disabled on entry and exit; they are enabled around the handlers.
// Only vectors with a handler are taken off the pending word: the others stay for whoever
// runs them (host tests call the timer actions themselves).
void __do_softirq(void)
{
	unsigned long end = jiffies + 1;
	unsigned int restart = max_softirq_restart;
	unsigned long old_flags = current->flags;

	current->flags &= ~PF_MEMALLOC;
	preempt_count_add(SOFTIRQ_OFFSET);
	unsigned long *word = &softirq_pending_placeholder[smp_processor_id()];
	for (;;) {
		unsigned long pending = __atomic_fetch_and(word, ~installed, __ATOMIC_RELAXED) & installed;
		if (!pending)
			break;
		local_irq_enable();
		while (pending) {
			unsigned int nr = (unsigned int)__builtin_ctzl(pending);
			pending &= pending - 1;
			unsigned int prev_count = preempt_count();
			softirq_vec[nr].action(&softirq_vec[nr]);
			if (prev_count != preempt_count()) {
				pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
				       nr, softirq_to_name[nr], (void *)softirq_vec[nr].action, prev_count, preempt_count());
				preempt_count_set(prev_count);
			}
		}
		local_irq_disable();
		if (!(local_softirq_pending() & installed) || !time_before(jiffies, end) || need_resched() ||
		    !--restart)
			break;
	}
	preempt_count_sub(SOFTIRQ_OFFSET);
	current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

void do_softirq(void)
{
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (local_softirq_pending())
		__do_softirq();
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
		if (local_softirq_pending())
			__do_softirq();
		tick_nohz_irq_exit();
		run_tasklets();
	}
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_irq());
	preempt_count_sub(cnt - 1);
	if (!in_interrupt()) {
		if (local_softirq_pending())
			do_softirq();
		run_tasklets();
	}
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
