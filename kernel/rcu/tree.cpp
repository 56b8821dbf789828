// Tree RCU's grace periods: the requests that funnel up the node tree, the grace-period
// thread that starts, forces and cleans up each grace period, the reports of quiescent
// states that combine towards the root, each CPU's view of the grace periods, and the CPU
// hotplug steps that add CPUs to and remove them from the tree.
#define pr_fmt(fmt) "rcu: " fmt

#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/kthread.h>
#include <ombri/moduleparam.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_param.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>
#include <ombri/softirq.h>
#include <ombri/swait.h>

#include "../sched/sched.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

int rcu_sched_fully_active;
// Set by rcu_cpu_starting and cleared by rcu_report_dead, so a repeated arrival call returns
// before it touches the node masks.
DEFINE_PER_CPU(unsigned long, rcu_cpu_started);

int kthread_prio;
int gp_preinit_delay;
int gp_init_delay;
int gp_cleanup_delay;
bool rcu_kick_kthreads;
module_param(kthread_prio, int, 0444);
module_param(gp_preinit_delay, int, 0444);
module_param(gp_init_delay, int, 0444);
module_param(gp_cleanup_delay, int, 0444);
module_param(rcu_kick_kthreads, bool, 0644);

// The debug delays stretch one grace period in every (nodes x 3 x delay).
#define PER_RCU_NODE_PERIOD 3

struct rcu_node *rcu_get_root(void) { return &rcu_state.node[0]; }

// Nonzero low state bits mean a grace period is running. The counter moves in steps of four: 8 is
// idle, 9 is running, and the end takes it to 12. Without the root's lock the answer may be stale
// on return.
bool rcu_gp_in_progress(void) { return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq)) != 0; }

unsigned long rcu_get_gp_seq(void) { return READ_ONCE(rcu_state.gp_seq); }

int rcu_get_gp_kthreads_prio(void) { return kthread_prio; }

void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gp_seq)
{
	// Only the one flavour of this kernel answers.
	if (test_type != 0)
		return;
	*flags = READ_ONCE(rcu_state.gp_flags);
	*gp_seq = rcu_seq_current(&rcu_state.gp_seq);
}

// A Tasks RCU quiescent state of the current task.
static inline void rcu_tasks_qs_current(void) { WRITE_ONCE(current->rcu_tasks_holdout, 0); }

// The holdout mark is cleared on each call, whether or not cond_resched switches, so a Tasks RCU
// grace period need not wait for a long walk over the nodes.
static void cond_resched_tasks_rcu_qs(void)
{
	rcu_tasks_qs_current();
	cond_resched();
}

// A CPU whose counter fell a quarter of the range behind its leaf resynchronises fully.
static void rcu_gpnum_ovf(struct rcu_node *rnp, struct rcu_cpu_data *rdp)
{
	// A quarter of the range is well short of the half at which ULONG_CMP_LT reverses its answer.
	// gpwrap stays set until rcu_note_gp_changes_locked has copied the leaf's numbers, and until
	// then rcu_report_qs_cpu accepts no quiescent state from this CPU.
	if (ULONG_CMP_LT(rcu_seq_current(&rdp->gp_seq) + ULONG_MAX / 4, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + ULONG_MAX / 4, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + ULONG_MAX / 4;
}

// The funnel: records the request for grace period `req` from rnp_start (locked) towards
// the root, stopping as soon as a node already knows of it. True when the thread must be
// woken to start it.
static bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_cpu_data *rdp, unsigned long req)
{
	// The caller holds rnp_start's lock throughout and still holds it on return. Each ancestor's
	// lock is taken on the way up and released before the next, so at most two node locks are
	// held, child before parent.
	bool ret = false;
	struct rcu_node *rnp;
	for (rnp = rnp_start; 1; rnp = rnp->parent) {
		if (rnp != rnp_start)
			raw_spin_lock(&rnp->lock);
		// The climb stops if this number or a later one is already asked for, if that grace period
		// has begun, or if an ancestor is inside one. With gp_seq 8 and req 12, a second CPU on
		// the leaf finds gp_seq_needed at 12 and goes no further.
		if (ULONG_CMP_GE(rnp->gp_seq_needed, req) || rcu_seq_started(&rnp->gp_seq, req) ||
		    (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq))))
			goto unlock_out;
		// rcu_gp_cleanup compares this mark with the new number under the same node lock, so a
		// request left here during a grace period is not lost.
		WRITE_ONCE(rnp->gp_seq_needed, req);
		// The cleanup at the end of the running grace period will see the request.
		if (rcu_seq_state(rcu_seq_current(&rnp_start->gp_seq)))
			goto unlock_out;
		if (rnp != rnp_start && rnp->parent)
			raw_spin_unlock(&rnp->lock);
		if (!rnp->parent)
			break;
	}
	// Only a climb that reached the root gets here, with the root locked. The sequence starts and
	// ends under that lock, so the answer holds; if a grace period runs, the root's mark makes its
	// cleanup ask for another.
	if (rcu_gp_in_progress())
		goto unlock_out;
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_INIT);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	// Early in boot there is no thread yet. The flag stays set, and the thread finds it at its
	// first wait.
	if (!READ_ONCE(rcu_state.gp_kthread))
		goto unlock_out;
	ret = true;
