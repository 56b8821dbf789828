// Stall warnings: a grace period that outlives the stall timeout is reported from the tick,
// by the stalled CPU itself or by another, once per period; and the settings, the
// suppression owned by panic, SysRq and the trace dump, that all reports share.
#define pr_fmt(fmt) "rcu: " fmt

#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/kernel_stat.h>
#include <ombri/percpu.h>
#include <ombri/sched.h>
#include <ombri/softirq.h>
#include <ombri/sprintf.h>
#include <ombri/swait.h>
#include <ombri/timer.h>
#include <ombri/jiffies.h>
#include <ombri/moduleparam.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sysrq.h>
#include <ombri/trace.h>

#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

int rcu_cpu_stall_ftrace_dump;
int rcu_cpu_stall_suppress;
// Seconds.
int rcu_cpu_stall_timeout = 21;
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);
module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_timeout, int, 0644);

int sysctl_panic_on_rcu_stall;

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

bool sysrq_rcu;
module_param(sysrq_rcu, bool, 0444);

// The timeout is written at run time by anyone: every use clamps it and writes the clamped
// value back, so that what reads back is what is in force.
int rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
	if (till_stall_check < RCU_STALL_MIN_TIMEOUT) {
		WRITE_ONCE(rcu_cpu_stall_timeout, RCU_STALL_MIN_TIMEOUT);
		till_stall_check = RCU_STALL_MIN_TIMEOUT;
	} else if (till_stall_check > RCU_STALL_MAX_TIMEOUT) {
		WRITE_ONCE(rcu_cpu_stall_timeout, RCU_STALL_MAX_TIMEOUT);
		till_stall_check = RCU_STALL_MAX_TIMEOUT;
	}
	return till_stall_check * HZ;
}

// Half the counter space ahead: the running grace period never reaches it, and the next
// start sets a fresh deadline.
void rcu_cpu_stall_reset(void)
{
	WRITE_ONCE(rcu_state.jiffies_stall, jiffies + ULONG_MAX / 2);
}

// SysRq handling can hold a CPU long enough to look stalled; it silences reports only if
// nobody else did.
void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = RCU_STALL_SUPPRESS_SYSRQ;
}

void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == RCU_STALL_SUPPRESS_SYSRQ)
		rcu_cpu_stall_suppress = 0;
}

// A panicking machine stops every CPU: nothing it shows afterwards is a stall.
static int rcu_panic(struct notifier_block *, unsigned long, void *)
{
	rcu_cpu_stall_suppress = RCU_STALL_SUPPRESS_PANIC;
	return NOTIFY_DONE;
}

static struct notifier_block rcu_panic_block = {
	.notifier_call = rcu_panic,
};

// The interrupt-delivery probe the scan queues on a CPU that keeps a grace period waiting:
// its arrival shows the CPU still takes interrupts.
void rcu_iw_handler(struct irq_work *iwp)
{
	struct rcu_cpu_data *rdp = container_of(iwp, struct rcu_cpu_data, rcu_iw);
	struct rcu_node *rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	if (!WARN_ON_ONCE(!rdp->rcu_iw_pending)) {
		rdp->rcu_iw_gp_seq = rnp->gp_seq;
		rdp->rcu_iw_pending = false;
	}
	raw_spin_unlock(&rnp->lock);
}

static void sysrq_show_rcu(int key)
{
	show_rcu_gp_kthreads();
}

static const struct sysrq_key_op sysrq_rcudump_op = {
	.handler = sysrq_show_rcu,
	.help_msg = "show-rcu(y)",
	.action_msg = "Show RCU tree",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static int check_cpu_stall_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	// The key is opt-in: the dump is long and takes every node's lock.
	if (sysrq_rcu)
		register_sysrq_key('y', &sysrq_rcudump_op);
	return 0;
}
early_initcall(check_cpu_stall_init);

// Every stall report starts a new period: the next one comes three timeouts and a bit later.
static unsigned long rcu_stall_next_deadline(void)
{
	return jiffies + 3 * (unsigned long)rcu_jiffies_till_stall_check() + 3;
}

