// Idle tracking: the per-CPU dynticks counter and its two nesting counts tell RCU, without
// waking anybody, whether a CPU is idle (an extended quiescent state) or running, also
// inside interrupts and NMIs taken from idle; and the idle-time handling of callbacks that
// lets a CPU with a few of them stop its tick.
#define pr_fmt(fmt) "rcu: " fmt

#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#include <ombri/bug.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/ktime.h>
#include <ombri/moduleparam.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/tick_sched.h>
#include <ombri/timer.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

int rcu_idle_gp_delay = 4;
int rcu_idle_lazy_gp_delay = 6 * HZ;
module_param(rcu_idle_gp_delay, int, 0644);
module_param(rcu_idle_lazy_gp_delay, int, 0644);

// Into idle: the fully ordered add orders the CPU's earlier readers before the change a
// remote scan reads.
static void rcu_dynticks_eqs_enter(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	int seq = atomic_add_return(RCU_DYNTICK_CTRL_CTR, &rdp->dynticks);
	WARN_ON_ONCE(seq & RCU_DYNTICK_CTRL_CTR);
}

static void rcu_dynticks_eqs_exit(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	int seq = atomic_add_return(RCU_DYNTICK_CTRL_CTR, &rdp->dynticks);
	WARN_ON_ONCE(!(seq & RCU_DYNTICK_CTRL_CTR));
	if (seq & RCU_DYNTICK_CTRL_MASK) {
		(void)atomic_fetch_and(~RCU_DYNTICK_CTRL_MASK, &rdp->dynticks);
	}
}

bool rcu_dynticks_curr_cpu_in_eqs(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	return !(atomic_read(&rdp->dynticks) & RCU_DYNTICK_CTRL_CTR);
}

int rcu_dynticks_snap(struct rcu_cpu_data *rdp)
{
	int snap = atomic_add_return(0, &rdp->dynticks);
	return snap & ~RCU_DYNTICK_CTRL_MASK;
}

bool rcu_dynticks_in_eqs(int snap) { return !(snap & RCU_DYNTICK_CTRL_CTR); }

bool rcu_dynticks_in_eqs_since(struct rcu_cpu_data *rdp, int snap) { return snap != rcu_dynticks_snap(rdp); }

bool rcu_is_watching(void)
{
	preempt_disable();
	bool ret = !rcu_dynticks_curr_cpu_in_eqs();
	preempt_enable();
	return ret;
}

void rcu_idle_enter(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	WARN_ON_ONCE(!irqs_disabled());
	if (WARN_ON_ONCE(rdp->dynticks_nmi_nesting != RCU_NMI_NESTING_NONIDLE))
		return;
	WRITE_ONCE(rdp->dynticks_nmi_nesting, 0);
	WARN_ON_ONCE(rdp->dynticks_nesting <= 0);
	if (rdp->dynticks_nesting != 1) {
		rdp->dynticks_nesting--;
		return;
	}
	rcu_idle_prepare_callbacks();
	rcu_preempt_deferred_qs(current);
	WRITE_ONCE(rdp->dynticks_nesting, 0);
	rcu_dynticks_eqs_enter();
}

void rcu_idle_exit(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	long oldval = rdp->dynticks_nesting;
	WARN_ON_ONCE(oldval < 0);
	if (oldval) {
		rdp->dynticks_nesting++;
		local_irq_restore(flags);
		return;
	}
	rcu_dynticks_eqs_exit();
	rcu_idle_cleanup();
	WRITE_ONCE(rdp->dynticks_nesting, 1);
	WARN_ON_ONCE(rdp->dynticks_nmi_nesting);
	WRITE_ONCE(rdp->dynticks_nmi_nesting, RCU_NMI_NESTING_NONIDLE);
	local_irq_restore(flags);
}

// Interrupt and NMI entry: from idle the counter moves (the CPU is watched again) and the
// nesting starts at 1; nested entries add 2.
static void rcu_nmi_enter_common(bool irq)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	WARN_ON_ONCE(rdp->dynticks_nmi_nesting < 0);
	long incby = 2;
	if (rcu_dynticks_curr_cpu_in_eqs()) {
		rcu_dynticks_eqs_exit();
		if (irq)
			rcu_idle_cleanup();
		incby = 1;
	}
	WRITE_ONCE(rdp->dynticks_nmi_nesting, rdp->dynticks_nmi_nesting + incby);
	barrier();
}

