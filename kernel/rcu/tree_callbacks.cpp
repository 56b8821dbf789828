// RCU callbacks: queueing them on the CPU's segmented list, the RCU core that moves them
// along as grace periods end and runs them in bounded batches, the synchronous waits,
// rcu_barrier, and the moving of a dead CPU's callbacks to a survivor.
#define pr_fmt(fmt) "rcu: " fmt
#define TRACE_EVENT_CREATE
#include <trace/events/rcu.h>


#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/interrupt.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/moduleparam.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/rcupdate_wait.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/smpboot.h>
#include <ombri/softirq.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

#define DEFAULT_RCU_BLIMIT 10
#define DEFAULT_RCU_QHIMARK 10000
#define DEFAULT_RCU_QLOMARK 100
#define RCU_RESCHED_NS 3000000L

long blimit = DEFAULT_RCU_BLIMIT;
long qhimark = DEFAULT_RCU_QHIMARK;
long qlowmark = DEFAULT_RCU_QLOMARK;
int rcu_divisor = 7;
long rcu_resched_ns = RCU_RESCHED_NS;
bool use_softirq = true;
module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(rcu_divisor, int, 0644);
module_param(rcu_resched_ns, long, 0644);
module_param(use_softirq, bool, 0444);

// Before the boot phase ends the barrier empties every CPU's list from the calling CPU (host
// suites run it so with the other CPUs up, and at their exit, when those may no longer take
// cross-CPU calls): meanwhile the owners' own queueing and invoking take this lock too, and
// the barrier takes it with the node's lock that guards the segments' renumbering (the
// renumbering that needs no node lock takes this one). Called with interrupts off; true when
// the lock was taken.
static DEFINE_RAW_SPINLOCK(rcu_boot_list_lock);

bool rcu_boot_list_lock_take(void)
{
	if (READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_INACTIVE)
		return false;
	raw_spin_lock(&rcu_boot_list_lock);
	return true;
}

void rcu_boot_list_lock_give(bool taken)
{
	if (taken)
		raw_spin_unlock(&rcu_boot_list_lock);
}

// The queueing shared by call_rcu and kfree_call_rcu.
static void __call_rcu_core(struct rcu_cpu_data *rdp, struct rcu_head *head, unsigned long flags)
{
	// From idle: the core re-evaluates whether the CPU may stay idle with callbacks.
	if (!rcu_is_watching())
		rcu_invoke_core();
	// Without the node tree (before RCU's boot set-up) the callbacks wait for it.
	if (irqs_disabled_flags(flags) || cpu_is_offline(smp_processor_id()) || unlikely(!rdp->mynode))
		return;
	// A long queue pushes the grace period along.
	if (unlikely(rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + qhimark)) {
		rcu_note_gp_changes(rdp);
		if (!rcu_gp_in_progress()) {
			rcu_cblist_accelerate_unlocked(rdp->mynode, rdp);
		} else {
			rdp->blimit = RCU_BLIMIT_RAISED;
			if (READ_ONCE(rcu_state.n_force_qs) == rdp->n_force_qs_snap &&
			    rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
				rcu_force_quiescent_state();
			rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
			rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
		}
	}
}

static void __call_rcu(struct rcu_head *head, rcu_callback_t func, bool lazy)
{
	WARN_ON_ONCE((unsigned long)head & (sizeof(void *) - 1));
	head->func = func;
	head->next = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
		// Only before RCU's boot set-up, from a CPU RCU watches.
		WARN_ON_ONCE(READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_INACTIVE);
		WARN_ON_ONCE(!rcu_is_watching());
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
	}
	bool was_alldone;
	if (rcu_nocb_try_bypass(rdp, head, &was_alldone, flags))
		return;
	bool boot = rcu_boot_list_lock_take();
	rcu_segcblist_enqueue(&rdp->cblist, head, lazy);
	rcu_boot_list_lock_give(boot);
	if (unlikely(rcu_segcblist_is_offloaded(&rdp->cblist))) {
		rcu_nocb_wake_after_enqueue(rdp, was_alldone, flags);
		return;
	}
	__call_rcu_core(rdp, head, flags);
	local_irq_restore(flags);
}

void call_rcu(struct rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, false); }

void kfree_call_rcu(struct rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, true); }

unsigned long get_state_synchronize_rcu(void)
{
	smp_mb(); // what the caller did before is covered by the grace period it names
	return rcu_seq_snap(&rcu_state.gp_seq);
}

