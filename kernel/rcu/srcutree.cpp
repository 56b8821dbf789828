// Sleepable RCU. Each domain counts its readers per CPU in two banks; a grace period scans
// the bank not in use until its entries and exits balance, flips the banks, and scans the
// other one, so that a reader that took its bank just before the flip is caught too. The
// grace periods run from the domain's delayed work on "rcu_gp"; callbacks wait on per-CPU
// segmented lists and are invoked by per-CPU work once their grace period has ended.
//
// Lock order: srcu_cb_mutex, srcu_gp_mutex, the domain's lock, one node's lock at a time,
// a CPU's srcu_data lock (interrupts off).
#define pr_fmt(fmt) "rcu: " fmt

#include <ombri/srcu.h>

#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/moduleparam.h>
#include <ombri/printk.h>
#include <ombri/rcupdate_wait.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>
#include <ombri/timekeeping.h>

#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "srcutree."

// A synchronous wait this soon (ns) after the domain's last grace period is not expedited
// on a guess that the domain is idle: it evidently is not.
#define DEFAULT_SRCU_EXP_HOLDOFF (25 * 1000)
unsigned long srcu_exp_holdoff = DEFAULT_SRCU_EXP_HOLDOFF;
module_param_named(exp_holdoff, srcu_exp_holdoff, ulong, 0444);

// When the ending grace period's number has none of these bits, the CPUs' request numbers
// are pulled forward so that they never fall half the counter space behind.
static unsigned long counter_wrap_check = ULONG_MAX >> 2;
module_param(counter_wrap_check, ulong, 0444);

// Normal grace periods pace their scans by a jiffy; an expedited request drops the pause,
// for this many passes in a row that find the grace period no further on.
#define SRCU_INTERVAL 1
#define SRCU_MAX_NODELAY_PASSES 10
#define SRCU_FLAVOR 3

bool srcu_ready;
// Domains that wanted a grace period before the queues existed; linked through their
// work item, which cannot be queued yet.
static LIST_HEAD(srcu_early_list);
static DEFINE_RAW_SPINLOCK(srcu_early_lock);

static void srcu_gp_work(struct work_struct *work);
static void srcu_cb_work(struct work_struct *work);
static void srcu_delay_timer(struct timer_list *t);

static void init_srcu_struct_nodes(struct srcu_struct *ssp, bool is_static)
{
	rcu_compute_geometry();
	ssp->level[0] = &ssp->node[0];
	for (int i = 1; i < rcu_num_lvls; i++)
		ssp->level[i] = ssp->level[i - 1] + num_rcu_lvl[i - 1];
	int levelspread[RCU_NUM_LVLS];
	rcu_init_levelspread(levelspread, num_rcu_lvl);

	int level = 0;
	for (struct srcu_node *snp = &ssp->node[0]; snp < &ssp->node[rcu_num_nodes]; snp++) {
		spin_lock_init(&snp->lock);
		for (int i = 0; i < 4; i++) {
			snp->srcu_have_cbs[i] = 0;
			snp->srcu_data_have_cbs[i] = 0;
		}
		snp->srcu_gp_seq_needed_exp = 0;
		snp->grplo = -1;
		snp->grphi = -1;
		if (snp == &ssp->node[0]) {
			snp->srcu_parent = nullptr;
			continue;
		}
		if (level + 1 < rcu_num_lvls && snp == ssp->level[level + 1])
			level++;
		snp->srcu_parent = ssp->level[level - 1] + (snp - ssp->level[level]) / levelspread[level - 1];
	}

	struct srcu_node *leaves = ssp->level[rcu_num_lvls - 1];
	int cpu;
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		spin_lock_init(&sdp->lock);
		rcu_segcblist_init(&sdp->srcu_cblist);
		sdp->srcu_cblist_invoking = false;
		sdp->srcu_gp_seq_needed = ssp->srcu_gp_seq;
		sdp->srcu_gp_seq_needed_exp = ssp->srcu_gp_seq;
		sdp->mynode = &leaves[cpu / levelspread[rcu_num_lvls - 1]];
		for (struct srcu_node *snp = sdp->mynode; snp; snp = snp->srcu_parent) {
			if (snp->grplo < 0)
				snp->grplo = cpu;
			snp->grphi = cpu;
		}
		sdp->cpu = cpu;
		INIT_WORK(&sdp->work, srcu_cb_work);
		timer_setup(&sdp->delay_work, srcu_delay_timer, 0);
		sdp->ssp = ssp;
		sdp->grpmask = 1UL << (cpu - sdp->mynode->grplo);
		if (!is_static) {
			for (int i = 0; i < 2; i++) {
				sdp->srcu_lock_count[i] = 0;
				sdp->srcu_unlock_count[i] = 0;
			}
		}
	}
}