static void rcu_nmi_exit_common(bool irq)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	WARN_ON_ONCE(rdp->dynticks_nmi_nesting <= 0);
	WARN_ON_ONCE(rcu_dynticks_curr_cpu_in_eqs());
	if (rdp->dynticks_nmi_nesting != 1) {
		WRITE_ONCE(rdp->dynticks_nmi_nesting, rdp->dynticks_nmi_nesting - 2);
		return;
	}
	// The outermost interrupt taken from idle leaves: idle again.
	WRITE_ONCE(rdp->dynticks_nmi_nesting, 0);
	if (irq)
		rcu_idle_prepare_callbacks();
	rcu_dynticks_eqs_enter();
}

void rcu_nmi_enter(void) { rcu_nmi_enter_common(false); }
void rcu_nmi_exit(void) { rcu_nmi_exit_common(false); }

void rcu_irq_enter(void)
{
	WARN_ON_ONCE(!irqs_disabled());
	rcu_nmi_enter_common(true);
}

void rcu_irq_exit(void)
{
	WARN_ON_ONCE(!irqs_disabled());
	rcu_nmi_exit_common(true);
}

void rcu_irq_enter_irqson(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_irq_enter();
	local_irq_restore(flags);
}

void rcu_irq_exit_irqson(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_irq_exit();
	local_irq_restore(flags);
}

// Callbacks and tickless idle.

bool rcu_idle_try_advance(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	if (jiffies == rdp->last_advance_all || unlikely(!rdp->mynode))
		return false;
	rdp->last_advance_all = jiffies;
	struct rcu_node *rnp = rdp->mynode;
	// A grace period ended since the CPU looked, and callbacks wait for one.
	if ((rcu_seq_completed_gp(rdp->gp_seq, rcu_seq_current(&rnp->gp_seq)) || unlikely(READ_ONCE(rdp->gpwrap))) &&
	    rcu_segcblist_pend_cbs(&rdp->cblist))
		rcu_note_gp_changes(rdp);
	return rcu_segcblist_ready_cbs(&rdp->cblist);
}

int rcu_needs_cpu(u64 basemono, u64 *nextevt)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	if (rcu_segcblist_empty(&rdp->cblist) || rcu_segcblist_is_offloaded(&rdp->cblist)) {
		*nextevt = (u64)KTIME_MAX;
		return 0;
	}
	if (rcu_idle_try_advance()) {
		rcu_invoke_core();
		return 1;
	}
	rdp->last_accelerate = jiffies;
	rdp->all_lazy = rcu_segcblist_n_cbs(&rdp->cblist) == rcu_segcblist_n_lazy_cbs(&rdp->cblist);
	unsigned long dj;
	if (rdp->all_lazy) {
		dj = round_jiffies((unsigned long)rcu_idle_lazy_gp_delay + jiffies) - jiffies;
	} else {
		// The next multiple of the delay at least one delay away.
		// A delay written as 0 would divide by zero: one jiffy is the least there is.
		unsigned long d = rcu_idle_gp_delay > 0 ? (unsigned long)rcu_idle_gp_delay : 1;
		dj = (d + jiffies + d - 1) / d * d - jiffies;
	}
	*nextevt = basemono + dj * TICK_NSEC;
	return 0;
}

void rcu_idle_prepare_callbacks(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	if (rcu_segcblist_is_offloaded(&rdp->cblist) || unlikely(!rdp->mynode))
		return;
	int tne = READ_ONCE(tick_nohz_enabled);
	if (tne != rdp->tick_nohz_enabled_snap) {
		if (!rcu_segcblist_empty(&rdp->cblist))
			rcu_invoke_core();
		rdp->tick_nohz_enabled_snap = tne;
		return;
	}
	if (!tne)
		return;
	if (rdp->all_lazy && rcu_segcblist_n_cbs(&rdp->cblist) != rcu_segcblist_n_lazy_cbs(&rdp->cblist)) {
		rdp->all_lazy = false;
		rcu_invoke_core();
		return;
	}
	if (rdp->last_accelerate == jiffies)
		return;
	rdp->last_accelerate = jiffies;
	if (rcu_segcblist_pend_cbs(&rdp->cblist)) {
		struct rcu_node *rnp = rdp->mynode;
		raw_spin_lock(&rnp->lock);
		bool needwake = rcu_cblist_accelerate(rnp, rdp);
		raw_spin_unlock(&rnp->lock);
		if (needwake)
			rcu_wake_gp_kthread();
	}
}

void rcu_idle_cleanup(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	if (rcu_segcblist_is_offloaded(&rdp->cblist))
		return;
	if (rcu_idle_try_advance())
		rcu_invoke_core();
}