unlock_out:
	// A node on the way may know of a later request. Copying that number down lets this leaf and
	// CPU skip the climb next time.
	if (ULONG_CMP_LT(req, rnp->gp_seq_needed)) {
		rnp_start->gp_seq_needed = rnp->gp_seq_needed;
		rdp->gp_seq_needed = rnp->gp_seq_needed;
	}
	if (rnp != rnp_start)
		raw_spin_unlock(&rnp->lock);
	return ret;
}

// Numbers waiting callbacks with the first grace period sure to begin after now: 12 when the
// sequence is 8, but 16 when it is 9, as the running one may have begun before they were queued.
// Needs rnp locked. On true, a caller other than the grace-period thread must call
// rcu_wake_gp_kthread after unlocking.
bool rcu_cblist_accelerate(struct rcu_node *rnp, struct rcu_cpu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	unsigned long req = rcu_seq_snap(&rcu_state.gp_seq);
	if (!rcu_segcblist_accelerate(&rdp->cblist, req))
		return false;
	return rcu_start_this_gp(rnp, rdp, req);
}

// The plain lock below relies on the caller having interrupts off, since other paths take the same
// node lock with irqsave.
void rcu_cblist_accelerate_unlocked(struct rcu_node *rnp, struct rcu_cpu_data *rdp)
{
	unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);
	// Already requested: numbering the callbacks needs no lock.
	if (!READ_ONCE(rdp->gpwrap) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
		bool boot = rcu_boot_list_lock_take();
		(void)rcu_segcblist_accelerate(&rdp->cblist, c);
		rcu_boot_list_lock_give(boot);
		return;
	}
	raw_spin_lock(&rnp->lock);
	bool needwake = rcu_cblist_accelerate(rnp, rdp);
	raw_spin_unlock(&rnp->lock);
	if (needwake)
		rcu_wake_gp_kthread();
}

bool rcu_cblist_advance(struct rcu_node *rnp, struct rcu_cpu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	// The leaf's number is used, not the global one, which rcu_gp_cleanup ends last. Callbacks can
	// thus become ready while the global sequence still shows the grace period running.
	rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
	return rcu_cblist_accelerate(rnp, rdp);
}

void rcu_wake_gp_kthread(void)
{
	// Being the current task is not enough to skip the wake-up: an interrupt or softirq can run on
	// top of the thread just after it checked the flags and before it sleeps.
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);
	// The thread itself looks at its flags before it sleeps again.
	if ((current == t && !in_irq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	swake_up_one(&rcu_state.gp_wq);
}

// Brings the CPU's view up to its leaf's, with the leaf locked. From 8 to 9 only a start is seen,
// from 9 to 12 only an end; from 9 to 13 both an end and a new start, so callbacks advance and a
// quiescent state may be owed as well.
bool rcu_note_gp_changes_locked(struct rcu_node *rnp, struct rcu_cpu_data *rdp)
{
	bool ret = false;
	bool offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);
	if (rdp->gp_seq == rnp->gp_seq)
		return false;
	if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
		if (!offloaded)
			ret = rcu_cblist_advance(rnp, rdp);
	} else {
		if (!offloaded)
			ret = rcu_cblist_accelerate(rnp, rdp);
	}
	if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
		// The leaf's mask decides. A CPU outside it, for instance one that came online after the
		// masks were set, owes this grace period nothing.
		bool need_qs = !!(rnp->qsmask & rdp->grpmask);
		rdp->cpu_no_qs.b.norm = need_qs;
		rdp->core_needs_qs = need_qs;
		rdp->ticks_this_gp = 0;
		rdp->softirq_snap = kstat_softirqs_cpu(RCU_SOFTIRQ, (unsigned int)rdp->cpu);
		WRITE_ONCE(rdp->last_fqs_resched, jiffies);
	}
	// Stored after both comparisons above, which need the old number.
	rdp->gp_seq = rnp->gp_seq;
	if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
		rdp->gp_seq_needed = rnp->gp_seq_needed;
	WRITE_ONCE(rdp->gpwrap, false);
	rcu_gpnum_ovf(rnp, rdp);
	return ret;
}