static int init_srcu_struct_fields(struct srcu_struct *ssp, bool is_static)
{
	__mutex_init(&ssp->srcu_cb_mutex, "&ssp->srcu_cb_mutex", nullptr);
	__mutex_init(&ssp->srcu_gp_mutex, "&ssp->srcu_gp_mutex", nullptr);
	__mutex_init(&ssp->srcu_barrier_mutex, "&ssp->srcu_barrier_mutex", nullptr);
	ssp->srcu_idx = 0;
	ssp->srcu_gp_seq = 0;
	ssp->srcu_barrier_seq = 0;
	init_completion(&ssp->srcu_barrier_completion);
	atomic_set(&ssp->srcu_barrier_cpu_cnt, 0);
	INIT_DELAYED_WORK(&ssp->work, srcu_gp_work);
	ssp->sda_is_static = is_static;
	ssp->srcu_n_exp_nodelay = 0;
	if (!is_static)
		ssp->sda = alloc_percpu(struct srcu_data);
	if (!ssp->sda)
		return -ENOMEM;
	init_srcu_struct_nodes(ssp, is_static);
	ssp->srcu_gp_seq_needed_exp = 0;
	ssp->srcu_last_gp_end = ktime_get_mono_fast_ns();
	// Everything above is seen by whoever sees the domain initialised.
	smp_store_release(&ssp->srcu_gp_seq_needed, 0UL);
	return 0;
}

int init_srcu_struct(struct srcu_struct *ssp)
{
	spin_lock_init(&ssp->lock);
	return init_srcu_struct_fields(ssp, false);
}

// A static domain is set up by whichever of its users comes first.
static void check_init_srcu_struct(struct srcu_struct *ssp)
{
	if (!rcu_seq_state(smp_load_acquire(&ssp->srcu_gp_seq_needed)))
		return;
	unsigned long flags;
	spin_lock_irqsave(&ssp->lock, flags);
	if (rcu_seq_state(ssp->srcu_gp_seq_needed))
		(void)init_srcu_struct_fields(ssp, true);
	spin_unlock_irqrestore(&ssp->lock, flags);
}

static unsigned long srcu_readers_lock_idx(struct srcu_struct *ssp, int idx)
{
	unsigned long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(per_cpu_ptr(ssp->sda, cpu)->srcu_lock_count[idx]);
	return sum;
}

static unsigned long srcu_readers_unlock_idx(struct srcu_struct *ssp, int idx)
{
	unsigned long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(per_cpu_ptr(ssp->sda, cpu)->srcu_unlock_count[idx]);
	return sum;
}

// Exits are summed first: a reader counted as gone was counted as come, whatever moved
// between the two sums.
static bool srcu_readers_active_idx_check(struct srcu_struct *ssp, int idx)
{
	unsigned long unlocks = srcu_readers_unlock_idx(ssp, idx);
	smp_mb(); // the exits' sum before the entries' sum, pairs with the readers' barriers
	return srcu_readers_lock_idx(ssp, idx) == unlocks;
}

static bool srcu_readers_active(struct srcu_struct *ssp)
{
	unsigned long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		sum += READ_ONCE(sdp->srcu_lock_count[0]) + READ_ONCE(sdp->srcu_lock_count[1]);
		sum -= READ_ONCE(sdp->srcu_unlock_count[0]) + READ_ONCE(sdp->srcu_unlock_count[1]);
	}
	return sum;
}

// No pause while an expedited grace period is wanted.
static unsigned long srcu_get_delay(struct srcu_struct *ssp)
{
	if (ULONG_CMP_LT(READ_ONCE(ssp->srcu_gp_seq), READ_ONCE(ssp->srcu_gp_seq_needed_exp)))
		return 0;
	return SRCU_INTERVAL;
}

