// Spurious and misrouted interrupts: a line whose handlers keep saying "not mine" is
// reported and disabled, then polled; optionally unhandled interrupts poll the other
// shared lines in case the interrupt really was theirs.
#include <ombri/moduleparam.h>
#include "internals.h"

#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/timer.h>

// Judges after each interrupt whether a line's handlers claimed it, and shuts off a line that
// almost nobody claims. note_interrupt() is the entry point: it reduces the handlers' answer to
// handled or not, counts misses per descriptor and, with irqfixup set, scans the other lines for
// the real owner. A line it disables is marked IRQS_SPURIOUS_OFF, and the timer then runs that
// line's handlers ten times a second. Scan and timer share irq_misroute_users, which admits one
// poller at a time, and irq_misroute_cpu, which irq_misroute_wait() uses to avoid waiting for its
// own CPU.
bool noirqdebug;
int irqfixup;

// Also settable as "spurious.noirqdebug" and "spurious.irqfixup".
#define MODULE_PARAM_PREFIX "spurious."
module_param_named(noirqdebug, noirqdebug, bool, 0644);
module_param_named(irqfixup, irqfixup, int, 0644);

namespace {

constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;
constexpr unsigned int SPURIOUS_WINDOW = 100000;
constexpr unsigned int SPURIOUS_LIMIT = 99900;
constexpr int SPURIOUS_DEFERRED_BIT = 31;
// The top bit of threads_handled_last, kept apart from the count in the lower bits; while set, a
// verdict on a threaded handler is still owed.
constexpr int SPURIOUS_DEFERRED = 1 << SPURIOUS_DEFERRED_BIT;

atomic_t irq_misroute_users;
int irq_misroute_cpu;
void irq_misroute_timer_fn(struct timer_list *unused);
struct timer_list irq_misroute_timer = __TIMER_INITIALIZER(irq_misroute_timer_fn, 0);
// One budget for all lines, never refilled: after 100 reports of bogus return values further ones
// are dropped silently.
int bad_return_budget = 100;

// Takes desc->lock itself to walk the handler list, so a caller must not already hold it.
void irq_report_stuck(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = irq_desc_get_irq(desc);
	if (action_ret != IRQ_HANDLED && action_ret != IRQ_NONE)
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
	else
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	printk(KERN_ERR "handlers:\n");
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		printk(KERN_ERR "[<%p>] %ps", (void *)action->handler, (void *)action->handler);
		if (action->thread_fn)
			printk(KERN_CONT " threaded [<%p>] %ps", (void *)action->thread_fn, (void *)action->thread_fn);
		printk(KERN_CONT "\n");
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

// With the line's lock held and interrupts off.
bool irq_misroute_poll_one(struct irq_desc *desc, bool force)
{
	if (desc_has_status(desc, IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED))
		return false;
	// A scan leaves disabled lines alone; the timer passes force because the lines it polls were
	// disabled by note_interrupt() itself.
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		return false;
	struct irqaction *action = desc->action;
	if (!action || !(action->flags & IRQF_SHARED) || (action->flags & __IRQF_TIMER))
		return false;
	if (irqd_irq_inprogress(&desc->irq_data)) {
		// The CPU running its handlers goes round once more.
		desc_istate(desc) |= IRQS_PENDING;
		return false;
	}
	bool handled = false;
	// While this is set note_interrupt() returns at once, so handlers run by a poll do not count
	// as interrupts of the line.
	desc_istate(desc) |= IRQS_POLL_BUSY;
	do {
		if (irq_handle_event(desc) == IRQ_HANDLED)
			handled = true;
	} while ((desc_istate(desc) & IRQS_PENDING) && desc->action);
	desc_istate(desc) &= ~IRQS_POLL_BUSY;
	return handled;
}

bool irq_misroute_poll_locked(struct irq_desc *desc, bool force)
{
	raw_spin_lock(&desc->lock);
	bool ok = irq_misroute_poll_one(desc, force);
	raw_spin_unlock(&desc->lock);
	return ok;
}

int irq_misroute_scan(unsigned int irq)
{
	// A second poller gives up instead of waiting; its increment must be undone on this path too,
	// or the count would never return to zero and polling would stop for good.
	if (atomic_inc_return(&irq_misroute_users) != 1) {
		atomic_dec(&irq_misroute_users);
		return 0;
	}
	irq_misroute_cpu = (int)raw_smp_processor_id();
	bool ok = false;
	for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
		if (i == irq)
			continue;
		struct irq_desc *desc = irq_to_desc(i);
		if (desc && irq_misroute_poll_locked(desc, false))
			ok = true;
	}
	atomic_dec(&irq_misroute_users);
	return ok;
}

void irq_misroute_timer_fn(struct timer_list *unused)
{
	(void)unused;
	if (atomic_inc_return(&irq_misroute_users) == 1) {
		irq_misroute_cpu = (int)raw_smp_processor_id();
		for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
			struct irq_desc *desc = irq_to_desc(i);
			if (!desc)
				continue;
			unsigned int state = __atomic_load_n(&desc_istate(desc), __ATOMIC_RELAXED);
			if (!(state & IRQS_SPURIOUS_OFF))
				continue;
			unsigned long flags;
			// irq_misroute_poll_locked() takes the lock without masking interrupts, so an
			// interrupt of the same line on this CPU would otherwise spin on a lock its own CPU
			// holds.
			local_irq_save(flags);
			irq_misroute_poll_locked(desc, true);
			local_irq_restore(flags);
		}
	}
	atomic_dec(&irq_misroute_users);
	// Rearmed even when another poller was active or no line is off: once started, the timer keeps
	// running.
	mod_timer(&irq_misroute_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

bool irq_misroute_polls_handled(struct irq_desc *desc, irqreturn_t action_ret)
{
	if (action_ret == IRQ_NONE)
		return true;
	if (irqfixup < 2)
		return false;
	if (!irq_desc_get_irq(desc))
		return true;
	struct irqaction *action = desc->action;
	return action && (action->flags & IRQF_IRQPOLL);
}

} // namespace

bool irq_misroute_wait(struct irq_desc *desc)
{
	// The polling CPU would spin here on a flag that only the poll it interrupted can clear.
	if (WARN_ONCE(irq_misroute_cpu == (int)raw_smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
		      raw_smp_processor_id(), irq_desc_get_irq(desc)))
		return false;
	// The poller needs the lock to finish, so it is dropped while spinning; the flag is tested
	// again under the lock because a new run may have begun in between.
	do {
		raw_spin_unlock(&desc->lock);
		while (__atomic_load_n(&desc->irq_common_data.state_use_accessors, __ATOMIC_ACQUIRE) &
		       IRQD_IRQ_INPROGRESS)
			cpu_relax();
		raw_spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	if ((desc_istate(desc) & IRQS_POLL_BUSY) || desc_has_status(desc, IRQ_IS_POLLED))
		return;
	// The cast turns negative values into large ones, so one comparison catches both -1 and 4.
	if ((unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
		if (bad_return_budget > 0) {
			bad_return_budget--;
			irq_report_stuck(desc, action_ret);
		}
		return;
	}

	if (action_ret & IRQ_WAKE_THREAD) {
		if (action_ret == IRQ_WAKE_THREAD) {
			// Only the thread can tell; judge it at the next interrupt.
			if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
				desc->threads_handled_last |= SPURIOUS_DEFERRED;
				return;
			}
			// Example: with 5 stored and 6 now, the thread handled something, so the verdict is
			// handled and 6 is stored; if the next interrupt still finds 6, it counts as a miss.
			int handled = atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
			if (handled != desc->threads_handled_last) {
				action_ret = IRQ_HANDLED;
				desc->threads_handled_last = handled;
			} else {
				action_ret = IRQ_NONE;
			}
		} else {
			// A hard handler claimed this one, so no verdict is owed and the next pure wake-up
			// starts a new deferral.
			desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
			action_ret = IRQ_HANDLED;
		}
	}

	if (unlikely(action_ret == IRQ_NONE)) {
		// Isolated misses far apart do not add up to a stuck line.
		if (time_after(jiffies, desc->last_unhandled + HZ / 10))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}

	if (unlikely(irqfixup) && irq_misroute_polls_handled(desc, action_ret)) {
		int ok = irq_misroute_scan(irq_desc_get_irq(desc));
		// Takes back the miss counted just above when another line claimed the interrupt; that
		// count is at least 1 here, so subtracting 1 cannot wrap.
		if (action_ret == IRQ_NONE)
			desc->irqs_unhandled -= (unsigned int)ok;
	}

	if (++desc->irq_count < SPURIOUS_WINDOW)
		return;
	desc->irq_count = 0;
	// 99901 misses in a window of 100000 interrupts disable the line, 99900 do not.
	if (unlikely(desc->irqs_unhandled > SPURIOUS_LIMIT)) {
		irq_report_stuck(desc, action_ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq_desc_get_irq(desc));
		// The timer picks its lines by this flag, so without it the disabled line would never be
		// polled.
		desc_istate(desc) |= IRQS_SPURIOUS_OFF;
		desc->depth++;
		irq_line_disable(desc);
		mod_timer(&irq_misroute_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
	}
	desc->irqs_unhandled = 0;
}

int noirqdebug_setup(char *str)
{
	(void)str;
	noirqdebug = true;
	printk(KERN_INFO "IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

namespace {

int irqfixup_setup(char *str)
{
	(void)str;
	irqfixup = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

int irqpoll_setup(char *str)
{
	(void)str;
	irqfixup = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);

} // namespace
