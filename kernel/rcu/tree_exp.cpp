// Expedited grace periods: a second kind of grace period over the same node tree, ended by
// interrupting every busy CPU once instead of waiting for ticks and scans. Requests funnel up
// the tree so that callers covered by a running grace period sleep on their own node; one
// worker selects the CPUs to interrupt (a work item per leaf, in parallel), waits for their
// reports and wakes the callers.
//
// Lock order: exp_mutex, then exp_wake_mutex (neither held with node locks across sleeps);
// exp_lock one node at a time, bottom-up; a node's lock before its parent's while reporting,
// the child's released first.
#define pr_fmt(fmt) "rcu: " fmt

#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/jiffies.h>
#include <ombri/mutex.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/rcupdate_wait.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/swait.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

unsigned long rcu_exp_batches_completed(void)
{
	return READ_ONCE(rcu_state.expedited_sequence);
}

static unsigned long rcu_exp_gp_seq_snap(void)
{
	smp_mb(); // what the caller did before comes before the snapshot
	return rcu_seq_snap(&rcu_state.expedited_sequence);
}

static bool rcu_exp_gp_seq_done(unsigned long s)
{
	return rcu_seq_done(&rcu_state.expedited_sequence, s);
}

// The grace period of s has ended; what the caller does next comes after it.
static bool sync_exp_work_done(unsigned long s)
{
	if (rcu_exp_gp_seq_done(s)) {
		smp_mb(); // the readers the grace period waited for are over before we go on
		return true;
	}
	return false;
}

// Each grace period's sleepers have their own queue, so that the wake-up of one does not
// stir the sleepers of the next.
static struct wait_queue_head *rcu_exp_wq(struct rcu_node *rnp, unsigned long s)
{
	return &rnp->exp_wq[rcu_seq_ctr(s) & 0x3];
}

// Neither CPUs nor preempted readers hold the expedited grace period at rnp.
static bool sync_rcu_exp_done(struct rcu_node *rnp)
{
	return !rnp->exp_tasks && !READ_ONCE(rnp->exp_qsmask);
}

static bool sync_rcu_exp_done_unlocked(struct rcu_node *rnp)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	bool ret = sync_rcu_exp_done(rnp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	return ret;
}

// A CPU that came online since the last expedited grace period is owed from now on; a leaf
// that had none enters its ancestors' masks, up to the first that already had bits.
static void sync_exp_reset_tree_hotplug(void)
{
	int ncpus = smp_load_acquire(&rcu_state.ncpus);
	if (ncpus == rcu_state.ncpus_snap)
		return;
	rcu_state.ncpus_snap = ncpus;

	struct rcu_node *rnp;
	rcu_for_each_leaf_node(rnp) {
		unsigned long flags;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		if (rnp->exp_qsmaskinit == rnp->exp_qsmaskinitnext) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		unsigned long oldmask = rnp->exp_qsmaskinit;
		rnp->exp_qsmaskinit = rnp->exp_qsmaskinitnext;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		if (oldmask)
			continue;
		unsigned long mask = rnp->parent_bit;
		for (struct rcu_node *rnp_up = rnp->parent; rnp_up; rnp_up = rnp_up->parent) {
			raw_spin_lock_irqsave(&rnp_up->lock, flags);
			bool done = rnp_up->exp_qsmaskinit;
			rnp_up->exp_qsmaskinit |= mask;
			raw_spin_unlock_irqrestore(&rnp_up->lock, flags);
			if (done)
				break;
			mask = rnp_up->parent_bit;
		}
	}
}

static void sync_exp_reset_tree(void)
{
	sync_exp_reset_tree_hotplug();
	struct rcu_node *rnp;
	rcu_for_each_node_breadth_first(rnp) {
		unsigned long flags;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		WARN_ON_ONCE(rnp->exp_qsmask);
		WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmaskinit);
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

// rnp is done (or only has to pass its bit on): walk up, clearing each node's bit in its
// parent, until a node still waits; at the root, wake the worker. Entered with rnp locked.
static void __rcu_report_exp_rnp(struct rcu_node *rnp, bool wake, unsigned long flags)
{
	for (;;) {
		if (!sync_rcu_exp_done(rnp)) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		if (!rnp->parent) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			if (wake) {
				smp_mb(); // the reports are seen before the worker's wait ends
				swake_up_one(&rcu_state.expedited_wq);
			}
			return;
		}
		unsigned long mask = rnp->parent_bit;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		rnp = rnp->parent;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		WARN_ON_ONCE(!(rnp->exp_qsmask & mask));
		WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmask & ~mask);
	}
}