static bool srcu_bank_idle(struct srcu_struct *ssp, int idx, int trycount)
{
	for (;;) {
		if (srcu_readers_active_idx_check(ssp, idx))
			return true;
		if (--trycount + !srcu_get_delay(ssp) <= 0)
			return false;
		udelay(5);
	}
}

static void srcu_flip(struct srcu_struct *ssp)
{
	smp_mb(); // the scan of the old bank before readers are sent to the other one
	WRITE_ONCE(ssp->srcu_idx, ssp->srcu_idx + 1);
	smp_mb(); // readers that saw the flip are counted in the bank scanned next
}

int __srcu_read_lock(struct srcu_struct *ssp)
{
	preempt_disable();
	int idx = READ_ONCE(ssp->srcu_idx) & 0x1;
	// Relaxed, yet safe against an interrupt's reader on this CPU.
	__atomic_fetch_add(&this_cpu_ptr(ssp->sda)->srcu_lock_count[idx], 1UL, __ATOMIC_RELAXED);
	preempt_enable();
	smp_mb(); // the entry is counted before the critical section's accesses
	return idx;
}

void __srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	smp_mb(); // the critical section's accesses before the exit is counted
	preempt_disable();
	__atomic_fetch_add(&this_cpu_ptr(ssp->sda)->srcu_unlock_count[idx], 1UL, __ATOMIC_RELAXED);
	preempt_enable();
}

// Starts a grace period with the domain's lock held: this CPU's callbacks are numbered
// first, so that those queued before the start wait for this grace period.
static void srcu_start_gp(struct srcu_struct *ssp)
{
	struct srcu_data *sdp = this_cpu_ptr(ssp->sda);
	spin_lock(&sdp->lock);
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_gp_seq));
	(void)rcu_segcblist_accelerate(&sdp->srcu_cblist, rcu_seq_snap(&ssp->srcu_gp_seq));
	spin_unlock(&sdp->lock);
	smp_mb(); // the callbacks' numbering before the start is seen
	rcu_seq_start(&ssp->srcu_gp_seq);
	WARN_ON_ONCE(rcu_seq_state(ssp->srcu_gp_seq) != SRCU_STATE_SCAN1);
}

static void srcu_delay_timer(struct timer_list *t)
{
	struct srcu_data *sdp = from_timer(sdp, t, delay_work);
	queue_work_on(sdp->cpu, rcu_gp_wq, &sdp->work);
}

static void srcu_schedule_cbs_sdp(struct srcu_data *sdp, unsigned long delay)
{
	if (!delay) {
		queue_work_on(sdp->cpu, rcu_gp_wq, &sdp->work);
		return;
	}
	timer_reduce(&sdp->delay_work, jiffies + delay);
}

static void srcu_schedule_cbs_snp(struct srcu_struct *ssp, struct srcu_node *snp, unsigned long mask,
				  unsigned long delay)
{
	for (int cpu = snp->grplo; cpu >= 0 && cpu <= snp->grphi; cpu++) {
		if (!(mask & (1UL << (cpu - snp->grplo))))
			continue;
		srcu_schedule_cbs_sdp(per_cpu_ptr(ssp->sda, cpu), delay);
	}
}