void record_gp_stall_check_time(void)
{
	unsigned long j = jiffies;
	unsigned long j1 = (unsigned long)rcu_jiffies_till_stall_check();
	WRITE_ONCE(rcu_state.gp_start, j);
	smp_wmb(); // gp_start before jiffies_stall, pairs with the check's reads
	WRITE_ONCE(rcu_state.jiffies_stall, j + j1);
	rcu_state.jiffies_resched = j + j1 / 2;
	rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);
}

// The jiffies another CPU leaves the stalled one to report itself first.
#define RCU_STALL_RAT_DELAY 2

// Once per dump site: the trace leading up to a stall, on the console.
static void rcu_ftrace_dump(atomic_t *site_done)
{
	if (!READ_ONCE(rcu_cpu_stall_ftrace_dump) || atomic_xchg(site_done, 1))
		return;
	tracing_off();
	if (!READ_ONCE(rcu_cpu_stall_suppress))
		WRITE_ONCE(rcu_cpu_stall_suppress, RCU_STALL_SUPPRESS_FTRACE);
	ftrace_dump(DUMP_ALL);
	if (READ_ONCE(rcu_cpu_stall_suppress) == RCU_STALL_SUPPRESS_FTRACE)
		WRITE_ONCE(rcu_cpu_stall_suppress, 0);
}

static void panic_on_rcu_stall(void)
{
	if (READ_ONCE(sysctl_panic_on_rcu_stall))
		panic("RCU Stall\n");
}

// A starved grace-period thread explains a stall better than any CPU: wake it, once it has
// been asleep through three scan delays.
static void rcu_stall_kick_gp_thread(void)
{
	if (!READ_ONCE(rcu_kick_kthreads))
		return;
	unsigned long j = READ_ONCE(rcu_state.jiffies_kick_kthreads);
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);
	if (time_after(jiffies, j) && t && (rcu_gp_in_progress() || READ_ONCE(rcu_state.gp_flags))) {
		WARN_ONCE(1, "Kicking %s grace-period kthread\n", rcu_state.name);
		wake_up_process(t);
		WRITE_ONCE(rcu_state.jiffies_kick_kthreads, j + HZ);
	}
}

static const char *const gp_state_names[] = {
	"RCU_GP_IDLE", "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_ONOFF", "RCU_GP_INIT",
	"RCU_GP_WAIT_FQS", "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};

static const char *gp_state_getname(short gs)
{
	if (gs < 0 || gs >= (short)ARRAY_SIZE(gp_state_names))
		return "???";
	return gp_state_names[gs];
}

static void rcu_check_gp_thread_starved(void)
{
	unsigned long j = jiffies;
	long gpa = (long)(j - READ_ONCE(rcu_state.gp_activity));
	if (gpa <= 2 * HZ)
		return;
	struct task_struct *gpk = READ_ONCE(rcu_state.gp_kthread);
	pr_err("%s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#lx ->cpu=%d\n", rcu_state.name, gpa,
	       (long)rcu_state.gp_seq, rcu_state.gp_flags, gp_state_getname((short)rcu_state.gp_state),
	       rcu_state.gp_state, gpk ? (unsigned long)gpk->state : ~0UL, gpk ? (int)task_cpu(gpk) : -1);
	if (gpk) {
		pr_err("RCU grace-period kthread stack dump:\n");
		sched_show_task(gpk);
		wake_up_process(gpk);
	}
}

static long rcu_total_cbs(void)
{
	long totqlen = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		if (rcu_segcblist_is_enabled(&rdp->cblist))
			totqlen += rcu_segcblist_n_cbs(&rdp->cblist);
	}
	return totqlen;
}