void rcu_note_gp_changes(struct rcu_cpu_data *rdp)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_node *rnp = rdp->mynode;
	// A contended lock is simply left: the numbers still differ, so a later call tries again.
	// Waiting here would line up the leaf's CPUs on its lock at each start and end of a grace
	// period.
	if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !unlikely(READ_ONCE(rdp->gpwrap))) ||
	    !raw_spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	bool needwake = rcu_note_gp_changes_locked(rnp, rdp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (needwake)
		rcu_wake_gp_kthread();
}

// The root has all it waits for: the thread ends the grace period. Root locked; unlocks.
static void rcu_report_qs_root(unsigned long flags)
{
	WARN_ON_ONCE(!rcu_gp_in_progress());
	// The flag is needed even though no scan is wanted: rcu_wake_gp_kthread returns early when no
	// flag is set. Once awake, rcu_gp_fqs_loop tests rcu_gp_done first and leaves without
	// scanning.
	WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rcu_get_root()->lock, flags);
	rcu_wake_gp_kthread();
}

// Clears mask from the node and climbs with parent_bit whenever a node has nothing left to wait
// for. Entered with rnp locked; returns with it unlocked and flags restored. With a leaf at 0x3,
// CPU 0's report leaves 0x2 and stops there; CPU 1's empties it and, if no reader blocks the leaf,
// goes on to the parent.
void rcu_report_qs_node(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags)
{
	unsigned long oldmask = 0;
	for (;;) {
		// A stale report: the bits are gone or belong to another grace period.
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		WARN_ON_ONCE(oldmask);
		WARN_ON_ONCE(!rcu_is_leaf_node(rnp) && rcu_preempt_blocked_readers_cgp(rnp));
		// A zero mask is allowed and clears nothing: rcu_gp_init passes it for a leaf that only
		// had blocked tasks to wait for, so that an empty leaf still reports upwards.
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->parent_bit;
		if (!rnp->parent)
			break;
		// Child and parent are not locked together here, so the stale-report check at the top of
		// the loop is made afresh on the parent.
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		struct rcu_node *rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		oldmask = READ_ONCE(rnp_c->qsmask);
	}
	rcu_report_qs_root(flags);
}

void rcu_report_unblock_qs_node(struct rcu_node *rnp, unsigned long flags)
{
	// CPU bits still set mean that the last of those CPUs' reports will do the climbing instead.
	if (WARN_ON_ONCE(!rcu_is_leaf_node(rnp)) || rcu_preempt_blocked_readers_cgp(rnp) || rnp->qsmask != 0) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	rnp->completedqs = rnp->gp_seq;
	struct rcu_node *rnp_p = rnp->parent;
	if (!rnp_p) {
		rcu_report_qs_root(flags);
		return;
	}
	// Read before the leaf is unlocked, which ties the report to the grace period the readers were
	// blocking. Interrupts stay off across the change of locks; rcu_report_qs_node restores flags.
	unsigned long gps = rnp->gp_seq;
	unsigned long mask = rnp->parent_bit;
	raw_spin_unlock(&rnp->lock);
	raw_spin_lock(&rnp_p->lock);
	rcu_report_qs_node(mask, rnp_p, gps, flags);
}

