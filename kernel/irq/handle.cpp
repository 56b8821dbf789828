// Running a line's action chain, waking interrupt threads, the thread body with its
// oneshot completion, and forced threading.
#define TRACE_EVENT_CREATE
#include <trace/events/irq.h>
#include "internals.h"

#include <ombri/bottom_half.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kthread.h>
#include <ombri/sched_param.h>
#include <ombri/random.h>
#include <ombri/slab.h>
#include <ombri/task_work.h>

// Runs the handlers registered on an interrupt line and passes deferred work to a kernel thread
// per action. irq_handle_event calls the chain with the descriptor lock dropped; a handler that
// returns IRQ_WAKE_THREAD gets its thread marked and woken by irq_thread_kick. irq_thread_main
// then calls the thread function, and irq_oneshot_finish unmasks a oneshot line when no bit is
// left in threads_oneshot. IRQT_RUN carries the request, while threads_active counts runs not yet
// finished. A thread is made by irq_thread_create, started by irq_thread_start_wait and ended by
// irq_thread_stop.
bool force_irqthreads;

namespace {

int threadirqs_option(char *arg)
{
	(void)arg;
	force_irqthreads = true;
	return 0;
}
early_param("threadirqs", threadirqs_option);

void irq_warn_missing_thread(unsigned int irq, struct irqaction *action)
{
	// The bit limits the warning to one per action, so a misbehaving handler cannot flood the log.
	if (test_and_set_bit(IRQT_WARNED, &action->thread_flags))
		return;
	printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq,
	       action->name);
}

} // namespace

irqreturn_t no_action(int irq, void *dev_id)
{
	(void)irq;
	(void)dev_id;
	return IRQ_NONE;
}

irqreturn_t irq_primary_wake_handler(int irq, void *dev_id)
{
	(void)irq;
	(void)dev_id;
	return IRQ_WAKE_THREAD;
}

irqreturn_t irq_nested_primary_trap(int irq, void *dev_id)
{
	(void)dev_id;
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

irqreturn_t irq_secondary_trap(int irq, void *dev_id)
{
	(void)dev_id;
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

// Needs a non-null action->thread. Each change of IRQT_RUN from clear to set adds one to
// threads_active, which irq_threads_done later takes back.
void irq_thread_kick(struct irq_desc *desc, struct irqaction *action)
{
	// Leaves before anything is marked, so no run is counted that a dying thread would never
	// finish.
	if (action->thread->flags & PF_EXITING)
		return;
	// One run of the thread serves every interrupt that came before it ran.
	if (test_and_set_bit(IRQT_RUN, &action->thread_flags))
		return;
	// Written only while the hard handlers run (INPROGRESS set); the thread writes it only
	// under the lock after waiting for INPROGRESS to clear.
	desc->threads_oneshot |= action->thread_mask;
	// Counted before the wakeup, so the thread cannot drop the count before it was raised.
	atomic_inc(&desc->threads_active);
	wake_up_process(action->thread);
}

irqreturn_t irq_run_action_chain(struct irq_desc *desc, unsigned int *flags)
{
	irqreturn_t retval = IRQ_NONE;
	unsigned int irq = irq_desc_get_irq(desc);
	*flags = 0;
	for (struct irqaction *action = desc->action; action; action = action->next) {
		trace_irq_handler_entry((int)irq, action);
		irqreturn_t res = action->handler((int)irq, action->dev_id);
		trace_irq_handler_exit((int)irq, action, res);

		// The remaining handlers and the caller rely on interrupts staying off, so they are turned
		// off again after the warning.
		if (!irqs_disabled()) {
			WARN_ONCE(1, "irq %u handler %pS enabled interrupts\n", irq, (void *)action->handler);
			local_irq_disable();
		}
		switch (res) {
		case IRQ_WAKE_THREAD:
			if (unlikely(!action->thread_fn)) {
				irq_warn_missing_thread(irq, action);
				// Nobody will finish the work: it was not handled.
				res = IRQ_NONE;
				break;
			}
			irq_thread_kick(desc, action);
			// A woken thread counts as handled, so the flags of this action are collected too;
			// actions that returned IRQ_NONE add none.
			[[fallthrough]];
		case IRQ_HANDLED:
			*flags |= action->flags;
			break;
		default:
			break;
		}
		// Combining with or keeps one device's claim when others sharing the line return IRQ_NONE.
		retval = (irqreturn_t)(retval | res);
	}
	return retval;
}

irqreturn_t irq_handle_event_percpu(struct irq_desc *desc)
{
	unsigned int flags;
	irqreturn_t retval = irq_run_action_chain(desc, &flags);
	add_interrupt_randomness((int)irq_desc_get_irq(desc));
	if (!noirqdebug)
		note_interrupt(desc, retval);
	return retval;
}

// Called with the descriptor lock held and returns with it held. The lock is dropped around the
// handlers, and IRQD_IRQ_INPROGRESS tells others that they are still running.
irqreturn_t irq_handle_event(struct irq_desc *desc)
{
	// Cleared before the handlers run, so a pending mark set during the run survives it.
	desc_istate(desc) &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	irqreturn_t ret = irq_handle_event_percpu(desc);
	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	return ret;
}

// Wakes the thread of the first action whose dev_id matches; with no match or no thread nothing
// happens.
void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_desc_is_percpu_devid(desc)))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->dev_id == dev_id) {
			if (action->thread)
				irq_thread_kick(desc, action);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

// Turns a hard handler into a thread function. Zero is returned both when the action was converted
// and when it was left as it is.
int irq_force_thread_setup(struct irqaction *action)
{
	if (!force_irqthreads)
		return 0;
	if (action->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT))
		return 0;
	if (action->handler == irq_primary_wake_handler)
		return 0;

	// The replacement primary handler does not quiet the device, so the line has to stay masked
	// until the thread is done; a level interrupt would otherwise fire again at once.
	action->flags |= IRQF_ONESHOT;
	// The hard handler is about to take the thread_fn slot, so an existing thread function moves
	// to a secondary action with a thread of its own.
	if (action->handler && action->thread_fn) {
		struct irqaction *secondary = static_cast<struct irqaction *>(kzalloc(sizeof(*secondary), GFP_KERNEL));
		if (!secondary)
			return -ENOMEM;
		secondary->handler = irq_secondary_trap;
		secondary->thread_fn = action->thread_fn;
		secondary->dev_id = action->dev_id;
		secondary->irq = action->irq;
		secondary->name = action->name;
		action->secondary = secondary;
	}
	set_bit(IRQT_FORCED, &action->thread_flags);
	// Must come before handler is overwritten, or the original handler would be lost.
	action->thread_fn = action->handler;
	action->handler = irq_primary_wake_handler;
	return 0;
}

