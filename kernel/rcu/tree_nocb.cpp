// Callback offloading: the CPUs named on the boot line hand their callbacks to kernel
// threads, so that no softirq work lands on them. Each such CPU has a callback thread; about
// the square root of their number share a grace-period thread each, which waits for grace
// periods on behalf of its group and wakes the callback threads whose callbacks are ready.
//
// Lock order: a CPU's nocb_lock, then its nocb_bypass_lock or its leaf's lock; a leader's
// nocb_gp_lock alone.
#define pr_fmt(fmt) "rcu: " fmt

#include <ombri/bitmap.h>
#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/math.h>
#include <ombri/moduleparam.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/swait.h>
#include <ombri/timer.h>

#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

struct cpumask rcu_nocb_cpus;
bool rcu_nocb_poll;
// CPUs per grace-period thread; -1 (or anything below 1): about the square root of the
// number of CPUs.
int rcu_nocb_gp_stride = -1;
module_param(rcu_nocb_gp_stride, int, 0444);
// Enqueues per jiffy that still take the main list's lock; beyond, the bypass list.
int nocb_nobypass_lim_per_jiffy = 16 * 1000 / HZ;
module_param(nocb_nobypass_lim_per_jiffy, int, 0);

static bool rcu_nocb_all_word(const char *str)
{
	return tolower(str[0]) == 'a' && tolower(str[1]) == 'l' && tolower(str[2]) == 'l' && !str[3];
}

// Every CPU there can be: a list that does not parse offloads them all rather than none, as
// whoever asked wanted some CPUs kept quiet.
static void rcu_nocb_set_all(void)
{
	cpumask_clear(&rcu_nocb_cpus);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		cpumask_set_cpu(cpu, &rcu_nocb_cpus);
}

int rcu_nocb_setup(char *str)
{
	if (rcu_nocb_all_word(str)) {
		rcu_nocb_set_all();
		return 1;
	}
	cpumask_clear(&rcu_nocb_cpus);
	if (bitmap_parselist(str, cpumask_bits(&rcu_nocb_cpus), NR_CPUS) < 0) {
		pr_warn("rcu_nocbs= bad CPU range, all CPUs set\n");
		rcu_nocb_set_all();
	}
	return 1;
}
__setup("rcu_nocbs=", rcu_nocb_setup);

int parse_rcu_nocb_poll(char *)
{
	rcu_nocb_poll = true;
	return 0;
}
early_param("rcu_nocb_poll", parse_rcu_nocb_poll);

// The group size: a value below 1 would make every group boundary a division by zero, so
// it means "computed" like -1 does.
static int rcu_nocb_stride(void)
{
	int ls = READ_ONCE(rcu_nocb_gp_stride);
	if (ls < 1) {
		unsigned long root = int_sqrt(nr_cpu_ids);
		ls = (int)(nr_cpu_ids / (root ? root : 1));
		WRITE_ONCE(rcu_nocb_gp_stride, ls);
	}
	return ls;
}

// Groups the offloaded CPUs in order: the first CPU at or past each multiple of the stride
// leads a group, the others are chained behind it.
void rcu_organize_nocb_kthreads(void)
{
	int ls = rcu_nocb_stride();
	int nl = 0;
	bool firsttime = true;
	bool gotnocbs = false;
	bool gotnocbscbs = true;
	struct rcu_cpu_data *rdp_gp = nullptr;
	struct rcu_cpu_data *rdp_prev = nullptr;
	int cpu;

	for_each_cpu(cpu, &rcu_nocb_cpus) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		rdp->nocb_next_cb_rdp = nullptr;
		if (cpu >= nl) {
			nl = (cpu + ls) / ls * ls;
			rdp->nocb_gp_rdp = rdp;
			rdp_gp = rdp;
			if (dump_tree) {
				if (!firsttime)
					pr_cont("%s\n", gotnocbscbs ? "" : " (self only)");
				gotnocbscbs = false;
				firsttime = false;
				pr_alert("%s: No-CB GP kthread CPU %d:", __func__, cpu);
			}
			gotnocbs = true;
		} else {
			gotnocbscbs = true;
			rdp->nocb_gp_rdp = rdp_gp;
			rdp_prev->nocb_next_cb_rdp = rdp;
			if (dump_tree)
				pr_cont(" %d", cpu);
		}
		rdp_prev = rdp;
	}
	if (gotnocbs && dump_tree)
		pr_cont("%s\n", gotnocbscbs ? "" : " (self only)");
}