void rcu_report_qs_cpu(struct rcu_cpu_data *rdp)
{
	unsigned long flags;
	struct rcu_node *rnp = rdp->mynode;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	// The quiescent state belongs to an earlier grace period: this one still needs one.
	if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
		rdp->cpu_no_qs.b.norm = true;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	unsigned long mask = rdp->grpmask;
	rdp->core_needs_qs = false;
	if (!(rnp->qsmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	// Callbacks are numbered while this CPU's bit is still set, so the current grace period cannot
	// end meanwhile. The report then drops the lock, and the wake-up has to wait until after it.
	bool needwake = false;
	if (!rcu_segcblist_is_offloaded(&rdp->cblist))
		needwake = rcu_cblist_accelerate(rnp, rdp);
	rcu_report_qs_node(mask, rnp, rnp->gp_seq, flags);
	if (needwake)
		rcu_wake_gp_kthread();
}

// The debug delays of the thread's phases.
static void rcu_gp_slow(int delay)
{
	// With one node and a delay of 2 the period is 1 x 3 x 2 = 6, so each sixth grace period
	// sleeps for 2 jiffies. The caller must hold no spinlock.
	if (delay > 0 && !(rcu_seq_ctr(rcu_state.gp_seq) % (unsigned long)(rcu_num_nodes * PER_RCU_NODE_PERIOD * delay)))
		schedule_timeout_uninterruptible(delay);
}

// A leaf got online CPUs again: its ancestors wait on it from the next grace period on.
static void rcu_init_new_rnp(struct rcu_node *rnp_leaf)
{
	struct rcu_node *rnp = rnp_leaf;
	for (;;) {
		unsigned long mask = rnp->parent_bit;
		rnp = rnp->parent;
		if (!rnp)
			return;
		raw_spin_lock(&rnp->lock);
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit |= mask;
		raw_spin_unlock(&rnp->lock);
		// A parent that already had a child in its mask is already known to its own ancestors, so
		// the climb ends there.
		if (oldmask)
			return;
	}
}

// A leaf has no CPUs and no blocked readers left: its ancestors stop waiting on it.
static void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf)
{
	// Queued readers keep the leaf in its ancestors' masks, since their report still has to travel
	// up through them.
	if (rnp_leaf->qsmaskinit || rcu_preempt_has_tasks(rnp_leaf))
		return;
	struct rcu_node *rnp = rnp_leaf;
	for (;;) {
		unsigned long mask = rnp->parent_bit;
		rnp = rnp->parent;
		if (!rnp)
			return;
		raw_spin_lock(&rnp->lock);
		rnp->qsmaskinit &= ~mask;
		WARN_ON_ONCE(rnp->qsmask);
		if (rnp->qsmaskinit) {
			raw_spin_unlock(&rnp->lock);
			return;
		}
		raw_spin_unlock(&rnp->lock);
	}
}

// Starts a grace period: false when there was nothing to start.
static bool rcu_gp_init(void)
{
	struct rcu_node *rnp = rcu_get_root();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	if (!READ_ONCE(rcu_state.gp_flags)) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	// The flags are consumed and the sequence started under one hold of the root's lock. A request
	// reaching the root thus either came before and is served now, or finds a grace period in
	// progress and is left to rcu_gp_cleanup.
	WRITE_ONCE(rcu_state.gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	record_gp_stall_check_time();
	// The global number moves before any node's mask is set. Callbacks numbered from here on wait
	// for the following grace period: at 9 they get 16, not 12.
	rcu_seq_start(&rcu_state.gp_seq);
	raw_spin_unlock_irq(&rnp->lock);

	// CPUs that came or went since the last grace period count from this one on.
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
	rcu_for_each_leaf_node(rnp) {
		// Taken before the node lock, as in rcu_report_dead. That function drops the node lock
		// between its report and clearing the CPU's bit, and ofl_lock keeps this loop from copying
		// the mask in that gap.
		raw_spin_lock(&rcu_state.ofl_lock);
		raw_spin_lock_irq(&rnp->lock);
		if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blocked_tasks) {
			raw_spin_unlock_irq(&rnp->lock);
			raw_spin_unlock(&rcu_state.ofl_lock);
			continue;
		}
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		// Ancestors care only about empty versus not empty. A change from 0x0 to 0x2 adds the leaf
		// to them; from 0x2 to 0x0 removes it, unless queued readers remain, in which case
		// wait_blocked_tasks puts that off.
		if (!oldmask != !rnp->qsmaskinit) {
			if (!oldmask) {
				if (!rnp->wait_blocked_tasks)
					rcu_init_new_rnp(rnp);
			} else if (rcu_preempt_has_tasks(rnp)) {
				rnp->wait_blocked_tasks = true;
			} else {
				rcu_cleanup_dead_rnp(rnp);
			}
		}
		// The wait ends when the readers have gone or a CPU has come back. In the second case the
		// leaf never left its ancestors' masks, so nothing needs undoing.
		if (rnp->wait_blocked_tasks && (!rcu_preempt_has_tasks(rnp) || rnp->qsmaskinit)) {
			rnp->wait_blocked_tasks = false;
			if (!rnp->qsmaskinit)
				rcu_cleanup_dead_rnp(rnp);
		}
		raw_spin_unlock_irq(&rnp->lock);
		raw_spin_unlock(&rcu_state.ofl_lock);
	}
	rcu_gp_slow(gp_preinit_delay);

	WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
	// Parents are set up before children. A CPU learns of the new grace period from its leaf, and
	// by then the nodes above are ready to take its report.
	rcu_for_each_node_breadth_first(rnp) {
		rcu_gp_slow(gp_init_delay);
		unsigned long flags;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
		rcu_preempt_check_blocked_tasks(rnp);
		rnp->qsmask = rnp->qsmaskinit;
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		if (rnp == rdp->mynode)
			(void)rcu_note_gp_changes_locked(rnp, rdp);
		// If a leaf was set up with 0xf and CPU 3 has since left, qsmaskinitnext is 0x7 and the
		// mask is 0x8, which is reported on that CPU's behalf.
		unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		// CPUs that went offline since owe nothing.
		if ((mask || rnp->wait_blocked_tasks) && rcu_is_leaf_node(rnp))
			rcu_report_qs_node(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
		cond_resched_tasks_rcu_qs();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
	}
	return true;
}

static bool rcu_gp_done(void)
{
	struct rcu_node *rnp = rcu_get_root();
	// Blocked readers matter here when the root is also a leaf, for then preempted readers queue
	// on it directly.
	return !READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp);
}

static bool rcu_gp_fqs_check_wake(int *gfp)
{
	*gfp = READ_ONCE(rcu_state.gp_flags);
	if (*gfp & RCU_GP_FLAG_FQS)
		return true;
	return rcu_gp_done();
}

// First scan: a CPU found idle is quiescent at once; the others are remembered.
static int rcu_snapshot_dynticks(struct rcu_cpu_data *rdp)
{
	// Later scans compare against this snapshot, so a CPU that passed through idle between two
	// scans counts as quiescent even if both find it busy.
	rdp->dynticks_snap = rcu_dynticks_snap(rdp);
	if (rcu_dynticks_in_eqs(rdp->dynticks_snap)) {
		rcu_gpnum_ovf(rdp->mynode, rdp);
		return 1;
	}
	return 0;
}

static unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp) { return READ_ONCE(rnp->qsmaskinitnext); }