void synchronize_rcu(void)
{
	// One task and no preemption: nobody can be inside a reader.
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
		return;
	if (rcu_gp_is_expedited()) {
		synchronize_rcu_expedited();
		return;
	}
	call_rcu_func_t crcu[] = {call_rcu};
	struct rcu_synchronize rs[1];
	__wait_rcu_gp(false, 1, crcu, rs);
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	if (ULONG_CMP_GE(rcu_seq_current(&rcu_state.gp_seq), oldstate))
		smp_mb(); // the caller's later accesses follow the grace period
	else
		synchronize_rcu();
}

// One callback taken off rcl: a free of the object around it, or its function.
static void rcu_invoke_one(struct rcu_head *rhp, struct rcu_cblist *rcl)
{
	rcu_callback_t f = rhp->func;
	unsigned long offset = (unsigned long)f;
	if (__is_kfree_rcu_offset(offset)) {
		kfree((char *)rhp - offset);
		rcl->len_lazy--;
	} else {
		WRITE_ONCE(rhp->func, nullptr);
		f(rhp);
	}
}

void rcu_invoke_batch(struct rcu_cpu_data *rdp)
{
	if (!rcu_segcblist_ready_cbs(&rdp->cblist))
		return;
	unsigned long flags;
	local_irq_save(flags);
	bool offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);
	rcu_nocb_list_lock(rdp);
	WARN_ON_ONCE(cpu_is_offline(smp_processor_id()));
	long pending = rcu_segcblist_n_cbs(&rdp->cblist);
	long bl = max(rdp->blimit, pending >> rcu_divisor);
	u64 tlimit = 0;
	if (unlikely(bl > 100))
		tlimit = local_clock() + (u64)rcu_resched_ns;
	struct rcu_cblist rcl = RCU_CBLIST_INITIALIZER(rcl);
	bool boot = rcu_boot_list_lock_take();
	rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
	rcu_boot_list_lock_give(boot);
	if (offloaded)
		rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
	rcu_nocb_list_unlock_irqrestore(rdp, flags);

	for (struct rcu_head *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		rcu_invoke_one(rhp, &rcl);
		// rcl.len counts down from 0: its negation is the number invoked.
		if (-rcl.len >= bl && !offloaded && (need_resched() || !is_idle_task(current)))
			break;
		if (unlikely(tlimit)) {
			if (likely((-rcl.len & 31) || local_clock() < tlimit))
				continue;
			break;
		}
		if (offloaded) {
			WARN_ON_ONCE(in_serving_softirq());
			local_bh_enable();
			WRITE_ONCE(current->rcu_tasks_holdout, 0);
			local_bh_disable();
		}
	}

	local_irq_save(flags);
	rcu_nocb_list_lock(rdp);
	long count = -rcl.len;
	boot = rcu_boot_list_lock_take();
	rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
	smp_mb(); // the invoked callbacks are done before the count says so
	rcu_segcblist_insert_count(&rdp->cblist, &rcl);
	rcu_boot_list_lock_give(boot);
	(void)count;
	count = rcu_segcblist_n_cbs(&rdp->cblist);
	if (rdp->blimit >= RCU_BLIMIT_RAISED && count <= qlowmark)
		rdp->blimit = blimit;
	if (count == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = rcu_state.n_force_qs;
	} else if (count < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = count;
	}
	WARN_ON_ONCE(count == 0 && !rcu_segcblist_empty(&rdp->cblist));
	rcu_nocb_list_unlock_irqrestore(rdp, flags);
	if (!offloaded && rcu_segcblist_ready_cbs(&rdp->cblist))
		rcu_invoke_core();
}

// The CPU's own quiescent state goes to its leaf once the grace period waits on it.
static void rcu_check_quiescent_state(struct rcu_cpu_data *rdp)
{
	rcu_note_gp_changes(rdp);
	if (!rdp->core_needs_qs)
		return;
	if (rdp->cpu_no_qs.b.norm)
		return;
	rcu_report_qs_cpu(rdp);
}