static void srcu_end_gp(struct srcu_struct *ssp)
{
	mutex_lock(&ssp->srcu_cb_mutex);
	spin_lock_irq(&ssp->lock);
	WARN_ON_ONCE(rcu_seq_state(ssp->srcu_gp_seq) != SRCU_STATE_SCAN2);
	unsigned long cbdelay = srcu_get_delay(ssp);
	WRITE_ONCE(ssp->srcu_last_gp_end, ktime_get_mono_fast_ns());
	rcu_seq_end(&ssp->srcu_gp_seq);
	unsigned long gpseq = rcu_seq_current(&ssp->srcu_gp_seq);
	if (ULONG_CMP_LT(ssp->srcu_gp_seq_needed_exp, gpseq))
		ssp->srcu_gp_seq_needed_exp = gpseq;
	spin_unlock_irq(&ssp->lock);
	// The next grace period may start while this one's callbacks are handed out: only one,
	// as srcu_cb_mutex keeps the one after it from ending meanwhile.
	mutex_unlock(&ssp->srcu_gp_mutex);

	int idx = (int)(rcu_seq_ctr(gpseq) % 4);
	for (struct srcu_node *snp = &ssp->node[0]; snp < &ssp->node[rcu_num_nodes]; snp++) {
		bool last_lvl = snp >= ssp->level[rcu_num_lvls - 1];
		spin_lock_irq(&snp->lock);
		bool cbs = last_lvl && snp->srcu_have_cbs[idx] == gpseq;
		snp->srcu_have_cbs[idx] = gpseq;
		rcu_seq_set_state(&snp->srcu_have_cbs[idx], 1);
		if (ULONG_CMP_LT(snp->srcu_gp_seq_needed_exp, gpseq))
			snp->srcu_gp_seq_needed_exp = gpseq;
		unsigned long mask = snp->srcu_data_have_cbs[idx];
		snp->srcu_data_have_cbs[idx] = 0;
		spin_unlock_irq(&snp->lock);
		if (cbs)
			srcu_schedule_cbs_snp(ssp, snp, mask, cbdelay);
		if (!(gpseq & counter_wrap_check) && last_lvl) {
			for (int cpu = snp->grplo; cpu >= 0 && cpu <= snp->grphi; cpu++) {
				struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
				unsigned long flags;
				spin_lock_irqsave(&sdp->lock, flags);
				if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed + 100))
					sdp->srcu_gp_seq_needed = gpseq;
				if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed_exp + 100))
					sdp->srcu_gp_seq_needed_exp = gpseq;
				spin_unlock_irqrestore(&sdp->lock, flags);
			}
		}
	}
	mutex_unlock(&ssp->srcu_cb_mutex);

	spin_lock_irq(&ssp->lock);
	gpseq = rcu_seq_current(&ssp->srcu_gp_seq);
	if (!rcu_seq_state(gpseq) && ULONG_CMP_LT(gpseq, ssp->srcu_gp_seq_needed)) {
		srcu_start_gp(ssp);
		spin_unlock_irq(&ssp->lock);
		queue_delayed_work(rcu_gp_wq, &ssp->work, 0);
	} else {
		spin_unlock_irq(&ssp->lock);
	}
}

static void srcu_request_exp(struct srcu_struct *ssp, struct srcu_node *snp, unsigned long s)
{
	unsigned long flags;
	for (; snp; snp = snp->srcu_parent) {
		if (rcu_seq_done(&ssp->srcu_gp_seq, s) || ULONG_CMP_GE(READ_ONCE(snp->srcu_gp_seq_needed_exp), s))
			return;
		spin_lock_irqsave(&snp->lock, flags);
		if (ULONG_CMP_GE(snp->srcu_gp_seq_needed_exp, s)) {
			spin_unlock_irqrestore(&snp->lock, flags);
			return;
		}
		WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
		spin_unlock_irqrestore(&snp->lock, flags);
	}
	spin_lock_irqsave(&ssp->lock, flags);
	if (ULONG_CMP_LT(ssp->srcu_gp_seq_needed_exp, s))
		ssp->srcu_gp_seq_needed_exp = s;
	spin_unlock_irqrestore(&ssp->lock, flags);
}