// Later scans: idle since the snapshot, offline, or asked ever more firmly for a quiescent
// state.
static int rcu_implicit_dynticks_qs(struct rcu_cpu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	if (rcu_dynticks_in_eqs_since(rdp, rdp->dynticks_snap)) {
		rcu_gpnum_ovf(rnp, rdp);
		return 1;
	}
	// The bit of an offline CPU is normally cleared by rcu_gp_init or rcu_report_dead. One still
	// set after HZ jiffies is dumped with its ancestors' masks, and returning 1 lets the grace
	// period go on.
	if (!(rdp->grpmask & rcu_rnp_online_cpus(rnp)) && time_after(jiffies, rcu_state.gp_start + HZ)) {
		WARN_ON_ONCE(1);
		pr_info("%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__, rnp->cpu_lo,
			rnp->cpu_hi, rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
		for (struct rcu_node *rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
			pr_info("%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
				__func__, rnp1->cpu_lo, rnp1->cpu_hi, rnp1->qsmask, rnp1->qsmaskinit,
				rnp1->qsmaskinitnext, rnp1->rcu_gp_init_mask);
		bool onl = !!(rdp->grpmask & rcu_rnp_online_cpus(rnp));
		pr_info("%s %d: %c online: %ld(%d) offline: %ld(%d)\n", __func__, rdp->cpu, ".o"[onl],
			(long)rdp->rcu_onl_gp_seq, rdp->rcu_onl_gp_flags, (long)rdp->rcu_ofl_gp_seq,
			rdp->rcu_ofl_gp_flags);
		return 1;
	}
	unsigned long jtsq = READ_ONCE(jiffies_to_sched_qs);
	// With jtsq at 100, the urgent flag is set after 100 jiffies and the heavy one after 200, or
	// sooner once jiffies_resched has passed. The release store makes the heavy flag visible to a
	// CPU that reads the urgent one with acquire.
	if (!READ_ONCE(rdp->rcu_heavy_qs_wanted) &&
	    (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) || time_after(jiffies, rcu_state.jiffies_resched))) {
		WRITE_ONCE(rdp->rcu_heavy_qs_wanted, true);
		smp_store_release(&rdp->rcu_urgent_qs, true);
	} else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, true);
	}
	if (time_after(jiffies, rcu_state.jiffies_resched)) {
		if (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq)) {
			resched_cpu_queue(rdp->cpu);
			WRITE_ONCE(rdp->last_fqs_resched, jiffies);
		}
		// rcu_iw_gp_seq remembers which grace period was probed, so a CPU gets at most one probe
		// in each, and none while an earlier one is pending.
		if (!rdp->rcu_iw_pending && rdp->rcu_iw_gp_seq != rnp->gp_seq &&
		    (rnp->fully_online_mask & rdp->grpmask)) {
			rdp->rcu_iw_pending = true;
			rdp->rcu_iw_gp_seq = rnp->gp_seq;
			irq_work_queue_on(&rdp->rcu_iw, rdp->cpu);
		}
	}
	return 0;
}