// The current task of every CPU the grace period still waits on.
static void rcu_dump_cpu_stacks(void)
{
	struct rcu_node *rnp;
	rcu_for_each_leaf_node(rnp) {
		unsigned long flags;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++)
			if (cpu_possible((unsigned int)cpu) && (rnp->qsmask & (1UL << (cpu - rnp->cpu_lo))))
				dump_cpu_task(cpu);
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

// "last_accelerate: %04lx/%04lx, Nonlazy posted: %c%c%c": what idle did with the callbacks.
static void print_cpu_stall_fast_no_hz(char *cp, size_t size, int cpu)
{
	struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	snprintf(cp, size, "last_accelerate: %04lx/%04lx, Nonlazy posted: %c%c%c", rdp->last_accelerate & 0xffff,
		 jiffies & 0xffff, rdp->all_lazy ? 'l' : '.',
		 rcu_segcblist_n_cbs(&rdp->cblist) == rcu_segcblist_n_lazy_cbs(&rdp->cblist) ? 'L' : '.',
		 rdp->tick_nohz_enabled_snap ? 'D' : '.');
}

void rcu_print_stall_cpu_info(int cpu)
{
	struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	char fast_no_hz[72];
	char iw = '.';

	print_cpu_stall_fast_no_hz(fast_no_hz, sizeof(fast_no_hz), cpu);
	unsigned long behind = rcu_seq_ctr(READ_ONCE(rcu_state.gp_seq) - rdp->gp_seq);
	unsigned long d = rcu_seq_ctr(rnp->gp_seq) - rcu_seq_ctr(rdp->rcu_iw_gp_seq);
	if (rdp->rcu_iw_pending)
		iw = (char)('0' + (d < 9 ? d : 9));
	else if (d)
		iw = '!';
	int ticks_value = (int)(behind ? behind : rdp->ticks_this_gp);
	const char *ticks_title = behind ? "GPs behind" : "ticks this GP";
	pr_err("\t%d-%c%c%c%c: (%lu %s) idle=%03x/%ld/%#lx softirq=%u/%u fqs=%ld %s\n", cpu,
	       cpu_online((unsigned int)cpu) ? '.' : 'O', (rnp->qsmaskinit & rdp->grpmask) ? '.' : 'o',
	       (rnp->qsmaskinitnext & rdp->grpmask) ? '.' : 'N', iw, (unsigned long)ticks_value, ticks_title,
	       rcu_dynticks_snap(rdp) & 0xfff, rdp->dynticks_nesting, (unsigned long)rdp->dynticks_nmi_nesting,
	       rdp->softirq_snap, kstat_softirqs_cpu(RCU_SOFTIRQ, cpu),
	       (long)(READ_ONCE(rcu_state.n_force_qs) - rcu_state.n_force_qs_gpstart), fast_no_hz);
}

static void rcu_print_cpu_stall(void)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long flags;

	rcu_stall_kick_gp_thread();
	if (READ_ONCE(rcu_cpu_stall_suppress))
		return;
	pr_err("INFO: %s self-detected stall on CPU\n", rcu_state.name);
	raw_spin_lock_irqsave(&rnp->lock, flags);
	rcu_print_stall_cpu_info((int)smp_processor_id());
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	pr_err("\t(t=%lu jiffies g=%ld q=%lu)\n", jiffies - rcu_state.gp_start, (long)rcu_seq_current(&rcu_state.gp_seq),
	       (unsigned long)rcu_total_cbs());
	rcu_check_gp_thread_starved();
	rcu_dump_cpu_stacks();

	struct rcu_node *root = rcu_get_root();
	raw_spin_lock_irqsave(&root->lock, flags);
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.jiffies_stall)))
		WRITE_ONCE(rcu_state.jiffies_stall, rcu_stall_next_deadline());
	raw_spin_unlock_irqrestore(&root->lock, flags);
	static atomic_t self_dumped;
	rcu_ftrace_dump(&self_dumped);
	panic_on_rcu_stall();
	// Perhaps a reschedule unsticks whatever holds this CPU.
	set_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED);
	set_preempt_need_resched();
}

// " P%d" for each task from gp_tasks to the end of the leaf's list; the count listed.
static int rcu_print_task_stall(struct rcu_node *rnp)
{
	if (!rnp->gp_tasks)
		return 0;
	pr_err("\tTasks blocked on level-%d rcu_node (CPUs %d-%d):", rnp->level, rnp->cpu_lo, rnp->cpu_hi);
	int ndetected = 0;
	for (struct list_head *e = rnp->gp_tasks; e != &rnp->blkd_tasks; e = e->next) {
		pr_cont(" P%d", container_of(e, struct task_struct, rcu_node_entry)->pid);
		ndetected++;
	}
	pr_cont("\n");
	return ndetected;
}