// Records up the tree that this CPU has callbacks waiting for grace period s, stopping at
// the first node that knows already, and starts the grace period if nobody has.
static void srcu_request_gp(struct srcu_struct *ssp, struct srcu_data *sdp, unsigned long s, bool do_norm)
{
	int idx = (int)(rcu_seq_ctr(s) % 4);
	struct srcu_node *snp_leaf = sdp->mynode;
	unsigned long flags;
	for (struct srcu_node *snp = snp_leaf; snp; snp = snp->srcu_parent) {
		if (rcu_seq_done(&ssp->srcu_gp_seq, s) && snp != snp_leaf)
			return;
		spin_lock_irqsave(&snp->lock, flags);
		if (ULONG_CMP_GE(snp->srcu_have_cbs[idx], s)) {
			unsigned long snp_seq = snp->srcu_have_cbs[idx];
			if (snp == snp_leaf && snp_seq == s)
				snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
			spin_unlock_irqrestore(&snp->lock, flags);
			if (snp == snp_leaf && snp_seq != s) {
				// Grace period s has ended already: nobody else would invoke these.
				srcu_schedule_cbs_sdp(sdp, do_norm ? SRCU_INTERVAL : 0);
				return;
			}
			if (!do_norm)
				srcu_request_exp(ssp, snp, s);
			return;
		}
		snp->srcu_have_cbs[idx] = s;
		if (snp == snp_leaf)
			snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
		if (!do_norm && ULONG_CMP_LT(snp->srcu_gp_seq_needed_exp, s))
			snp->srcu_gp_seq_needed_exp = s;
		spin_unlock_irqrestore(&snp->lock, flags);
	}

	spin_lock_irqsave(&ssp->lock, flags);
	if (ULONG_CMP_LT(ssp->srcu_gp_seq_needed, s))
		smp_store_release(&ssp->srcu_gp_seq_needed, s);
	if (!do_norm && ULONG_CMP_LT(ssp->srcu_gp_seq_needed_exp, s))
		ssp->srcu_gp_seq_needed_exp = s;
	if (!rcu_seq_done(&ssp->srcu_gp_seq, s) && rcu_seq_state(ssp->srcu_gp_seq) == SRCU_STATE_IDLE) {
		WARN_ON_ONCE(ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed));
		srcu_start_gp(ssp);
		raw_spin_lock(&srcu_early_lock);
		if (srcu_ready) {
			raw_spin_unlock(&srcu_early_lock);
			queue_delayed_work(rcu_gp_wq, &ssp->work, srcu_get_delay(ssp));
		} else {
			if (list_empty(&ssp->work.work.entry))
				list_add(&ssp->work.work.entry, &srcu_early_list);
			raw_spin_unlock(&srcu_early_lock);
		}
	}
	spin_unlock_irqrestore(&ssp->lock, flags);
}

static void __call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func, bool do_norm)
{
	check_init_srcu_struct(ssp);
	rhp->func = func;
	// Inside a reader of its own: cleanup_srcu_struct cannot free the domain under us. Not
	// preemptible meanwhile: the worker the request wakes on this CPU would otherwise
	// preempt us inside that reader and then scan for it.
	preempt_disable();
	int idx = __srcu_read_lock(ssp);
	unsigned long flags;
	local_irq_save(flags);
	struct srcu_data *sdp = this_cpu_ptr(ssp->sda);
	spin_lock(&sdp->lock);
	rcu_segcblist_enqueue(&sdp->srcu_cblist, rhp, false);
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_gp_seq));
	unsigned long s = rcu_seq_snap(&ssp->srcu_gp_seq);
	(void)rcu_segcblist_accelerate(&sdp->srcu_cblist, s);
	bool needgp = false, needexp = false;
	if (ULONG_CMP_LT(sdp->srcu_gp_seq_needed, s)) {
		sdp->srcu_gp_seq_needed = s;
		needgp = true;
	}
	if (!do_norm && ULONG_CMP_LT(sdp->srcu_gp_seq_needed_exp, s)) {
		sdp->srcu_gp_seq_needed_exp = s;
		needexp = true;
	}
	spin_unlock_irqrestore(&sdp->lock, flags);
	if (needgp)
		srcu_request_gp(ssp, sdp, s, do_norm);
	else if (needexp)
		srcu_request_exp(ssp, sdp->mynode, s);
	__srcu_read_unlock(ssp, idx);
	preempt_enable();
}

void call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func)
{
	__call_srcu(ssp, rhp, func, true);
}

static void srcu_wait_gp(struct srcu_struct *ssp, bool do_norm)
{
	// Before the scheduler, nothing else runs that could be reading.
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
		return;
	check_init_srcu_struct(ssp);
	struct rcu_synchronize rcu;
	init_completion(&rcu.completion);
	__call_srcu(ssp, &rcu.head, wakeme_after_rcu, do_norm);
	wait_for_completion(&rcu.completion);
	smp_mb(); // the caller's later accesses come after the grace period
}

void synchronize_srcu_expedited(struct srcu_struct *ssp)
{
	srcu_wait_gp(ssp, rcu_gp_is_normal());
}