// Calls f with the leaf locked and interrupts off, so f must neither sleep nor take that lock.
// Nonzero results are gathered and reported together.
static void force_qs_rnp(int (*f)(struct rcu_cpu_data *rdp))
{
	struct rcu_node *rnp;
	rcu_for_each_leaf_node(rnp) {
		cond_resched_tasks_rcu_qs();
		unsigned long mask = 0, flags;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		if (rnp->qsmask == 0) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
			if (!cpu_possible((unsigned int)cpu))
				continue;
			// Bits count from the leaf's first CPU: with cpu_lo 4, CPU 6 is 0x4.
			unsigned long bit = 1UL << (cpu - rnp->cpu_lo);
			if ((rnp->qsmask & bit) && f(per_cpu_ptr(&rcu_data, cpu)))
				mask |= bit;
		}
		if (mask)
			rcu_report_qs_node(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

static void rcu_gp_fqs(bool first_time)
{
	struct rcu_node *rnp = rcu_get_root();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	rcu_state.n_force_qs++;
	force_qs_rnp(first_time ? rcu_snapshot_dynticks : rcu_implicit_dynticks_qs);
	// Cleared after the scan, so requests made while it ran are answered by it. The root's lock is
	// needed because other paths also update the flags by reading and storing them.
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_lock_irq(&rnp->lock);
		WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) & ~RCU_GP_FLAG_FQS);
		raw_spin_unlock_irq(&rnp->lock);
	}
}

static void rcu_gp_fqs_loop(void)
{
	bool first_gp_fqs = true;
	bool resume = false;
	int gf = 0;
	unsigned long j = READ_ONCE(jiffies_till_first_fqs);
	for (;;) {
		// After an early wake-up the old deadline stands; setting it anew each time would let
		// repeated wake-ups put the scan off indefinitely.
		if (!resume) {
			WRITE_ONCE(rcu_state.jiffies_force_qs, jiffies + j);
			WRITE_ONCE(rcu_state.jiffies_kick_kthreads, jiffies + (j ? 3 * j : 2));
		}
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
		swait_event_idle_timeout_exclusive(rcu_state.gp_wq, rcu_gp_fqs_check_wake(&gf), (long)j);
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);
		if (rcu_gp_done())
			break;
		if (ULONG_CMP_GE(jiffies, rcu_state.jiffies_force_qs) || (gf & RCU_GP_FLAG_FQS)) {
			rcu_gp_fqs(first_gp_fqs);
			gf = 0;
			first_gp_fqs = false;
			cond_resched_tasks_rcu_qs();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			resume = false;
			j = READ_ONCE(jiffies_till_next_fqs);
		} else {
			// Woken early without cause: wait out the rest of the period.
			cond_resched_tasks_rcu_qs();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			WARN_ON(signal_pending(current));
			resume = true;
			j = jiffies;
			// Woken at 101 with a deadline of 103, the thread waits 2 more jiffies. The clock can
			// pass the deadline after the test above, and then it waits 1, where the subtraction
			// would give zero or wrap.
			if (ULONG_CMP_GE(j, rcu_state.jiffies_force_qs))
				j = 1;
			else
				j = rcu_state.jiffies_force_qs - j;
		}
	}
}