void rcu_core_run(void)
{
	struct rcu_cpu_data *rdp = raw_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	if (cpu_is_offline(smp_processor_id()) || unlikely(!rnp))
		return;
	trace_rcu_utilization("Start RCU core");
	WARN_ON_ONCE(!rdp->beenonline);
	if (!(preempt_count() & PREEMPT_MASK)) {
		rcu_preempt_deferred_qs(current);
	} else if (rcu_preempt_need_deferred_qs(current)) {
		rcu_need_resched_current();
	}
	rcu_check_quiescent_state(rdp);
	bool offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) && !offloaded) {
		unsigned long flags;
		local_irq_save(flags);
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
			rcu_cblist_accelerate_unlocked(rnp, rdp);
		local_irq_restore(flags);
	}
	(void)rcu_jiffies_till_stall_check();
	if (!offloaded && rcu_segcblist_ready_cbs(&rdp->cblist) && likely(READ_ONCE(rcu_sched_fully_active)))
		rcu_invoke_batch(rdp);
	do_nocb_deferred_wakeup(rdp);
	trace_rcu_utilization("End RCU core");
}

void rcu_core_softirq(struct softirq_action *h) { rcu_core_run(); }

// The per-CPU core threads, for systems that want no softirq to run callbacks behind a
// task's back (rcutree.use_softirq=0): each runs its CPU's core in task context.

namespace {

int rcu_cpu_kthread_should_run(unsigned int cpu) { return __this_cpu_read(rcu_data.rcu_cpu_work_pending); }

void rcu_cpu_kthread_park(unsigned int cpu) { per_cpu_ptr(&rcu_data, cpu)->rcu_cpu_thread_status = RCU_KTHREAD_OFFCPU; }

void rcu_cpu_kthread(unsigned int cpu)
{
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	for (int pass = 0; pass < 10; pass++) {
		local_bh_disable();
		rdp->rcu_cpu_thread_status = RCU_KTHREAD_RUNNING;
		local_irq_disable();
		char work = rdp->rcu_cpu_work_pending;
		rdp->rcu_cpu_work_pending = 0;
		local_irq_enable();
		if (work)
			rcu_core_run();
		local_bh_enable();
		if (!READ_ONCE(rdp->rcu_cpu_work_pending)) {
			rdp->rcu_cpu_thread_status = RCU_KTHREAD_WAITING;
			return;
		}
	}
	// Work kept coming for ten passes: let the CPU's other tasks run for a while.
	rdp->rcu_cpu_thread_status = RCU_KTHREAD_YIELDING;
	schedule_timeout_interruptible(2);
	rdp->rcu_cpu_thread_status = RCU_KTHREAD_WAITING;
}

struct smp_hotplug_thread rcu_cpu_thread_spec = {
	.store = &rcu_data.rcu_cpu_thread_task,
	.list = {},
	.thread_should_run = rcu_cpu_kthread_should_run,
	.thread_fn = rcu_cpu_kthread,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = rcu_cpu_kthread_park,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "rcuc/%u",
};

} // namespace

void rcu_wake_core_thread(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_cpu_data *rdp = this_cpu_ptr(&rcu_data);
	rdp->rcu_cpu_work_pending = 1;
	struct task_struct *t = rdp->rcu_cpu_thread_task;
	// A thread that is yielding waits out its pause unless the CPU has nothing else to do.
	if (t && t != current && (rdp->rcu_cpu_thread_status != RCU_KTHREAD_YIELDING || is_idle_task(current)))
		wake_up_process(t);
	local_irq_restore(flags);
}

void rcu_spawn_core_kthreads(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(&rcu_data, cpu)->rcu_cpu_work_pending = 0;
	if (use_softirq)
		return;
	WARN_ONCE(smpboot_register_percpu_thread(&rcu_cpu_thread_spec),
		  "%s: Could not start rcuc kthread, OOM is now expected behavior\n", __func__);
}

// rcu_barrier.

static void rcu_barrier_callback(struct rcu_head *rhp)
{
	if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);
}

// On the CPU whose callbacks the barrier follows.
static void rcu_barrier_func(void *unused)
{
	struct rcu_cpu_data *rdp = raw_cpu_ptr(&rcu_data);
	rdp->barrier_head.func = rcu_barrier_callback;
	rcu_nocb_list_lock(rdp);
	WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, jiffies));
	if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head, false))
		atomic_inc(&rcu_state.barrier_cpu_count);
	rcu_nocb_list_unlock(rdp);
}