void rcu_report_exp_node(struct rcu_node *rnp, bool wake)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	__rcu_report_exp_rnp(rnp, wake, flags);
}

// Several CPUs of one leaf at once; bits already reported are ignored.
static void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (!(rnp->exp_qsmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmask & ~mask);
	__rcu_report_exp_rnp(rnp, wake, flags);
}

void rcu_report_exp_cpu(struct rcu_cpu_data *rdp)
{
	WRITE_ONCE(rdp->exp_deferred_qs, false);
	rcu_report_exp_cpu_mult(rdp->mynode, rdp->grpmask, true);
}

static void rcu_exp_need_resched(void)
{
	set_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED);
	set_preempt_need_resched();
}

// On a CPU the grace period interrupted: report at once what can be, leave the rest to the
// reader's outermost unlock or to the next context switch.
void rcu_exp_ipi_handler(void *)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	struct task_struct *t = current;
	int depth = READ_ONCE(t->rcu_read_lock_nesting);
	bool preemptible_here = !(preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK));

	WRITE_ONCE(rdp->exp_ipis, rdp->exp_ipis + 1);

	if (!depth) {
		if (preemptible_here || rcu_dynticks_curr_cpu_in_eqs()) {
			rcu_report_exp_cpu(rdp);
		} else {
			WRITE_ONCE(rdp->exp_deferred_qs, true);
			rcu_exp_need_resched();
		}
		return;
	}
	if (depth > 0) {
		unsigned long flags;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		if (rnp->exp_qsmask & rdp->grpmask) {
			WRITE_ONCE(rdp->exp_deferred_qs, true);
			WRITE_ONCE(t->rcu_read_unlock_special.b.exp_hint, true);
		}
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	// In the middle of an outermost unlock: its slow path may already have looked.
	WRITE_ONCE(rdp->exp_deferred_qs, true);
	if (preemptible_here || WARN_ON_ONCE(rcu_dynticks_curr_cpu_in_eqs()))
		rcu_preempt_deferred_qs(t);
	else
		rcu_exp_need_resched();
}

#define for_each_leaf_cpu_in(rnp, cpu, mask) \
	for ((cpu) = (rnp)->cpu_lo; (cpu) <= (rnp)->cpu_hi; (cpu)++) \
		if ((mask) & (1UL << ((cpu) - (rnp)->cpu_lo)))

// Which of the leaf's owing CPUs must be interrupted: not this one, not offline ones, not
// idle ones; then interrupt them, without waiting for the handlers.
static void sync_rcu_exp_select_node_cpus(struct work_struct *wp)
{
	struct rcu_node *rnp = container_of(wp, struct rcu_node, exp_work);
	unsigned long mask_ofl_test = 0;
	unsigned long flags;
	int cpu;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	for_each_leaf_cpu_in(rnp, cpu, rnp->exp_qsmask) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		unsigned long mask = rdp->grpmask;
		if ((int)raw_smp_processor_id() == cpu || !(rnp->qsmaskinitnext & mask)) {
			mask_ofl_test |= mask;
			continue;
		}
		int snap = rcu_dynticks_snap(rdp);
		if (rcu_dynticks_in_eqs(snap))
			mask_ofl_test |= mask;
		else
			rdp->exp_dynticks_snap = snap;
	}
	unsigned long mask_ofl_ipi = rnp->exp_qsmask & ~mask_ofl_test;
	// Every reader queued here now began before this grace period.
	if (rcu_preempt_has_tasks(rnp))
		rnp->exp_tasks = rnp->blkd_tasks.next;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	for_each_leaf_cpu_in(rnp, cpu, mask_ofl_ipi) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		unsigned long mask = rdp->grpmask;
		for (;;) {
			if (rcu_dynticks_in_eqs_since(rdp, rdp->exp_dynticks_snap)) {
				mask_ofl_test |= mask;
				mask_ofl_ipi &= ~mask;
				break;
			}
			if ((int)get_cpu() == cpu) {
				put_cpu();
				mask_ofl_test |= mask;
				mask_ofl_ipi &= ~mask;
				break;
			}
			int ret = smp_call_function_single(cpu, rcu_exp_ipi_handler, nullptr, 0);
			put_cpu();
			if (!ret) {
				mask_ofl_ipi &= ~mask;
				break;
			}
			// The CPU is on its way out: wait for it to leave the online set, then
			// report for it, unless it reported on its way.
			raw_spin_lock_irqsave(&rnp->lock, flags);
			if ((rnp->qsmaskinitnext & mask) && (rnp->exp_qsmask & mask)) {
				raw_spin_unlock_irqrestore(&rnp->lock, flags);
				schedule_timeout_uninterruptible(1);
				continue;
			}
			if (!(rnp->exp_qsmask & mask))
				mask_ofl_ipi &= ~mask;
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			break;
		}
	}
	mask_ofl_test |= mask_ofl_ipi;
	if (mask_ofl_test)
		rcu_report_exp_cpu_mult(rnp, mask_ofl_test, false);
}