static void rcu_gp_cleanup(void)
{
	bool needgp = false;
	struct rcu_node *rnp = rcu_get_root();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	rcu_state.gp_end = jiffies;
	unsigned long gp_duration = rcu_state.gp_end - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	raw_spin_unlock_irq(&rnp->lock);

	// The end is computed on a copy, 9 becoming 12, and handed to the nodes first. Until the
	// global sequence ends below, a request reaching the root sees a grace period in progress and
	// leaves only its mark.
	unsigned long new_gp_seq = rcu_state.gp_seq;
	rcu_seq_end(&new_gp_seq);
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irq(&rnp->lock);
		WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp));
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
		if (rnp == rdp->mynode)
			needgp = rcu_note_gp_changes_locked(rnp, rdp) || needgp;
		// At 12, a node that needs 16 calls for another grace period. Otherwise its mark is pulled
		// along, so that it never lags far enough for the comparison to wrap.
		if (ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
			needgp = true;
		else
			rnp->gp_seq_needed = rnp->gp_seq;
		struct swait_queue_head *sq = rcu_nocb_gp_get(rnp);
		raw_spin_unlock_irq(&rnp->lock);
		rcu_nocb_gp_cleanup(sq);
		cond_resched_tasks_rcu_qs();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
		rcu_gp_slow(gp_cleanup_delay);
	}
	rnp = rcu_get_root();
	raw_spin_lock_irq(&rnp->lock);
	rcu_seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	// The root is checked again because a request may have marked it after the loop passed, while
	// the global sequence still showed a grace period running.
	if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	bool offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);
	// When rcu_cblist_accelerate returns true, it has already set the INIT flag through
	// rcu_start_this_gp. The other branch therefore keeps that bit and drops a leftover FQS.
	if ((offloaded || !rcu_cblist_accelerate(rnp, rdp)) && needgp) {
		WRITE_ONCE(rcu_state.gp_flags, RCU_GP_FLAG_INIT);
		WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	} else {
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & RCU_GP_FLAG_INIT);
	}
	raw_spin_unlock_irq(&rnp->lock);
}

// Never returns. An INIT flag left by rcu_gp_cleanup satisfies the next wait at once, so wanted
// grace periods follow each other without a wake-up.
int rcu_gp_kthread_loop(void *unused)
{
	for (;;) {
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
			swait_event_idle_exclusive(rcu_state.gp_wq, READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT);
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
			cond_resched_tasks_rcu_qs();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			WARN_ON(signal_pending(current));
		}
		rcu_gp_fqs_loop();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
		rcu_gp_cleanup();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
	}
	return 0;
}

// Callers compete for each fqs_lock from their leaf to the root. A failed trylock means another
// caller is on its way up with the same request, so the loser returns and few CPUs ever reach the
// root's lock.
void rcu_force_quiescent_state(void)
{
	struct rcu_node *rnp_old = nullptr;
	struct rcu_node *rnp = raw_cpu_ptr(&rcu_data)->mynode;
	for (; rnp; rnp = rnp->parent) {
		bool ret = (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqs_lock);
		if (rnp_old)
			raw_spin_unlock(&rnp_old->fqs_lock);
		if (ret)
			return;
		rnp_old = rnp;
	}
	// The loop ends only past the root, so rnp_old is the root here, and its lock is the one that
	// guards gp_flags.
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp_old->lock, flags);
	raw_spin_unlock(&rnp_old->fqs_lock);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_unlock_irqrestore(&rnp_old->lock, flags);
		return;
	}
	WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rnp_old->lock, flags);
	rcu_wake_gp_kthread();
}