// A guess that expediting costs nothing: no callbacks here, no grace period for a while,
// none wanted. Being wrong costs only a quicker grace period than needed.
static bool srcu_might_be_idle(struct srcu_struct *ssp)
{
	check_init_srcu_struct(ssp);
	unsigned long flags;
	local_irq_save(flags);
	struct srcu_data *sdp = this_cpu_ptr(ssp->sda);
	if (rcu_segcblist_pend_cbs(&sdp->srcu_cblist)) {
		local_irq_restore(flags);
		return false;
	}
	local_irq_restore(flags);

	unsigned long t = (unsigned long)ktime_get_mono_fast_ns();
	unsigned long end = READ_ONCE(ssp->srcu_last_gp_end);
	if (srcu_exp_holdoff == 0 || (ULONG_CMP_GE(t, end) && ULONG_CMP_LT(t, end + srcu_exp_holdoff)))
		return false;
	unsigned long curseq = rcu_seq_current(&ssp->srcu_gp_seq);
	smp_mb(); // the sequence before the request number
	if (ULONG_CMP_LT(curseq, READ_ONCE(ssp->srcu_gp_seq_needed)))
		return false;
	smp_mb(); // and before the sequence's second read
	if (curseq != rcu_seq_current(&ssp->srcu_gp_seq))
		return false;
	return true;
}

void synchronize_srcu(struct srcu_struct *ssp)
{
	if (srcu_might_be_idle(ssp) || rcu_gp_is_expedited())
		synchronize_srcu_expedited(ssp);
	else
		srcu_wait_gp(ssp, true);
}

static void srcu_barrier_cb(struct rcu_head *rhp)
{
	struct srcu_data *sdp = container_of(rhp, struct srcu_data, srcu_barrier_head);
	struct srcu_struct *ssp = sdp->ssp;
	if (atomic_dec_and_test(&ssp->srcu_barrier_cpu_cnt))
		complete(&ssp->srcu_barrier_completion);
}

void srcu_barrier(struct srcu_struct *ssp)
{
	unsigned long s = rcu_seq_snap(&ssp->srcu_barrier_seq);
	check_init_srcu_struct(ssp);
	mutex_lock(&ssp->srcu_barrier_mutex);
	if (rcu_seq_done(&ssp->srcu_barrier_seq, s)) {
		smp_mb(); // the caller's later accesses after the barrier another caller ran
		mutex_unlock(&ssp->srcu_barrier_mutex);
		return;
	}
	rcu_seq_start(&ssp->srcu_barrier_seq);
	init_completion(&ssp->srcu_barrier_completion);
	// One count of our own, so that the barrier cannot complete while CPUs are added.
	atomic_set(&ssp->srcu_barrier_cpu_cnt, 1);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		spin_lock_irq(&sdp->lock);
		atomic_inc(&ssp->srcu_barrier_cpu_cnt);
		sdp->srcu_barrier_head.func = srcu_barrier_cb;
		if (!rcu_segcblist_entrain(&sdp->srcu_cblist, &sdp->srcu_barrier_head, false))
			atomic_dec(&ssp->srcu_barrier_cpu_cnt);
		spin_unlock_irq(&sdp->lock);
	}
	if (atomic_dec_and_test(&ssp->srcu_barrier_cpu_cnt))
		complete(&ssp->srcu_barrier_completion);
	wait_for_completion(&ssp->srcu_barrier_completion);
	rcu_seq_end(&ssp->srcu_barrier_seq);
	mutex_unlock(&ssp->srcu_barrier_mutex);
}