static bool rcu_nocb_offloaded(struct rcu_cpu_data *rdp)
{
	return rcu_segcblist_is_offloaded(&rdp->cblist);
}

// Before any callback runs there: the list becomes the threads' to serve.
static void rcu_nocb_offload_list(struct rcu_cpu_data *rdp)
{
	if (rcu_segcblist_empty(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);
	rdp->cblist.offloaded = 1;
}

// Applies the boot line's mask once the per-CPU data exists, before any callback runs on
// those CPUs.
void rcu_init_nohz(void)
{
	if (!cpumask_subset(&rcu_nocb_cpus, cpu_possible_mask)) {
		pr_info("\tNote: kernel parameter 'rcu_nocbs=', 'nohz_full', or 'isolcpus=' contains nonexistent CPUs.\n");
		cpumask_and(&rcu_nocb_cpus, cpu_possible_mask, &rcu_nocb_cpus);
	}
	if (cpumask_empty(&rcu_nocb_cpus))
		pr_info("\tOffload RCU callbacks from CPUs: (none).\n");
	else
		pr_info("\tOffload RCU callbacks from CPUs: %*pbl.\n", cpumask_pr_args(&rcu_nocb_cpus));
	if (rcu_nocb_poll)
		pr_info("\tPoll for callbacks from no-CBs CPUs.\n");

	int cpu;
	for_each_cpu(cpu, &rcu_nocb_cpus)
		rcu_nocb_offload_list(per_cpu_ptr(&rcu_data, cpu));
	rcu_organize_nocb_kthreads();
}

// The callback list's lock while it is offloaded; the caller has interrupts off.
void rcu_nocb_list_lock(struct rcu_cpu_data *rdp)
{
	if (rcu_nocb_offloaded(rdp))
		raw_spin_lock(&rdp->nocb_lock);
}

void rcu_nocb_list_unlock(struct rcu_cpu_data *rdp)
{
	if (rcu_nocb_offloaded(rdp))
		raw_spin_unlock(&rdp->nocb_lock);
}

void rcu_nocb_list_unlock_irqrestore(struct rcu_cpu_data *rdp, unsigned long flags)
{
	if (rcu_nocb_offloaded(rdp))
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
	else
		local_irq_restore(flags);
}

#define rcu_nocb_lock_irqsave(rdp, flags) do { \
	local_irq_save(flags); \
	rcu_nocb_list_lock(rdp); \
} while (0)

// The bypass lock is the owning CPU's; anyone else marks the contention, so that the owner
// stops taking it (it waits for the mark to go) until they are through.
static void rcu_nocb_bypass_lock(struct rcu_cpu_data *rdp)
{
	if (raw_spin_trylock(&rdp->nocb_bypass_lock))
		return;
	atomic_inc(&rdp->nocb_lock_contended);
	WARN_ON_ONCE((int)smp_processor_id() != rdp->cpu);
	smp_mb__after_atomic(); // the mark is seen before we spin
	raw_spin_lock(&rdp->nocb_bypass_lock);
	smp_mb__before_atomic(); // we hold the lock before the mark goes
	atomic_dec(&rdp->nocb_lock_contended);
}

static void rcu_nocb_wait_contended(struct rcu_cpu_data *rdp)
{
	WARN_ON_ONCE((int)smp_processor_id() != rdp->cpu);
	while (WARN_ON_ONCE(atomic_read(&rdp->nocb_lock_contended)))
		cpu_relax();
}

static void rcu_nocb_bypass_unlock(struct rcu_cpu_data *rdp)
{
	raw_spin_unlock(&rdp->nocb_bypass_lock);
}

static bool rcu_head_is_lazy(struct rcu_head *rhp)
{
	return (unsigned long)rhp->func < 4096;
}