namespace {

void irq_threads_done(struct irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->threads_active))
		wake_up(&desc->wait_for_threads);
}

// The end of a thread's run on a oneshot line: the line is unmasked when the last of its
// oneshot threads is done.
void irq_oneshot_finish(struct irq_desc *desc, struct irqaction *action)
{
	// Secondary actions are left out, so their threads never clear oneshot bits or unmask the
	// line.
	if (!(desc_istate(desc) & IRQS_ONESHOT_LINE) || action->handler == irq_secondary_trap)
		return;
	for (;;) {
		// Taken before the spinlock because a slow bus may sleep. Its scope is the loop body, so
		// both the retry and the return release it after the spinlock.
		irq_bus_guard bus(desc);
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		// The hard side of a new interrupt still owns threads_oneshot.
		if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			cpu_relax();
			continue;
		}
		// A new interrupt woke the thread again: its bit stays until that run is done.
		if (!test_bit(IRQT_RUN, &action->thread_flags)) {
			// With threads holding bits 0x1 and 0x2, the first to finish leaves 0x2 and the line
			// stays masked; the second leaves 0 and it may be unmasked.
			desc->threads_oneshot &= ~action->thread_mask;
			if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
			    irqd_irq_masked(&desc->irq_data))
				irq_line_unmask_threaded(desc);
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return;
	}
}

irqreturn_t irq_thread_call(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
	if (ret == IRQ_HANDLED)
		atomic_inc(&desc->threads_handled);
	irq_oneshot_finish(desc, action);
	return ret;
}

// A forced-threaded primary handler still expects what a hard handler has: no bottom
// halves and no interrupts on this CPU.
irqreturn_t irq_thread_call_forced(struct irq_desc *desc, struct irqaction *action)
{
	local_bh_disable();
	local_irq_disable();
	irqreturn_t ret = irq_thread_call(desc, action);
	local_irq_enable();
	local_bh_enable();
	return ret;
}

// Returns 0 when there is a run to do and -1 when the thread should end.
int irq_thread_wait(struct irqaction *action)
{
	for (;;) {
		// Set before the checks, so a wakeup arriving between them and schedule() makes the thread
		// runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			// A kick that came before the stop still gets its run.
			bool run = test_and_clear_bit(IRQT_RUN, &action->thread_flags);
			__set_current_state(TASK_RUNNING);
			return run ? 0 : -1;
		}
		if (test_and_clear_bit(IRQT_RUN, &action->thread_flags)) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		schedule();
	}
}