// Runs one pass of the state machine: start a grace period if one is wanted, scan the
// inactive bank and flip, scan the other bank and end it. A scan that still finds readers
// leaves the rest to the next pass.
static void srcu_advance_state(struct srcu_struct *ssp)
{
	mutex_lock(&ssp->srcu_gp_mutex);
	int idx = rcu_seq_state(smp_load_acquire(&ssp->srcu_gp_seq));
	if (idx == SRCU_STATE_IDLE) {
		spin_lock_irq(&ssp->lock);
		if (ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed)) {
			WARN_ON_ONCE(rcu_seq_state(ssp->srcu_gp_seq));
			spin_unlock_irq(&ssp->lock);
			mutex_unlock(&ssp->srcu_gp_mutex);
			return;
		}
		idx = rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq));
		if (idx == SRCU_STATE_IDLE)
			srcu_start_gp(ssp);
		spin_unlock_irq(&ssp->lock);
		if (idx != SRCU_STATE_IDLE) {
			mutex_unlock(&ssp->srcu_gp_mutex);
			return;
		}
	}

	if (rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) == SRCU_STATE_SCAN1) {
		idx = 1 ^ (ssp->srcu_idx & 1);
		if (!srcu_bank_idle(ssp, idx, 1)) {
			mutex_unlock(&ssp->srcu_gp_mutex);
			return;
		}
		srcu_flip(ssp);
		spin_lock_irq(&ssp->lock);
		rcu_seq_set_state(&ssp->srcu_gp_seq, SRCU_STATE_SCAN2);
		spin_unlock_irq(&ssp->lock);
	}

	if (rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) == SRCU_STATE_SCAN2) {
		idx = 1 ^ (ssp->srcu_idx & 1);
		if (!srcu_bank_idle(ssp, idx, 2)) {
			mutex_unlock(&ssp->srcu_gp_mutex);
			return;
		}
		srcu_end_gp(ssp); // releases srcu_gp_mutex
		return;
	}
	mutex_unlock(&ssp->srcu_gp_mutex);
}

static void srcu_requeue_work(struct srcu_struct *ssp, unsigned long delay)
{
	bool pushgp = true;
	spin_lock_irq(&ssp->lock);
	if (ULONG_CMP_GE(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed)) {
		if (!WARN_ON_ONCE(rcu_seq_state(ssp->srcu_gp_seq)))
			pushgp = false; // everything asked for is done
	} else if (!rcu_seq_state(ssp->srcu_gp_seq)) {
		srcu_start_gp(ssp);
	}
	spin_unlock_irq(&ssp->lock);
	if (pushgp)
		queue_delayed_work(rcu_gp_wq, &ssp->work, delay);
}

// An expedited grace period retries at once, but not for ever: the reader it waits for may
// be a task this very worker preempted on its CPU, which gets the CPU back only when a tick
// preempts the worker in turn. After a few passes that got nowhere the normal interval
// paces the scans, so that the reader runs and leaves; the next pass that moves the grace
// period on retries at once again.
static unsigned long srcu_retry_delay(struct srcu_struct *ssp, unsigned long seq_before)
{
	unsigned long delay = srcu_get_delay(ssp);
	if (delay || READ_ONCE(ssp->srcu_gp_seq) != seq_before) {
		ssp->srcu_n_exp_nodelay = 0;
		return delay;
	}
	if (ssp->srcu_n_exp_nodelay < SRCU_MAX_NODELAY_PASSES) {
		ssp->srcu_n_exp_nodelay++;
		return 0;
	}
	return SRCU_INTERVAL;
}

static void srcu_gp_work(struct work_struct *work)
{
	struct srcu_struct *ssp = container_of(to_delayed_work(work), struct srcu_struct, work);
	unsigned long seq = READ_ONCE(ssp->srcu_gp_seq);
	srcu_advance_state(ssp);
	srcu_requeue_work(ssp, srcu_retry_delay(ssp, seq));
}

static void srcu_cb_work(struct work_struct *work)
{
	struct srcu_data *sdp = container_of(work, struct srcu_data, work);
	struct srcu_struct *ssp = sdp->ssp;
	struct rcu_cblist ready_cbs;
	rcu_cblist_init(&ready_cbs);
	spin_lock_irq(&sdp->lock);
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_gp_seq));
	if (sdp->srcu_cblist_invoking || !rcu_segcblist_ready_cbs(&sdp->srcu_cblist)) {
		spin_unlock_irq(&sdp->lock);
		return;
	}
	sdp->srcu_cblist_invoking = true;
	rcu_segcblist_extract_done_cbs(&sdp->srcu_cblist, &ready_cbs);
	spin_unlock_irq(&sdp->lock);
	for (struct rcu_head *rhp = rcu_cblist_dequeue(&ready_cbs); rhp; rhp = rcu_cblist_dequeue(&ready_cbs)) {
		local_bh_disable();
		rhp->func(rhp);
		local_bh_enable();
	}
	spin_lock_irq(&sdp->lock);
	rcu_segcblist_insert_count(&sdp->srcu_cblist, &ready_cbs);
	(void)rcu_segcblist_accelerate(&sdp->srcu_cblist, rcu_seq_snap(&ssp->srcu_gp_seq));
	sdp->srcu_cblist_invoking = false;
	bool more = rcu_segcblist_ready_cbs(&sdp->srcu_cblist);
	spin_unlock_irq(&sdp->lock);
	if (more)
		srcu_schedule_cbs_sdp(sdp, 0);
}