static void rcu_print_detail_task_stall_rnp(struct rcu_node *rnp)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	for (struct list_head *e = rnp->gp_tasks; e && e != &rnp->blkd_tasks; e = e->next)
		sched_show_task(container_of(e, struct task_struct, rcu_node_entry));
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

static void rcu_print_other_cpu_stall(unsigned long gp_seq)
{
	struct rcu_node *rnp;
	unsigned long flags;
	int ndetected = 0;

	rcu_stall_kick_gp_thread();
	if (READ_ONCE(rcu_cpu_stall_suppress))
		return;
	pr_err("INFO: %s detected stalls on CPUs/tasks:\n", rcu_state.name);
	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		ndetected += rcu_print_task_stall(rnp);
		if (rnp->qsmask) {
			for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
				if (cpu_possible((unsigned int)cpu) && (rnp->qsmask & (1UL << (cpu - rnp->cpu_lo)))) {
					rcu_print_stall_cpu_info(cpu);
					ndetected++;
				}
			}
		}
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
	pr_err("\t(detected by %d, t=%ld jiffies, g=%ld, q=%lu)\n", (int)smp_processor_id(),
	       (long)(jiffies - rcu_state.gp_start), (long)rcu_seq_current(&rcu_state.gp_seq),
	       (unsigned long)rcu_total_cbs());
	if (ndetected) {
		rcu_dump_cpu_stacks();
		rcu_for_each_leaf_node(rnp)
			rcu_print_detail_task_stall_rnp(rnp);
	} else if (rcu_seq_current(&rcu_state.gp_seq) != gp_seq) {
		pr_err("INFO: Stall ended before state dump start\n");
	} else {
		unsigned long j = jiffies;
		unsigned long gpa = READ_ONCE(rcu_state.gp_activity);
		pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
		       rcu_state.name, (long)(j - gpa), (long)j, (long)gpa, (long)READ_ONCE(jiffies_till_next_fqs),
		       rcu_get_root()->qsmask);
		sched_show_task(current);
	}
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.jiffies_stall)))
		WRITE_ONCE(rcu_state.jiffies_stall, rcu_stall_next_deadline());
	rcu_check_gp_thread_starved();
	static atomic_t other_dumped;
	rcu_ftrace_dump(&other_dumped);
	panic_on_rcu_stall();
	rcu_force_quiescent_state();
}

// From every tick: exactly one CPU reports each stall period, the one that moves the
// deadline on; a stalled CPU that still takes ticks is first to see its own bit.
void check_cpu_stall(struct rcu_cpu_data *rdp)
{
	if ((READ_ONCE(rcu_cpu_stall_suppress) && !READ_ONCE(rcu_kick_kthreads)) || !rcu_gp_in_progress())
		return;
	rcu_stall_kick_gp_thread();
	unsigned long j = jiffies;

	// A grace period may end and another start between the reads: then gp_start is at or
	// past the deadline read, or the two sequence reads differ.
	unsigned long gs1 = READ_ONCE(rcu_state.gp_seq);
	smp_rmb(); // gp_seq before jiffies_stall
	unsigned long js = READ_ONCE(rcu_state.jiffies_stall);
	smp_rmb(); // jiffies_stall before gp_start
	unsigned long gps = READ_ONCE(rcu_state.gp_start);
	smp_rmb(); // gp_start before the second gp_seq
	unsigned long gs2 = READ_ONCE(rcu_state.gp_seq);
	if (gs1 != gs2 || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js))
		return;

	struct rcu_node *rnp = rdp->mynode;
	unsigned long jn = jiffies + 3 * (unsigned long)rcu_jiffies_till_stall_check() + 3;
	if (rcu_gp_in_progress() && (READ_ONCE(rnp->qsmask) & rdp->grpmask) &&
	    cmpxchg(&rcu_state.jiffies_stall, js, jn) == js) {
		rcu_print_cpu_stall();
	} else if (rcu_gp_in_progress() && ULONG_CMP_GE(j, js + RCU_STALL_RAT_DELAY) &&
		   cmpxchg(&rcu_state.jiffies_stall, js, jn) == js) {
		// The stalled CPU had two jiffies to report itself.
		rcu_print_other_cpu_stall(gs2);
	}
}