// Counted in the main list first, so that a barrier never sees fewer callbacks than exist.
static void rcu_nocb_count_one(struct rcu_cpu_data *rdp)
{
	smp_mb__before_atomic();
	atomic_long_inc(&rdp->cblist.len);
	smp_mb__after_atomic();
}

// Moves the bypass (and rhp, if given) behind the main list's unnumbered callbacks. Called
// with nocb_lock held and the bypass lock taken; releases the bypass lock. False when rhp
// was given but the bypass is empty: the caller queues rhp on the main list itself.
static bool rcu_nocb_do_flush_bypass(struct rcu_cpu_data *rdp, struct rcu_head *rhp, unsigned long j)
{
	WARN_ON_ONCE(!rcu_nocb_offloaded(rdp));
	if (rhp && !READ_ONCE(rdp->nocb_bypass.len)) {
		rcu_nocb_bypass_unlock(rdp);
		return false;
	}
	if (rhp) {
		rcu_nocb_count_one(rdp);
		rcu_cblist_enqueue(&rdp->nocb_bypass, rhp);
		if (rcu_head_is_lazy(rhp))
			rdp->nocb_bypass.len_lazy++;
	}
	rdp->cblist.len_lazy += rdp->nocb_bypass.len_lazy;
	rcu_segcblist_insert_pend_cbs(&rdp->cblist, &rdp->nocb_bypass);
	rcu_cblist_init(&rdp->nocb_bypass);
	WRITE_ONCE(rdp->nocb_bypass_first, j);
	rcu_nocb_bypass_unlock(rdp);
	return true;
}

bool rcu_nocb_flush_bypass(struct rcu_cpu_data *rdp, struct rcu_head *rhp, unsigned long j)
{
	if (!rcu_nocb_offloaded(rdp))
		return true;
	rcu_nocb_bypass_lock(rdp);
	return rcu_nocb_do_flush_bypass(rdp, rhp, j);
}

// The group thread's form: it must not keep the owner waiting on the bypass lock.
static bool rcu_nocb_try_flush_bypass(struct rcu_cpu_data *rdp, unsigned long j)
{
	if (!rcu_nocb_offloaded(rdp) || !READ_ONCE(rdp->nocb_bypass.len))
		return true;
	if (!raw_spin_trylock(&rdp->nocb_bypass_lock))
		return false;
	return rcu_nocb_do_flush_bypass(rdp, nullptr, j);
}

// Advances without waking anyone: only when the leaf shows a grace period running and its
// lock is free, since the callers may hold locks the grace-period thread's wake-up takes.
static void rcu_cblist_advance_nowake(struct rcu_node *rnp, struct rcu_cpu_data *rdp)
{
	if (!rcu_seq_state(rcu_seq_current(&rnp->gp_seq)) || !raw_spin_trylock(&rnp->lock))
		return;
	WARN_ON_ONCE(rcu_cblist_advance(rnp, rdp));
	raw_spin_unlock(&rnp->lock);
}

// The list's next grace period has ended at its leaf.
static bool rcu_nocb_next_gp_done(struct rcu_cpu_data *rdp)
{
	unsigned long cur_gp_seq;
	return rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) &&
	       rcu_seq_done(&rdp->mynode->gp_seq, cur_gp_seq);
}

// Wakes the group's thread; releases nocb_lock and restores flags.
static void wake_nocb_gp(struct rcu_cpu_data *rdp, bool force, unsigned long flags)
{
	struct rcu_cpu_data *rdp_gp = rdp->nocb_gp_rdp;
	if (!READ_ONCE(rdp_gp->nocb_gp_kthread)) {
		rcu_nocb_list_unlock_irqrestore(rdp, flags);
		return;
	}
	del_timer(&rdp->nocb_timer);
	rcu_nocb_list_unlock_irqrestore(rdp, flags);
	bool needwake = false;
	raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
	if (force || READ_ONCE(rdp_gp->nocb_gp_sleep)) {
		WRITE_ONCE(rdp_gp->nocb_gp_sleep, false);
		needwake = true;
	}
	raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
	if (needwake)
		swake_up_one(&rdp_gp->nocb_gp_wq);
}