static bool rcu_is_last_leaf_node(struct rcu_node *rnp)
{
	return rnp == &rcu_state.node[rcu_num_nodes - 1];
}

static void sync_rcu_exp_select_cpus(void)
{
	sync_exp_reset_tree();
	struct rcu_node *rnp;
	rcu_for_each_leaf_node(rnp) {
		rnp->exp_need_flush = false;
		if (!READ_ONCE(rnp->exp_qsmask))
			continue;
		INIT_WORK(&rnp->exp_work, sync_rcu_exp_select_node_cpus);
		// The last leaf is ours to do while the others run on their own CPUs.
		if (!READ_ONCE(rcu_par_gp_wq) || rcu_scheduler_active != RCU_SCHEDULER_RUNNING ||
		    rcu_is_last_leaf_node(rnp)) {
			sync_rcu_exp_select_node_cpus(&rnp->exp_work);
			continue;
		}
		unsigned long online = READ_ONCE(rnp->fully_online_mask);
		int cpu = online ? rnp->cpu_lo + (int)__ffs(online) : WORK_CPU_UNBOUND;
		queue_work_on(cpu, rcu_par_gp_wq, &rnp->exp_work);
		rnp->exp_need_flush = true;
	}
	rcu_for_each_leaf_node(rnp)
		if (rnp->exp_need_flush)
			flush_work(&rnp->exp_work);
}

static void panic_on_rcu_stall(void)
{
	if (READ_ONCE(sysctl_panic_on_rcu_stall))
		panic("RCU Stall\n");
}

// " P%d" for each reader from exp_tasks to the end of the leaf's list.
static int rcu_print_task_exp_stall(struct rcu_node *rnp)
{
	int ndetected = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	for (struct list_head *e = rnp->exp_tasks; e && e != &rnp->blkd_tasks; e = e->next) {
		pr_cont(" P%d", container_of(e, struct task_struct, rcu_node_entry)->pid);
		ndetected++;
	}
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	return ndetected;
}

static void rcu_exp_stall_report(unsigned long jiffies_start)
{
	struct rcu_node *rnp_root = rcu_get_root();
	struct rcu_node *rnp;
	int ndetected = 0;
	int cpu;

	pr_err("INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
	rcu_for_each_leaf_node(rnp) {
		ndetected += rcu_print_task_exp_stall(rnp);
		for (cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
			if (!cpu_possible((unsigned int)cpu))
				continue;
			struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
			if (!(READ_ONCE(rnp->exp_qsmask) & rdp->grpmask))
				continue;
			ndetected++;
			pr_cont(" %d-%c%c%c", cpu, cpu_online((unsigned int)cpu) ? '.' : 'O',
				(rdp->grpmask & rnp->exp_qsmaskinit) ? '.' : 'o',
				(rdp->grpmask & rnp->exp_qsmaskinitnext) ? '.' : 'N');
		}
	}
	pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start, rcu_state.expedited_sequence,
		READ_ONCE(rnp_root->exp_qsmask), rnp_root->exp_tasks ? 'T' : '.');
	if (ndetected) {
		pr_err("blocking rcu_node structures:");
		rcu_for_each_node_breadth_first(rnp) {
			if (rnp == rnp_root || sync_rcu_exp_done_unlocked(rnp))
				continue;
			pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->cpu_lo, rnp->cpu_hi,
				READ_ONCE(rnp->exp_qsmask), rnp->exp_tasks ? 'T' : '.');
		}
		pr_cont("\n");
	}
	rcu_for_each_leaf_node(rnp)
		for (cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++)
			if (cpu_possible((unsigned int)cpu) &&
			    (READ_ONCE(rnp->exp_qsmask) & per_cpu_ptr(&rcu_data, cpu)->grpmask))
				dump_cpu_task(cpu);
}

// Waits for the reports, complaining every stall period (the first after one timeout, then
// every three and a bit) without ever giving up.
static void synchronize_rcu_expedited_wait(void)
{
	struct rcu_node *rnp_root = rcu_get_root();
	unsigned long jiffies_stall = (unsigned long)rcu_jiffies_till_stall_check();
	unsigned long jiffies_start = jiffies;

	for (;;) {
		long t = swait_event_timeout_exclusive(rcu_state.expedited_wq, sync_rcu_exp_done_unlocked(rnp_root),
						       (long)jiffies_stall);
		if (t > 0 || sync_rcu_exp_done_unlocked(rnp_root))
			return;
		WARN_ON(t < 0);
		if (READ_ONCE(rcu_cpu_stall_suppress))
			continue;
		panic_on_rcu_stall();
		rcu_exp_stall_report(jiffies_start);
		jiffies_stall = 3 * (unsigned long)rcu_jiffies_till_stall_check() + 3;
	}
}