// One offloaded CPU's line of the state dump, and its leader's line before it.
static void show_rcu_nocb_gp_state(struct rcu_cpu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	pr_info("nocb GP %d %c%c%c%c%c%c %c[%c%c] %c%c:%ld rnp %d:%d %lu\n", rdp->cpu, rdp->nocb_gp_kthread ? 'K' : 'k',
		raw_spin_is_locked(&rdp->nocb_gp_lock) ? 'L' : 'l', rcu_nocb_need_deferred_wakeup(rdp) ? 'D' : 'd',
		timer_pending(&rdp->nocb_timer) ? 'T' : 't', timer_pending(&rdp->nocb_bypass_timer) ? 'B' : 'b',
		READ_ONCE(rdp->nocb_gp_sleep) ? 'S' : 's', swait_active(&rdp->nocb_gp_wq) ? 'W' : '.',
		swait_active(&rnp->nocb_gp_wq[0]) ? 'W' : '.', swait_active(&rnp->nocb_gp_wq[1]) ? 'W' : '.',
		READ_ONCE(rdp->nocb_gp_bypass) ? 'B' : '.', READ_ONCE(rdp->nocb_gp_gp) ? 'G' : '.',
		(long)READ_ONCE(rdp->nocb_gp_seq), rnp->cpu_lo, rnp->cpu_hi, READ_ONCE(rdp->nocb_gp_loops));
}

static void show_rcu_nocb_state(struct rcu_cpu_data *rdp)
{
	if (rdp->nocb_gp_rdp == rdp)
		show_rcu_nocb_gp_state(rdp);
	struct rcu_segcblist *rsclp = &rdp->cblist;
	unsigned long j = jiffies;
	pr_info("   CB %d->%d %c%c%c%c%c%c F%ld L%ld C%d %c%c%c%c%c q%ld\n", rdp->cpu, rdp->nocb_gp_rdp->cpu,
		rdp->nocb_cb_kthread ? 'K' : 'k', raw_spin_is_locked(&rdp->nocb_bypass_lock) ? 'B' : 'b',
		atomic_read(&rdp->nocb_lock_contended) ? 'C' : 'c', raw_spin_is_locked(&rdp->nocb_lock) ? 'L' : 'l',
		READ_ONCE(rdp->nocb_cb_sleep) ? 'S' : 's', swait_active(&rdp->nocb_cb_wq) ? 'W' : '.',
		(long)(j - READ_ONCE(rdp->nocb_bypass_first)), (long)(j - READ_ONCE(rdp->nocb_nobypass_last)),
		READ_ONCE(rdp->nocb_nobypass_count), rcu_segcblist_ready_cbs(rsclp) ? 'D' : '.',
		!rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL) ? 'W' : '.',
		!rcu_segcblist_restempty(rsclp, RCU_WAIT_TAIL) ? 'R' : '.',
		!rcu_segcblist_restempty(rsclp, RCU_NEXT_READY_TAIL) ? 'N' : '.',
		READ_ONCE(rdp->nocb_bypass.len) ? 'B' : '.', rcu_segcblist_n_cbs(rsclp));
	// A non-leader should show none of a leader's state.
	if (rdp->nocb_gp_rdp == rdp)
		return;
	bool waslocked = raw_spin_is_locked(&rdp->nocb_gp_lock);
	bool wastimer = timer_pending(&rdp->nocb_timer);
	bool wassleep = READ_ONCE(rdp->nocb_gp_sleep);
	bool waswait = swait_active(&rdp->nocb_gp_wq);
	if (!rcu_nocb_need_deferred_wakeup(rdp) && !wassleep && !waslocked && !wastimer && !waswait)
		return;
	pr_info("   !!! %c%c%c%c %c\n", waslocked ? 'L' : 'l', rcu_nocb_need_deferred_wakeup(rdp) ? 'D' : 'd',
		wastimer ? 'T' : 't', wassleep ? 'S' : 's', waswait ? 'W' : '.');
}