// A wake-up from a context that may hold scheduler locks goes through the next jiffy's timer.
static void wake_nocb_gp_defer(struct rcu_cpu_data *rdp, int waketype)
{
	if (rdp->nocb_defer_wakeup == RCU_NOCB_WAKE_NOT)
		mod_timer(&rdp->nocb_timer, jiffies + 1);
	if (rdp->nocb_defer_wakeup < waketype)
		WRITE_ONCE(rdp->nocb_defer_wakeup, waketype);
}

bool rcu_nocb_try_bypass(struct rcu_cpu_data *rdp, struct rcu_head *rhp, bool *was_alldone, unsigned long flags)
{
	unsigned long j = jiffies;
	long ncbs = READ_ONCE(rdp->nocb_bypass.len);

	if (!rcu_nocb_offloaded(rdp)) {
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		return false;
	}
	// Until the threads exist nothing drains a bypass: use the main list.
	if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING) {
		rcu_nocb_list_lock(rdp);
		WARN_ON_ONCE(READ_ONCE(rdp->nocb_bypass.len));
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		return false;
	}

	// How many enqueues this jiffy; a quiet jiffy pays the earlier burst back.
	int lim = READ_ONCE(nocb_nobypass_lim_per_jiffy);
	if (j == rdp->nocb_nobypass_last) {
		rdp->nocb_nobypass_count++;
	} else {
		WRITE_ONCE(rdp->nocb_nobypass_last, j);
		int c = rdp->nocb_nobypass_count - lim;
		if (c > lim)
			c = lim;
		if (c < 0)
			c = 0;
		rdp->nocb_nobypass_count = c;
	}

	// A light load goes to the main list, taking along whatever the bypass holds.
	if (rdp->nocb_nobypass_count < lim) {
		rcu_nocb_list_lock(rdp);
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, j));
		WARN_ON_ONCE(READ_ONCE(rdp->nocb_bypass.len));
		return false;
	}

	// An old or full bypass is flushed with this callback.
	if ((ncbs && j != READ_ONCE(rdp->nocb_bypass_first)) || ncbs >= qhimark) {
		rcu_nocb_list_lock(rdp);
		if (!rcu_nocb_flush_bypass(rdp, rhp, j)) {
			*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
			return false;
		}
		if (j != rdp->nocb_gp_adv_time && rcu_nocb_next_gp_done(rdp)) {
			rcu_cblist_advance_nowake(rdp->mynode, rdp);
			rdp->nocb_gp_adv_time = j;
		}
		rcu_nocb_list_unlock_irqrestore(rdp, flags);
		return true;
	}

	// Into the bypass.
	rcu_nocb_wait_contended(rdp);
	rcu_nocb_bypass_lock(rdp);
	ncbs = READ_ONCE(rdp->nocb_bypass.len);
	rcu_nocb_count_one(rdp);
	rcu_cblist_enqueue(&rdp->nocb_bypass, rhp);
	if (rcu_head_is_lazy(rhp))
		rdp->nocb_bypass.len_lazy++;
	if (!ncbs)
		WRITE_ONCE(rdp->nocb_bypass_first, j);
	rcu_nocb_bypass_unlock(rdp);
	smp_mb(); // the callback is seen before the check below
	if (ncbs) {
		local_irq_restore(flags);
		return true;
	}
	// The first callback of the bypass: the group thread may be asleep with nothing to do.
	rcu_nocb_list_lock(rdp);
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		wake_nocb_gp(rdp, false, flags);
	else
		rcu_nocb_list_unlock_irqrestore(rdp, flags);
	return true;
}