// While the boot task runs alone, a caller that may sleep is inside no reader, and nothing
// else can be: every callback queued so far has had its grace period (as synchronize_rcu's
// early return says), so the barrier runs them itself; no grace-period thread may exist yet.
static void rcu_barrier_boot_phase(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		unsigned long flags;
		local_irq_save(flags);
		raw_spin_lock(&rcu_boot_list_lock);
		if (!rcu_segcblist_is_enabled(&rdp->cblist) || rcu_segcblist_empty(&rdp->cblist)) {
			raw_spin_unlock(&rcu_boot_list_lock);
			local_irq_restore(flags);
			continue;
		}
		struct rcu_node *rnp = rdp->mynode;
		if (rnp)
			raw_spin_lock(&rnp->lock);
		unsigned long s = rcu_seq_snap(&rcu_state.gp_seq);
		(void)rcu_segcblist_accelerate(&rdp->cblist, s);
		rcu_segcblist_advance(&rdp->cblist, s);
		struct rcu_cblist rcl = RCU_CBLIST_INITIALIZER(rcl);
		rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
		if (rnp)
			raw_spin_unlock(&rnp->lock);
		raw_spin_unlock(&rcu_boot_list_lock);
		local_irq_restore(flags);
		for (struct rcu_head *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl))
			rcu_invoke_one(rhp, &rcl);
		local_irq_save(flags);
		raw_spin_lock(&rcu_boot_list_lock);
		rcu_segcblist_insert_count(&rdp->cblist, &rcl);
		raw_spin_unlock(&rcu_boot_list_lock);
		local_irq_restore(flags);
	}
}

void rcu_barrier(void)
{
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);
	mutex_lock(&rcu_state.barrier_mutex);
	// Another caller's barrier began after this call and covers it.
	if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
		smp_mb(); // the caller's later accesses follow that barrier
		mutex_unlock(&rcu_state.barrier_mutex);
		return;
	}
	rcu_seq_start(&rcu_state.barrier_sequence);
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
		rcu_barrier_boot_phase();
		rcu_seq_end(&rcu_state.barrier_sequence);
		mutex_unlock(&rcu_state.barrier_mutex);
		return;
	}
	init_completion(&rcu_state.barrier_completion);
	// One count of our own, so the callbacks cannot complete it before every CPU is visited.
	atomic_set(&rcu_state.barrier_cpu_count, 1);
	cpus_read_lock();
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		if (!cpu_online((unsigned int)cpu) && !rcu_segcblist_is_offloaded(&rdp->cblist))
			continue;
		if (rcu_segcblist_n_cbs(&rdp->cblist))
			smp_call_function_single(cpu, rcu_barrier_func, nullptr, 1);
	}
	cpus_read_unlock();
	if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);
	wait_for_completion(&rcu_state.barrier_completion);
	rcu_seq_end(&rcu_state.barrier_sequence);
	mutex_unlock(&rcu_state.barrier_mutex);
}

void rcutree_migrate_callbacks(int cpu)
{
	struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	if (rcu_segcblist_is_offloaded(&rdp->cblist) || rcu_segcblist_empty(&rdp->cblist))
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_cpu_data *my_rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp_root = my_rdp->mynode;
	rcu_nocb_list_lock(my_rdp);
	WARN_ON_ONCE(!rcu_nocb_flush_bypass(my_rdp, nullptr, jiffies));
	raw_spin_lock(&rnp_root->lock);
	// Renumbered against the survivor's leaf, behind the survivor's own.
	bool needwake = rcu_cblist_advance(rnp_root, rdp) || rcu_cblist_advance(rnp_root, my_rdp);
	rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
	if (!needwake)
		needwake = rcu_cblist_advance(rnp_root, my_rdp);
	rcu_segcblist_disable(&rdp->cblist);
	WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
	if (rcu_segcblist_is_offloaded(&my_rdp->cblist)) {
		raw_spin_unlock(&rnp_root->lock);
		rcu_nocb_wake_after_merge(my_rdp, flags);
	} else {
		rcu_nocb_list_unlock(my_rdp);
		raw_spin_unlock_irqrestore(&rnp_root->lock, flags);
	}
	if (needwake)
		rcu_wake_gp_kthread();
	WARN_ONCE(rcu_segcblist_n_cbs(&rdp->cblist) != 0 || !rcu_segcblist_empty(&rdp->cblist),
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
		  rcu_segcblist_n_cbs(&rdp->cblist), rcu_segcblist_first_pend_cb(&rdp->cblist));
}
