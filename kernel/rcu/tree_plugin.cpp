// Preemptible readers: the read side, the quiescent states a CPU passes at context switches,
// ticks and softirqs, the queueing of tasks preempted inside a reader on their leaf, and
// their removal when they leave, at once or deferred to a moment that may take node locks.
#define pr_fmt(fmt) "rcu: " fmt

#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#include <ombri/bug.h>
#include <ombri/interrupt.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/list.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/softirq.h>
#include <trace/events/rcu.h>

#include <asm/thread_info.h>

void rcu_need_resched_current(void)
{
	set_ti_thread_flag(&current->thread_info, TIF_NEED_RESCHED);
	set_preempt_need_resched();
}

bool rcu_preempt_has_tasks(struct rcu_node *rnp) { return !list_empty(&rnp->blkd_tasks); }

int rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp) { return READ_ONCE(rnp->gp_tasks) != nullptr; }

void rcu_preempt_check_blocked_tasks(struct rcu_node *rnp)
{
	WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp));
	// Every task queued now began its reader before this grace period.
	if (rcu_preempt_has_tasks(rnp) && (rnp->qsmaskinit || rnp->wait_blocked_tasks))
		WRITE_ONCE(rnp->gp_tasks, rnp->blkd_tasks.next);
	WARN_ON_ONCE(rnp->qsmask);
}

void rcu_qs(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	if (READ_ONCE(rdp->cpu_no_qs.s)) {
		WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
		WRITE_ONCE(current->rcu_read_unlock_special.b.need_qs, false);
	}
}

#define RCU_GP_TASKS 0x8
#define RCU_EXP_TASKS 0x4
#define RCU_GP_BLKD 0x2
#define RCU_EXP_BLKD 0x1