void rcu_nocb_wake_after_enqueue(struct rcu_cpu_data *rdp, bool was_alldone, unsigned long flags)
{
	struct task_struct *t = READ_ONCE(rdp->nocb_gp_kthread);
	if (rcu_nocb_poll || !t) {
		rcu_nocb_list_unlock_irqrestore(rdp, flags);
		return;
	}
	long len = rcu_segcblist_n_cbs(&rdp->cblist);
	if (was_alldone) {
		rdp->qlen_last_fqs_check = len;
		if (!irqs_disabled_flags(flags)) {
			wake_nocb_gp(rdp, false, flags);
		} else {
			wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE);
			rcu_nocb_list_unlock_irqrestore(rdp, flags);
		}
	} else if (len > rdp->qlen_last_fqs_check + qhimark) {
		// A long queue: push it along, and make sure its thread looks soon.
		rdp->qlen_last_fqs_check = len;
		unsigned long j = jiffies;
		if (j != rdp->nocb_gp_adv_time && rcu_nocb_next_gp_done(rdp)) {
			rcu_cblist_advance_nowake(rdp->mynode, rdp);
			rdp->nocb_gp_adv_time = j;
		}
		smp_mb(); // the advance is seen before the sleep check
		if ((rdp->nocb_cb_sleep || !rcu_segcblist_ready_cbs(&rdp->cblist)) &&
		    !timer_pending(&rdp->nocb_bypass_timer))
			wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE_FORCE);
		rcu_nocb_list_unlock_irqrestore(rdp, flags);
	} else {
		rcu_nocb_list_unlock_irqrestore(rdp, flags);
	}
}

void rcu_nocb_wake_after_merge(struct rcu_cpu_data *rdp, unsigned long flags)
{
	rcu_nocb_wake_after_enqueue(rdp, true, flags);
}

// A bypass left alone is flushed by its leader two jiffies on, as if its first callback
// had just come.
static void do_nocb_bypass_wakeup_timer(struct timer_list *t)
{
	struct rcu_cpu_data *rdp = from_timer(rdp, t, nocb_bypass_timer);
	unsigned long flags;
	rcu_nocb_lock_irqsave(rdp, flags);
	smp_mb(); // the timer's firing is seen before the list is looked at
	rcu_nocb_wake_after_enqueue(rdp, true, flags);
}

bool rcu_nocb_need_deferred_wakeup(struct rcu_cpu_data *rdp)
{
	return READ_ONCE(rdp->nocb_defer_wakeup);
}

static void do_nocb_deferred_wakeup_common(struct rcu_cpu_data *rdp)
{
	unsigned long flags;
	rcu_nocb_lock_irqsave(rdp, flags);
	if (!rcu_nocb_need_deferred_wakeup(rdp)) {
		rcu_nocb_list_unlock_irqrestore(rdp, flags);
		return;
	}
	int ndw = READ_ONCE(rdp->nocb_defer_wakeup);
	WRITE_ONCE(rdp->nocb_defer_wakeup, RCU_NOCB_WAKE_NOT);
	wake_nocb_gp(rdp, ndw == RCU_NOCB_WAKE_FORCE, flags);
}

static void do_nocb_deferred_wakeup_timer(struct timer_list *t)
{
	struct rcu_cpu_data *rdp = from_timer(rdp, t, nocb_timer);
	do_nocb_deferred_wakeup_common(rdp);
}

void do_nocb_deferred_wakeup(struct rcu_cpu_data *rdp)
{
	if (rcu_nocb_need_deferred_wakeup(rdp))
		do_nocb_deferred_wakeup_common(rdp);
}

void rcu_nocb_gp_cleanup(struct swait_queue_head *sq)
{
	swake_up_all(sq);
}

struct swait_queue_head *rcu_nocb_gp_get(struct rcu_node *rnp)
{
	return &rnp->nocb_gp_wq[rcu_seq_ctr(rnp->gp_seq) & 0x1];
}