// The end: mark it, then wake the sleepers of every node, raising each node's request
// record to s first so that a late arrival does not ask for it again.
static void rcu_exp_wait_wake(unsigned long s)
{
	synchronize_rcu_expedited_wait();
	mutex_lock(&rcu_state.exp_wake_mutex);
	smp_mb(); // the reports are seen before the end
	rcu_seq_end(&rcu_state.expedited_sequence);
	smp_mb(); // the end is seen before the wake-ups
	struct rcu_node *rnp;
	rcu_for_each_node_breadth_first(rnp) {
		if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
			spin_lock(&rnp->exp_lock);
			if (ULONG_CMP_LT(rnp->exp_seq_rq, s))
				rnp->exp_seq_rq = s;
			spin_unlock(&rnp->exp_lock);
		}
		smp_mb(); // the end is seen by whoever the wake-up finds
		wake_up_all(rcu_exp_wq(rnp, s));
	}
	mutex_unlock(&rcu_state.exp_wake_mutex);
}

static void rcu_exp_sel_wait_wake(unsigned long s)
{
	sync_rcu_exp_select_cpus();
	rcu_exp_wait_wake(s);
}

struct rcu_exp_work {
	struct work_struct rew_work;
	unsigned long rew_s;
};

static void wait_rcu_exp_gp(struct work_struct *wp)
{
	rcu_exp_sel_wait_wake(container_of(wp, struct rcu_exp_work, rew_work)->rew_s);
}

// True when someone else's grace period covered s. Otherwise returns with exp_mutex held
// and the grace period of s started.
static bool exp_funnel_lock(unsigned long s)
{
	struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, raw_smp_processor_id());
	struct rcu_node *rnp = rdp->mynode;
	struct rcu_node *rnp_root = rcu_get_root();

	// Nobody asked yet at this leaf or the root: try for the mutex without the funnel.
	if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
	    (rnp == rnp_root || ULONG_CMP_LT(READ_ONCE(rnp_root->exp_seq_rq), s)) &&
	    mutex_trylock(&rcu_state.exp_mutex))
		goto fastpath;

	for (; rnp; rnp = rnp->parent) {
		if (sync_exp_work_done(s))
			return true;
		spin_lock(&rnp->exp_lock);
		if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
			// Someone asked for this grace period here already: sleep on it.
			spin_unlock(&rnp->exp_lock);
			wait_event(*rcu_exp_wq(rnp, s), sync_exp_work_done(s));
			return true;
		}
		rnp->exp_seq_rq = s;
		spin_unlock(&rnp->exp_lock);
	}
	mutex_lock(&rcu_state.exp_mutex);
fastpath:
	if (sync_exp_work_done(s)) {
		mutex_unlock(&rcu_state.exp_mutex);
		return true;
	}
	rcu_seq_start(&rcu_state.expedited_sequence);
	return false;
}

void synchronize_rcu_expedited(void)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return;
	if (rcu_gp_is_normal()) {
		call_rcu_func_t funcs[] = {call_rcu};
		struct rcu_synchronize rs[1];
		__wait_rcu_gp(false, 1, funcs, rs);
		return;
	}

	rcu_exp_synchronize(rcu_exp_gp_seq_snap());
}

void rcu_exp_synchronize(unsigned long s)
{
	if (exp_funnel_lock(s))
		return;

	// While the boot task is alone, nothing would run the worker: do the work here.
	struct rcu_exp_work rew;
	bool boottime = rcu_scheduler_active == RCU_SCHEDULER_INIT;
	if (boottime) {
		rcu_exp_sel_wait_wake(s);
	} else {
		INIT_WORK_ONSTACK(&rew.rew_work, wait_rcu_exp_gp);
		rew.rew_s = s;
		queue_work(rcu_gp_wq, &rew.rew_work);
	}

	struct rcu_node *rnp = rcu_get_root();
	wait_event(*rcu_exp_wq(rnp, s), sync_exp_work_done(s));
	smp_mb(); // the grace period is over before the next one may start
	mutex_unlock(&rcu_state.exp_mutex);
	// The item lives on this stack: its worker lets go of it before we return.
	if (!boottime)
		flush_work(&rew.rew_work);
}
