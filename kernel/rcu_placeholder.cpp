// PLACEHOLDER: grace periods and callbacks of <ombri/rcupdate.h> in their
// smallest several-CPU form, until RCU lands (that work deletes this file). A CPU that
// schedules holds no reader that began before, since readers keep preemption off; an idle
// CPU is made to schedule by a reschedule request.
#include <ombri/rcupdate.h>
#include <ombri/cpumask.h>
#include <ombri/percpu.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

#include "sched/sched.h"
#include "workqueue_internal.h"

namespace {

DEFINE_PER_CPU(unsigned long, rcu_qs_count);

raw_spinlock_t rcu_cb_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_cb_lock);
struct rcu_head *rcu_cb_list;
struct rcu_head **rcu_cb_tail = &rcu_cb_list;

void rcu_cb_work_fn(struct work_struct *work);
DECLARE_WORK(rcu_cb_work, rcu_cb_work_fn);

void rcu_cb_work_fn(struct work_struct *)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rcu_cb_lock, flags);
	struct rcu_head *list = rcu_cb_list;
	rcu_cb_list = nullptr;
	rcu_cb_tail = &rcu_cb_list;
	raw_spin_unlock_irqrestore(&rcu_cb_lock, flags);
	if (!list)
		return;
	synchronize_rcu();
	while (list) {
		struct rcu_head *next = list->next;
		list->func(list);
		list = next;
	}
}

// A waiter lets its own CPU run others while it polls another CPU.
void gp_wait_relax(void)
{
	if (!cond_resched())
		cpu_relax();
}

} // namespace

void __rcu_read_lock(void) { preempt_disable(); }
void __rcu_read_unlock(void) { preempt_enable(); }

void rcu_note_context_switch(void)
{
	__atomic_add_fetch(raw_cpu_ptr(&rcu_qs_count), 1UL, __ATOMIC_RELEASE);
}

void synchronize_rcu(void)
{
	smp_mb();
	if (!scheduler_started || num_online_cpus() <= 1)
		return;
	unsigned long snap[NR_CPUS];
	struct cpumask wait;
	cpumask_clear(&wait);
	unsigned int self = raw_smp_processor_id();
	int cpu;
	for_each_online_cpu(cpu) {
		if ((unsigned int)cpu == self)
			continue;
		snap[cpu] = __atomic_load_n(per_cpu_ptr(&rcu_qs_count, cpu), __ATOMIC_ACQUIRE);
		cpumask_set_cpu((unsigned int)cpu, &wait);
		// An idle CPU schedules only when asked to.
		resched_cpu_queue(cpu);
	}
	for_each_cpu(cpu, &wait) {
		for (unsigned long spins = 1; cpu_online((unsigned int)cpu) &&
		     __atomic_load_n(per_cpu_ptr(&rcu_qs_count, cpu), __ATOMIC_ACQUIRE) == snap[cpu];
		     spins++) {
			// A request the CPU had already taken before it went idle again is repeated.
			if (!(spins % 4096)) {
				resched_cpu_queue(cpu);
				smp_send_reschedule(cpu);
			}
			gp_wait_relax();
		}
	}
	smp_mb();
}

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	head->func = func;
	head->next = nullptr;
	// Before the scheduler runs, and outside any read section with no other CPU running,
	// the grace period is over now.
	if (!scheduler_started || (preemptible() && num_online_cpus() <= 1)) {
		smp_mb();
		func(head);
		return;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&rcu_cb_lock, flags);
	*rcu_cb_tail = head;
	rcu_cb_tail = &head->next;
	raw_spin_unlock_irqrestore(&rcu_cb_lock, flags);
	queue_work(system_unbound_wq, &rcu_cb_work);
}

void rcu_barrier(void)
{
	// Before the workers start nothing runs the work item: the caller runs what is queued,
	// after the grace period the item would have waited for.
	if (!wq_online) {
		rcu_cb_work_fn(&rcu_cb_work);
		return;
	}
	// The work item may already be running with callbacks taken; flushing twice covers
	// the ones queued behind it.
	flush_work(&rcu_cb_work);
	queue_work(system_unbound_wq, &rcu_cb_work);
	flush_work(&rcu_cb_work);
}