// One pass of a group thread over its members, then its sleep: on its own queue when no
// member waits for a grace period, else on the leaf's queue for the earliest one.
static void nocb_gp_wait(struct rcu_cpu_data *my_rdp)
{
	bool bypass = false;
	bool needwait_gp = false;
	unsigned long wait_gp_seq = 0;
	unsigned long j = jiffies;
	unsigned long flags;

	for (struct rcu_cpu_data *rdp = my_rdp; rdp; rdp = rdp->nocb_next_cb_rdp) {
		rcu_nocb_lock_irqsave(rdp, flags);
		long bypass_ncbs = READ_ONCE(rdp->nocb_bypass.len);
		if (bypass_ncbs && (time_after(j, READ_ONCE(rdp->nocb_bypass_first) + 1) || bypass_ncbs > 2 * qhimark)) {
			(void)rcu_nocb_try_flush_bypass(rdp, j);
			bypass_ncbs = READ_ONCE(rdp->nocb_bypass.len);
		} else if (!bypass_ncbs && rcu_segcblist_empty(&rdp->cblist)) {
			rcu_nocb_list_unlock_irqrestore(rdp, flags);
			continue;
		}
		if (bypass_ncbs) {
			bypass = true;
			// The bypass timer will look again: no deferred wake-up needed.
			WRITE_ONCE(my_rdp->nocb_defer_wakeup, RCU_NOCB_WAKE_NOT);
			del_timer(&my_rdp->nocb_timer);
		}
		struct rcu_node *rnp = rdp->mynode;
		bool needwake_gp = false;
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL) || rcu_nocb_next_gp_done(rdp)) {
			raw_spin_lock(&rnp->lock);
			needwake_gp = rcu_cblist_advance(rnp, rdp);
			raw_spin_unlock(&rnp->lock);
		}
		WARN_ON_ONCE(!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL));
		unsigned long cur_gp_seq;
		if (rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) &&
		    (!needwait_gp || ULONG_CMP_LT(cur_gp_seq, wait_gp_seq))) {
			wait_gp_seq = cur_gp_seq;
			needwait_gp = true;
		}
		bool needwake = false;
		if (rcu_segcblist_ready_cbs(&rdp->cblist)) {
			needwake = rdp->nocb_cb_sleep;
			WRITE_ONCE(rdp->nocb_cb_sleep, false);
			smp_mb(); // the flag is clear before the thread is woken
		}
		rcu_nocb_list_unlock_irqrestore(rdp, flags);
		if (needwake)
			swake_up_one(&rdp->nocb_cb_wq);
		if (needwake_gp)
			rcu_wake_gp_kthread();
	}

	my_rdp->nocb_gp_bypass = bypass;
	my_rdp->nocb_gp_gp = needwait_gp;
	my_rdp->nocb_gp_seq = needwait_gp ? wait_gp_seq : 0;
	if (bypass && !rcu_nocb_poll) {
		raw_spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
		mod_timer(&my_rdp->nocb_bypass_timer, j + 2);
		raw_spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);
	}
	if (rcu_nocb_poll) {
		schedule_timeout_interruptible(1);
	} else if (!needwait_gp) {
		(void)swait_event_interruptible_exclusive(my_rdp->nocb_gp_wq, !READ_ONCE(my_rdp->nocb_gp_sleep));
	} else {
		struct rcu_node *rnp = my_rdp->mynode;
		(void)swait_event_interruptible_exclusive(
			rnp->nocb_gp_wq[rcu_seq_ctr(wait_gp_seq) & 0x1],
			rcu_seq_done(&rnp->gp_seq, wait_gp_seq) || !READ_ONCE(my_rdp->nocb_gp_sleep));
	}
	if (!rcu_nocb_poll) {
		raw_spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
		if (bypass)
			del_timer(&my_rdp->nocb_bypass_timer);
		WRITE_ONCE(my_rdp->nocb_gp_sleep, true);
		raw_spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);
	}
	my_rdp->nocb_gp_seq = (unsigned long)-1;
	WARN_ON(signal_pending(current));
}

static int rcu_nocb_gp_kthread(void *arg)
{
	struct rcu_cpu_data *rdp = static_cast<struct rcu_cpu_data *>(arg);
	for (;;) {
		WRITE_ONCE(rdp->nocb_gp_loops, rdp->nocb_gp_loops + 1);
		nocb_gp_wait(rdp);
		WRITE_ONCE(current->rcu_tasks_holdout, false);
	}
	return 0;
}

// A callback thread runs for long stretches in the kernel: it tells the grace periods it is
// not inside a reader between batches, as a brief idle period would.
static void rcu_momentary_dyntick_idle(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	WRITE_ONCE(rdp->rcu_heavy_qs_wanted, false);
	int special = atomic_add_return(2 * RCU_DYNTICK_CTRL_CTR, &rdp->dynticks);
	WARN_ON_ONCE(!(special & RCU_DYNTICK_CTRL_CTR));
	rcu_preempt_deferred_qs(current);
}