void irq_thread_sync_affinity(struct irq_desc *desc, struct irqaction *action)
{
	if (!test_and_clear_bit(IRQT_AFFINITY, &action->thread_flags))
		return;
	// Copied to the stack under the lock because set_cpus_allowed_ptr may sleep and cannot be
	// called with it held.
	struct cpumask mask;
	raw_spin_lock_irq(&desc->lock);
	cpumask_copy(&mask, &desc->irq_common_data.effective_affinity);
	raw_spin_unlock_irq(&desc->lock);
	set_cpus_allowed_ptr(current, &mask);
}

void irq_wake_secondary(struct irq_desc *desc, struct irqaction *action)
{
	struct irqaction *secondary = action->secondary;
	if (WARN_ON_ONCE(!secondary))
		return;
	raw_spin_lock_irq(&desc->lock);
	irq_thread_kick(desc, secondary);
	raw_spin_unlock_irq(&desc->lock);
}

// Runs only if the thread exits without leaving irq_thread_main normally, since that path cancels
// it. A request still pending is taken off threads_active so that waiters are not stuck.
void irq_thread_exit_hook(struct callback_head *unused)
{
	(void)unused;
	struct irqaction *action = static_cast<struct irqaction *>(kthread_data(current));
	if (WARN_ON_ONCE(!(current->flags & PF_EXITING)))
		return;
	pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", current->comm, current->pid,
	       action->irq);
	struct irq_desc *desc = irq_to_desc(action->irq);
	if (!desc)
		return;
	if (test_and_clear_bit(IRQT_RUN, &action->thread_flags))
		irq_threads_done(desc);
	// A dead thread must not leave its oneshot line masked.
	irq_oneshot_finish(desc, action);
}

int irq_thread_main(void *data)
{
	struct irqaction *action = static_cast<struct irqaction *>(data);
	struct irq_desc *desc = irq_to_desc(action->irq);
	set_bit(IRQT_READY, &action->thread_flags);
	wake_up(&desc->wait_for_threads);

	// Chosen once, before the loop; forced actions run with the surroundings of a hard handler.
	irqreturn_t (*call)(struct irq_desc *, struct irqaction *) =
		force_irqthreads && test_bit(IRQT_FORCED, &action->thread_flags) ? irq_thread_call_forced
										   : irq_thread_call;
	struct callback_head on_exit_work;
	init_task_work(&on_exit_work, irq_thread_exit_hook);
	task_work_add(current, &on_exit_work, TWA_NONE);
	irq_thread_sync_affinity(desc, action);

	while (!irq_thread_wait(action)) {
		irq_thread_sync_affinity(desc, action);
		irqreturn_t ret = call(desc, action);
		// A converted hard handler asks this way for its original thread function, which now
		// belongs to the secondary action.
		if (ret == IRQ_WAKE_THREAD)
			irq_wake_secondary(desc, action);
		// Comes after the secondary is woken, so threads_active cannot touch zero between the two
		// halves.
		irq_threads_done(desc);
	}
	// on_exit_work lives on this stack, so it must be removed before the function returns.
	task_work_cancel(current, irq_thread_exit_hook);
	return 0;
}

} // namespace

// The new thread does not run until it is woken, which irq_thread_start_wait does.
int irq_thread_create(struct irqaction *action, unsigned int irq, bool secondary)
{
	struct task_struct *t = secondary ? kthread_create(irq_thread_main, action, "irq/%d-s-%s", irq, action->name)
					  : kthread_create(irq_thread_main, action, "irq/%d-%s", irq, action->name);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	// A secondary thread runs one priority step below the primary ones.
	struct sched_param param = { .sched_priority = secondary ? MAX_RT_PRIO / 2 - 1 : MAX_RT_PRIO / 2 };
	sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
	// The extra reference keeps the task structure valid for irq_thread_kick even if the thread
	// has exited.
	action->thread = get_task_struct(t);
	// Makes the thread adopt the line's affinity when it first runs.
	set_bit(IRQT_AFFINITY, &action->thread_flags);
	return 0;
}

void irq_thread_start_wait(struct irq_desc *desc, struct irqaction *action)
{
	if (!action || !action->thread)
		return;
	wake_up_process(action->thread);
	wait_event(desc->wait_for_threads, test_bit(IRQT_READY, &action->thread_flags));
}

// Clears the pointer before stopping; kthread_stop returns once the thread has ended, including a
// last pending run, and the reference from irq_thread_create is then dropped.
void irq_thread_stop(struct irqaction *action)
{
	struct task_struct *t = action->thread;
	if (!t)
		return;
	action->thread = nullptr;
	kthread_stop(t);
	put_task_struct(t);
}