void cleanup_srcu_struct(struct srcu_struct *ssp)
{
	// A domain still in use is leaked rather than freed under its users.
	if (WARN_ON(!srcu_get_delay(ssp)))
		return;
	if (WARN_ON(srcu_readers_active(ssp)))
		return;
	flush_delayed_work(&ssp->work);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		del_timer_sync(&sdp->delay_work);
		flush_work(&sdp->work);
		if (WARN_ON(rcu_segcblist_n_cbs(&sdp->srcu_cblist)))
			return;
	}
	if (WARN_ON(rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) != SRCU_STATE_IDLE) ||
	    WARN_ON(srcu_readers_active(ssp))) {
		pr_info("%s: Active srcu_struct %p state: %d\n", __func__, ssp,
			rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)));
		return;
	}
	// Per-CPU data placed at build time belongs to the image (or a module), not to the
	// allocator.
	if (!ssp->sda_is_static) {
		free_percpu(ssp->sda);
		ssp->sda = nullptr;
	}
}

unsigned long srcu_batches_completed(struct srcu_struct *ssp)
{
	return READ_ONCE(ssp->srcu_idx);
}

void srcutorture_get_gp_data(int test_type, struct srcu_struct *ssp, int *flags, unsigned long *gp_seq)
{
	if (test_type != SRCU_FLAVOR)
		return;
	*flags = 0;
	*gp_seq = rcu_seq_current(&ssp->srcu_gp_seq);
}

void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf)
{
	int idx = (int)(READ_ONCE(ssp->srcu_idx) & 0x1);
	// One line: " %d(%ld,%ld %c)" is at most 2 + 2 * 21 + 6 characters per CPU.
	char line[NR_CPUS * 50 + 64];
	size_t len = 0;
	long s0 = 0, s1 = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);
		unsigned long u0 = READ_ONCE(sdp->srcu_unlock_count[!idx]);
		unsigned long u1 = READ_ONCE(sdp->srcu_unlock_count[idx]);
		smp_rmb(); // exits before entries: a reader is never counted as negative
		unsigned long l0 = READ_ONCE(sdp->srcu_lock_count[!idx]);
		unsigned long l1 = READ_ONCE(sdp->srcu_lock_count[idx]);
		long c0 = (long)(l0 - u0), c1 = (long)(l1 - u1);
		len += (size_t)scnprintf(line + len, sizeof(line) - len, " %d(%ld,%ld %c)", cpu, c0, c1,
					 "C."[rcu_segcblist_empty(&sdp->srcu_cblist)]);
		s0 += c0;
		s1 += c1;
	}
	pr_alert("%s%s Tree SRCU g%ld per-CPU(idx=%d):%s T(%ld,%ld)\n", tt, tf,
		 (long)rcu_seq_current(&ssp->srcu_gp_seq), idx, line, s0, s1);
}

void srcu_init(void)
{
	raw_spin_lock(&srcu_early_lock);
	srcu_ready = true;
	while (!list_empty(&srcu_early_list)) {
		struct srcu_struct *ssp = list_first_entry(&srcu_early_list, struct srcu_struct, work.work.entry);
		list_del_init(&ssp->work.work.entry);
		raw_spin_unlock(&srcu_early_lock);
		queue_work(rcu_gp_wq, &ssp->work.work);
		raw_spin_lock(&srcu_early_lock);
	}
	raw_spin_unlock(&srcu_early_lock);
}

static int srcu_bootup_announce(void)
{
	pr_info("Hierarchical SRCU implementation.\n");
	if (srcu_exp_holdoff != DEFAULT_SRCU_EXP_HOLDOFF)
		pr_info("\tNon-default auto-expedite holdoff of %lu ns.\n", srcu_exp_holdoff);
	return 0;
}
early_initcall(srcu_bootup_announce);