int rcu_spawn_gp_kthread(void)
{
	if (kthread_prio < 0 || kthread_prio > 99) {
		int kp = kthread_prio < 0 ? 0 : 99;
		pr_alert("rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kp, kthread_prio);
		kthread_prio = kp;
	}
	rcu_sched_fully_active = 1;
	struct task_struct *t = kthread_create(rcu_gp_kthread_loop, nullptr, "%s", rcu_state.name);
	if (IS_ERR(t)) {
		WARN_ONCE(1, "%s: Could not start grace-period kthread, OOM is now expected behavior\n", __func__);
		return 0;
	}
	if (kthread_prio) {
		struct sched_param sp = {.sched_priority = kthread_prio};
		sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
	}
	struct rcu_node *rnp = rcu_get_root();
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	// Published under the root's lock and before the wake-up: a request either sees no thread and
	// leaves its flag for the first wait, or sees the thread and wakes it.
	WRITE_ONCE(rcu_state.gp_kthread, t);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	wake_up_process(t);
	rcu_spawn_nocb_kthreads();
	rcu_spawn_core_kthreads();
	return 0;
}

// CPU hotplug.

int rcutree_prepare_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rcu_get_root();
	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = rcu_state.n_force_qs;
	rdp->blimit = blimit;
	// A list that still holds callbacks is left as it is, since initialising it would lose them.
	if (rcu_segcblist_empty(&rdp->cblist) && !rcu_segcblist_is_offloaded(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);
	rdp->dynticks_nesting = 1;
	raw_spin_unlock(&rnp->lock);

	rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	rdp->beenonline = true;
	// The CPU starts level with its leaf and owes the running grace period nothing; it is waited
	// on only after a later rcu_gp_init copies its bit.
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->cpu_no_qs.b.norm = true;
	rdp->core_needs_qs = false;
	rdp->rcu_iw_pending = false;
	// One less than the leaf's number, so the inequality test in rcu_implicit_dynticks_qs permits
	// a probe in the current grace period.
	rdp->rcu_iw_gp_seq = rnp->gp_seq - 1;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_spawn_one_nocb_kthread((int)cpu);
	return 0;
}

// Probes of the scan may be queued only on CPUs fully online.
static int rcutree_set_fully_online(unsigned int cpu, bool online)
{
	unsigned long flags;
	struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (online)
		rnp->fully_online_mask |= rdp->grpmask;
	else
		rnp->fully_online_mask &= ~rdp->grpmask;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	return 0;
}

int rcutree_online_cpu(unsigned int cpu) { return rcutree_set_fully_online(cpu, true); }

int rcutree_offline_cpu(unsigned int cpu) { return rcutree_set_fully_online(cpu, false); }

int rcutree_dying_cpu(unsigned int cpu) { return 0; }

int rcutree_dead_cpu(unsigned int cpu)
{
	do_nocb_deferred_wakeup(per_cpu_ptr(&rcu_data, cpu));
	return 0;
}

void rcu_cpu_starting(unsigned int cpu)
{
	if (per_cpu(rcu_cpu_started, cpu))
		return;
	per_cpu(rcu_cpu_started, cpu) = 1;
	struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long mask = rdp->grpmask, flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	rnp->qsmaskinitnext |= mask;
	unsigned long oldmask = rnp->exp_qsmaskinitnext;
	rnp->exp_qsmaskinitnext |= mask;
	// Only a bit not set before survives the exclusive or. rcu_report_dead leaves
	// exp_qsmaskinitnext alone, so a first arrival adds 1 to ncpus and a return adds 0.
	oldmask ^= rnp->exp_qsmaskinitnext;
	int nbits = (int)hweight_long(oldmask);
	smp_store_release(&rcu_state.ncpus, rcu_state.ncpus + nbits);
	rcu_gpnum_ovf(rnp, rdp);
	rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_onl_gp_flags = (short)READ_ONCE(rcu_state.gp_flags);
	if (rnp->qsmask & mask)
		rcu_report_qs_node(mask, rnp, rnp->gp_seq, flags);
	else
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	smp_mb(); // the CPU's readers come after its arrival
}

void rcu_report_dead(unsigned int cpu)
{
	struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	// this_cpu_ptr and current make these steps meaningful only on the departing CPU itself. It
	// settles its expedited and deferred reports before leaving the mask.
	preempt_disable();
	rcu_report_exp_cpu(this_cpu_ptr(&rcu_data));
	preempt_enable();
	rcu_preempt_deferred_qs(current);

	unsigned long mask = rdp->grpmask, flags;
	raw_spin_lock(&rcu_state.ofl_lock);
	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->rcu_ofl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_ofl_gp_flags = (short)READ_ONCE(rcu_state.gp_flags);
	// The grace period waits on this CPU: it is quiescent now, before it leaves the set.
	if (rnp->qsmask & mask) {
		rcu_report_qs_node(mask, rnp, rnp->gp_seq, flags);
		// The report released the lock, so it is taken again to clear the bit.
		raw_spin_lock_irqsave(&rnp->lock, flags);
	}
	rnp->qsmaskinitnext &= ~mask;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	raw_spin_unlock(&rcu_state.ofl_lock);
	per_cpu(rcu_cpu_started, cpu) = 0;
}
early_initcall(rcu_spawn_gp_kthread);