// Queues the outgoing task t, preempted inside its reader, on the leaf (locked): where
// depends on which grace periods already wait on tasks there and which wait on this CPU.
static void rcu_preempt_ctxt_queue(struct rcu_node *rnp, struct rcu_cpu_data *rdp, struct task_struct *t)
{
	int blkd_state = (rnp->gp_tasks ? RCU_GP_TASKS : 0) + (rnp->exp_tasks ? RCU_EXP_TASKS : 0) +
			 ((rnp->qsmask & rdp->grpmask) ? RCU_GP_BLKD : 0) +
			 ((rnp->exp_qsmask & rdp->grpmask) ? RCU_EXP_BLKD : 0);
	switch (blkd_state) {
	case 0:
	case RCU_EXP_TASKS:
	case RCU_EXP_TASKS + RCU_GP_BLKD:
	case RCU_GP_TASKS:
	case RCU_GP_TASKS + RCU_EXP_TASKS:
		// Blocks nothing new: at the head, before every grace period's first blocker.
		list_add(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case RCU_EXP_BLKD:
	case RCU_GP_BLKD:
	case RCU_GP_BLKD + RCU_EXP_BLKD:
	case RCU_GP_TASKS + RCU_EXP_BLKD:
	case RCU_GP_TASKS + RCU_GP_BLKD + RCU_EXP_BLKD:
	case RCU_GP_TASKS + RCU_EXP_TASKS + RCU_GP_BLKD + RCU_EXP_BLKD:
		// The first blocker of a grace period, or of both: at the tail.
		list_add_tail(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case RCU_EXP_TASKS + RCU_EXP_BLKD:
	case RCU_EXP_TASKS + RCU_GP_BLKD + RCU_EXP_BLKD:
	case RCU_GP_TASKS + RCU_EXP_TASKS + RCU_EXP_BLKD:
		// A later blocker of the expedited grace period.
		list_add(&t->rcu_node_entry, rnp->exp_tasks);
		break;
	case RCU_GP_TASKS + RCU_GP_BLKD:
	case RCU_GP_TASKS + RCU_EXP_TASKS + RCU_GP_BLKD:
		// A later blocker of the normal grace period only.
		list_add(&t->rcu_node_entry, rnp->gp_tasks);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	if (!rnp->gp_tasks && (blkd_state & RCU_GP_BLKD)) {
		WRITE_ONCE(rnp->gp_tasks, &t->rcu_node_entry);
		WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq);
	}
	if (!rnp->exp_tasks && (blkd_state & RCU_EXP_BLKD))
		rnp->exp_tasks = &t->rcu_node_entry;
	WARN_ON_ONCE(!(blkd_state & RCU_GP_BLKD) != !(rnp->qsmask & rdp->grpmask));
	WARN_ON_ONCE(!(blkd_state & RCU_EXP_BLKD) != !(rnp->exp_qsmask & rdp->grpmask));
	raw_spin_unlock(&rnp->lock);
	if (blkd_state & RCU_EXP_BLKD && rdp->exp_deferred_qs)
		rcu_report_exp_cpu(rdp);
}

void rcu_note_context_switch(bool preempt)
{
	struct task_struct *t = current;
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	trace_rcu_utilization("Start context switch");
	WARN_ON_ONCE(!preempt && t->rcu_read_lock_nesting > 0);
	if (t->rcu_read_lock_nesting > 0 && !t->rcu_read_unlock_special.b.blocked && likely(rdp->mynode)) {
		struct rcu_node *rnp = rdp->mynode;
		raw_spin_lock(&rnp->lock);
		t->rcu_read_unlock_special.b.blocked = true;
		t->rcu_blocked_node = rnp;
		rcu_preempt_ctxt_queue(rnp, rdp, t);
	} else {
		rcu_preempt_deferred_qs(t);
	}
	rcu_qs();
	if (rdp->exp_deferred_qs)
		rcu_report_exp_cpu(rdp);
	trace_rcu_utilization("End context switch");
}

void rcu_softirq_qs(void)
{
	rcu_qs();
	rcu_preempt_deferred_qs(current);
}

bool rcu_preempt_need_deferred_qs(struct task_struct *t)
{
	return (__this_cpu_read(rcu_data.exp_deferred_qs) || READ_ONCE(t->rcu_read_unlock_special.s)) &&
	       t->rcu_read_lock_nesting <= 0;
}

void rcu_report_deferred_qs_irqrestore(struct task_struct *t, unsigned long flags)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	union rcu_special special = t->rcu_read_unlock_special;
	if (special.s == 0 && !rdp->exp_deferred_qs) {
		local_irq_restore(flags);
		return;
	}
	t->rcu_read_unlock_special.b.deferred_qs = false;
	if (special.b.need_qs) {
		rcu_qs();
		t->rcu_read_unlock_special.b.need_qs = false;
		if (!t->rcu_read_unlock_special.s && !rdp->exp_deferred_qs) {
			local_irq_restore(flags);
			return;
		}
	}
	if (rdp->exp_deferred_qs) {
		rcu_report_exp_cpu(rdp);
		if (!t->rcu_read_unlock_special.s) {
			local_irq_restore(flags);
			return;
		}
	}
	if (special.b.blocked) {
		t->rcu_read_unlock_special.b.blocked = false;
		struct rcu_node *rnp = t->rcu_blocked_node;
		raw_spin_lock(&rnp->lock);
		WARN_ON_ONCE(rnp != t->rcu_blocked_node);
		WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
		bool empty_norm = !rcu_preempt_blocked_readers_cgp(rnp);
		bool empty_exp = !rnp->exp_tasks && !rnp->exp_qsmask;
		smp_mb(); // the reader's accesses come before its removal is seen
		struct list_head *np = t->rcu_node_entry.next == &rnp->blkd_tasks ? nullptr : t->rcu_node_entry.next;
		list_del_init(&t->rcu_node_entry);
		t->rcu_blocked_node = nullptr;
		if (&t->rcu_node_entry == rnp->gp_tasks)
			WRITE_ONCE(rnp->gp_tasks, np);
		if (&t->rcu_node_entry == rnp->exp_tasks)
			rnp->exp_tasks = np;
		bool empty_exp_now = !rnp->exp_tasks && !rnp->exp_qsmask;
		// The last blocker of the normal grace period here: the leaf reports upwards.
		if (!empty_norm && !rcu_preempt_blocked_readers_cgp(rnp))
			rcu_report_unblock_qs_node(rnp, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
		if (!empty_exp && empty_exp_now)
			rcu_report_exp_node(rnp, true);
		return;
	}
	local_irq_restore(flags);
}

void rcu_preempt_deferred_qs(struct task_struct *t)
{
	bool couldrecurse = t->rcu_read_lock_nesting >= 0;
	if (!rcu_preempt_need_deferred_qs(t))
		return;
	if (couldrecurse)
		t->rcu_read_lock_nesting -= RCU_NEST_BIAS;
	unsigned long flags;
	local_irq_save(flags);
	rcu_report_deferred_qs_irqrestore(t, flags);
	if (couldrecurse)
		t->rcu_read_lock_nesting += RCU_NEST_BIAS;
}

// The deferred report's probe: its interrupt only has to happen.
static void rcu_preempt_deferred_qs_handler(struct irq_work *iwp)
{
	struct rcu_cpu_data *rdp = container_of(iwp, struct rcu_cpu_data, defer_qs_iw);
	rdp->defer_qs_iw_pending = false;
}

void rcu_read_unlock_slowpath(struct task_struct *t)
{
	if (in_nmi())
		return;
	unsigned long flags;
	local_irq_save(flags);
	bool irqs_were_disabled = irqs_disabled_flags(flags);
	if (preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK) || irqs_were_disabled) {
		// Node locks cannot be taken here: the report waits for a switch, tick or softirq.
		struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
		struct rcu_node *rnp = rdp->mynode;
		t->rcu_read_unlock_special.b.exp_hint = false;
		bool exp = (t->rcu_blocked_node && t->rcu_blocked_node->exp_tasks) || (rdp->grpmask & READ_ONCE(rnp->exp_qsmask));
		if (irqs_were_disabled && use_softirq && (in_interrupt() || (exp && !t->rcu_read_unlock_special.b.deferred_qs))) {
			raise_softirq_irqoff(RCU_SOFTIRQ);
		} else {
			rcu_need_resched_current();
			if (irqs_were_disabled && exp && !rdp->defer_qs_iw_pending) {
				init_irq_work(&rdp->defer_qs_iw, rcu_preempt_deferred_qs_handler);
				rdp->defer_qs_iw_pending = true;
				irq_work_queue_on(&rdp->defer_qs_iw, rdp->cpu);
			}
		}
		t->rcu_read_unlock_special.b.deferred_qs = true;
		local_irq_restore(flags);
		return;
	}
	WRITE_ONCE(t->rcu_read_unlock_special.b.exp_hint, false);
	rcu_report_deferred_qs_irqrestore(t, flags);
}

void exit_rcu(void)
{
	struct task_struct *t = current;
	if (unlikely(t->rcu_blocked_node)) {
		t->rcu_read_lock_nesting = 1;
		barrier();
		WRITE_ONCE(t->rcu_read_unlock_special.b.blocked, true);
	} else if (unlikely(t->rcu_read_lock_nesting)) {
		t->rcu_read_lock_nesting = 1;
	} else {
		return;
	}
	__rcu_read_unlock();
	rcu_preempt_deferred_qs(current);
}

void rcu_invoke_core(void)
{
	if (!cpu_online(smp_processor_id()))
		return;
	if (use_softirq)
		raise_softirq(RCU_SOFTIRQ);
	else
		rcu_wake_core_thread();
}

// Whether the core has work on this CPU now.
static bool rcu_pending(struct rcu_cpu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	if (rcu_nocb_need_deferred_wakeup(rdp))
		return true;
	if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm)
		return true;
	if (rcu_segcblist_ready_cbs(&rdp->cblist))
		return true;
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_is_offloaded(&rdp->cblist) && !rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
		return true;
	if (rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || unlikely(READ_ONCE(rdp->gpwrap)))
		return true;
	return false;
}