void show_rcu_gp_kthreads(void)
{
	unsigned long j = jiffies;
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);
	pr_info("%s: wait state: %s(%d) ->state: %#lx delta ->gp_activity %lu ->gp_req_activity %lu ->gp_wake_time %lu ->gp_wake_seq %ld ->gp_seq %ld ->gp_seq_needed %ld ->gp_flags %#x\n",
		rcu_state.name, gp_state_getname((short)rcu_state.gp_state), rcu_state.gp_state,
		t ? (unsigned long)t->state : 0x1ffffUL, j - READ_ONCE(rcu_state.gp_activity),
		j - READ_ONCE(rcu_state.gp_req_activity), j - READ_ONCE(rcu_state.gp_wake_time),
		(long)READ_ONCE(rcu_state.gp_wake_seq), (long)READ_ONCE(rcu_state.gp_seq),
		(long)READ_ONCE(rcu_get_root()->gp_seq_needed), READ_ONCE(rcu_state.gp_flags));
	struct rcu_node *rnp;
	rcu_for_each_node_breadth_first(rnp) {
		if (ULONG_CMP_GE(READ_ONCE(rcu_state.gp_seq), READ_ONCE(rnp->gp_seq_needed)))
			continue;
		pr_info("\trcu_node %d:%d ->gp_seq %ld ->gp_seq_needed %ld\n", rnp->cpu_lo, rnp->cpu_hi,
			(long)rnp->gp_seq, (long)rnp->gp_seq_needed);
		if (!rcu_is_leaf_node(rnp))
			continue;
		for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
			if (!cpu_possible((unsigned int)cpu))
				continue;
			struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
			if (READ_ONCE(rdp->gpwrap) ||
			    ULONG_CMP_GE(READ_ONCE(rcu_state.gp_seq), READ_ONCE(rdp->gp_seq_needed)))
				continue;
			pr_info("\tcpu %d ->gp_seq_needed %ld\n", cpu, (long)rdp->gp_seq_needed);
		}
	}
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		if (rcu_segcblist_is_offloaded(&rdp->cblist))
			show_rcu_nocb_state(rdp);
	}
}

void rcu_fwd_progress_check(unsigned long j)
{
	if (rcu_gp_in_progress()) {
		pr_info("%s: GP age %lu jiffies\n", __func__, j - rcu_state.gp_start);
		show_rcu_gp_kthreads();
	} else {
		pr_info("%s: Last GP end %lu jiffies ago\n", __func__, j - rcu_state.gp_end);
	}
	bool first = true;
	int cpu;
	for_each_possible_cpu(cpu) {
		long cbs = rcu_segcblist_n_cbs(&per_cpu_ptr(&rcu_data, cpu)->cblist);
		if (!cbs)
			continue;
		if (first)
			pr_info("%s: callbacks", __func__);
		first = false;
		pr_cont(" %d: %lu", cpu, (unsigned long)cbs);
	}
	if (!first)
		pr_cont("\n");
}

// What a node and its ancestors hold when grace-period initialisation finds readers still
// blocking the previous grace period: at most ncheck of the blocked tasks.
void dump_blkd_tasks(struct rcu_node *rnp, int ncheck)
{
	pr_info("%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__, rnp->cpu_lo, rnp->cpu_hi,
		rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
	for (struct rcu_node *rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
		pr_info("%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx\n", __func__, rnp1->cpu_lo,
			rnp1->cpu_hi, rnp1->qsmask, rnp1->qsmaskinit, rnp1->qsmaskinitnext);
	pr_info("%s: ->gp_tasks %p ->boost_tasks %p ->exp_tasks %p\n", __func__, rnp->gp_tasks, rnp->boost_tasks,
		rnp->exp_tasks);
	pr_info("%s: ->blkd_tasks", __func__);
	int i = 0;
	for (struct list_head *e = rnp->blkd_tasks.next; e != &rnp->blkd_tasks && i < ncheck; e = e->next, i++)
		pr_cont(" %p", e);
	pr_cont("\n");
	for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		pr_info("\t%d: %c online: %ld(%d) offline: %ld(%d)\n", cpu,
			(rnp->qsmaskinitnext & rdp->grpmask) ? 'o' : '.', (long)rdp->rcu_onl_gp_seq,
			rdp->rcu_onl_gp_flags, (long)rdp->rcu_ofl_gp_seq, rdp->rcu_ofl_gp_flags);
	}
}