static void nocb_cb_wait(struct rcu_cpu_data *rdp)
{
	unsigned long flags;

	local_irq_save(flags);
	rcu_momentary_dyntick_idle();
	local_irq_restore(flags);
	local_bh_disable();
	rcu_invoke_batch(rdp);
	local_bh_enable();

	struct rcu_node *rnp = rdp->mynode;
	bool needwake_gp = false;
	rcu_nocb_lock_irqsave(rdp, flags);
	if (rcu_nocb_next_gp_done(rdp) && raw_spin_trylock(&rnp->lock)) {
		needwake_gp = rcu_cblist_advance(rnp, rdp);
		raw_spin_unlock(&rnp->lock);
	}
	if (rcu_segcblist_ready_cbs(&rdp->cblist)) {
		rcu_nocb_list_unlock_irqrestore(rdp, flags);
		if (needwake_gp)
			rcu_wake_gp_kthread();
		return;
	}
	WRITE_ONCE(rdp->nocb_cb_sleep, true);
	rcu_nocb_list_unlock_irqrestore(rdp, flags);
	if (needwake_gp)
		rcu_wake_gp_kthread();
	(void)swait_event_interruptible_exclusive(rdp->nocb_cb_wq, !smp_load_acquire(&rdp->nocb_cb_sleep));
	WARN_ON(signal_pending(current));
}

static int rcu_nocb_cb_kthread(void *arg)
{
	struct rcu_cpu_data *rdp = static_cast<struct rcu_cpu_data *>(arg);
	for (;;)
		nocb_cb_wait(rdp);
	return 0;
}

void rcu_boot_init_nocb_percpu_data(struct rcu_cpu_data *rdp)
{
	__init_swait_queue_head(&rdp->nocb_cb_wq, "&rdp->nocb_cb_wq", nullptr);
	__init_swait_queue_head(&rdp->nocb_gp_wq, "&rdp->nocb_gp_wq", nullptr);
	raw_spin_lock_init(&rdp->nocb_lock);
	raw_spin_lock_init(&rdp->nocb_bypass_lock);
	raw_spin_lock_init(&rdp->nocb_gp_lock);
	timer_setup(&rdp->nocb_timer, do_nocb_deferred_wakeup_timer, 0);
	timer_setup(&rdp->nocb_bypass_timer, do_nocb_bypass_wakeup_timer, 0);
	rcu_cblist_init(&rdp->nocb_bypass);
}

void rcu_spawn_one_nocb_kthread(int cpu)
{
	struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	if (!rcu_nocb_offloaded(rdp) || rdp->nocb_cb_kthread)
		return;
	struct rcu_cpu_data *rdp_gp = rdp->nocb_gp_rdp;
	if (!rdp_gp->nocb_gp_kthread) {
		struct task_struct *t = kthread_create(rcu_nocb_gp_kthread, rdp_gp, "rcuog/%d", rdp_gp->cpu);
		if (WARN_ONCE(IS_ERR(t), "%s: Could not start rcuo GP kthread, OOM is now expected behavior\n",
			      __func__))
			return;
		wake_up_process(t);
		WRITE_ONCE(rdp_gp->nocb_gp_kthread, t);
	}
	struct task_struct *t = kthread_create(rcu_nocb_cb_kthread, rdp, "rcuo%c/%d", rcu_state.abbr, cpu);
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start rcuo CB kthread, OOM is now expected behavior\n", __func__))
		return;
	wake_up_process(t);
	WRITE_ONCE(rdp->nocb_cb_kthread, t);
	WRITE_ONCE(rdp->nocb_gp_kthread, rdp_gp->nocb_gp_kthread);
}

void rcu_spawn_nocb_kthreads(void)
{
	if (!READ_ONCE(rcu_sched_fully_active))
		return;
	int cpu;
	for_each_online_cpu(cpu)
		rcu_spawn_one_nocb_kthread(cpu);
}

void rcu_bind_current_to_nocb(void)
{
	if (!cpumask_empty(&rcu_nocb_cpus))
		WARN_ON(set_cpus_allowed_ptr(current, &rcu_nocb_cpus));
}