void rcu_clock_tick(int user)
{
	struct rcu_cpu_data *rdp = raw_cpu_ptr(&rcu_data);
	struct task_struct *t = current;
	// Before RCU's boot set-up there is no tree to report to.
	if (unlikely(!rdp->mynode))
		return;
	trace_rcu_utilization("Start scheduler-tick");
	rdp->ticks_this_gp++;
	// From idle: the outermost interrupt of a CPU RCU was not watching.
	bool from_idle = rdp->dynticks_nmi_nesting == 1 && rdp->dynticks_nesting == 0;
	if (smp_load_acquire(&rdp->rcu_urgent_qs)) {
		if (!user && !from_idle)
			rcu_need_resched_current();
		WRITE_ONCE(rdp->rcu_urgent_qs, false);
	}
	if (user || from_idle)
		WRITE_ONCE(t->rcu_tasks_holdout, 0);
	if (t->rcu_read_lock_nesting > 0 || (preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK))) {
		if (rcu_preempt_need_deferred_qs(t))
			rcu_need_resched_current();
	} else if (rcu_preempt_need_deferred_qs(t)) {
		rcu_preempt_deferred_qs(t);
	} else if (!t->rcu_read_lock_nesting) {
		rcu_qs();
	}
	// A reader that keeps a long grace period waiting reports as it leaves.
	if (t->rcu_read_lock_nesting > 0 && rdp->core_needs_qs && rdp->cpu_no_qs.b.norm &&
	    !t->rcu_read_unlock_special.b.need_qs && time_after(jiffies, rcu_state.gp_start + HZ))
		t->rcu_read_unlock_special.b.need_qs = true;
	check_cpu_stall(rdp);
	if (rcu_pending(rdp))
		rcu_invoke_core();
	trace_rcu_utilization("End scheduler-tick");
}
