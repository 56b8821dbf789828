// Waking tasks: match the state, choose the CPU, queue, and let the woken task preempt.
#include "sched.h"

#include <ombri/barrier.h>
#include <ombri/cpuset.h>
#include <ombri/interrupt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched_nohz.h>
#include <ombri/smp.h>
#include <ombri/wait.h>
#include <ombri/wake_q.h>
#include <trace/events/sched.h>
#include <trace/hooks/sched.h>

bool cpu_allowed_for_task(struct task_struct *p, int cpu)
{
	if (!cpumask_test_cpu((unsigned)cpu, p->cpus_ptr))
		return false;
	// A per-CPU kernel task may run on a CPU that is online but not yet active.
	if ((p->flags & PF_KTHREAD) && p->nr_cpus_allowed == 1)
		return cpu_online((unsigned)cpu);
	return cpumask_test_cpu((unsigned)cpu, cpu_active_mask);
}

namespace {

// The first CPU of a mask (a bound task's only one): the masks fit one word, so the scan
// is one bit search.
inline unsigned int first_cpu_of(const struct cpumask *m)
{
	if constexpr (NR_CPUS <= BITS_PER_LONG) {
		unsigned long w = cpumask_bits(m)[0];
		if constexpr (NR_CPUS < BITS_PER_LONG)
			w &= (1UL << NR_CPUS) - 1;
		return w ? (unsigned int)__builtin_ctzl(w) : nr_cpumask_bits;
	}
	return cpumask_first(m);
}

int choose_cpu_for_task(struct task_struct *p, int cpu, int sd_flag, int wake_flags, int hint)
{
	if (p->nr_cpus_allowed > 1)
		cpu = p->sched_class->select_cpu(p, cpu, sd_flag, wake_flags, hint);
	else
		cpu = (int)first_cpu_of(p->cpus_ptr);
	if (unlikely(!cpu_allowed_for_task(p, cpu)))
		cpu = select_fallback_rq((int)task_cpu(p), p, p->flags & PF_KTHREAD);
	return cpu;
}

void wake_account_stats(struct task_struct *p, int cpu, int wake_flags)
{
	if (!schedstat_enabled())
		return;
	struct rq *rq = this_rq();
	if (cpu == (int)smp_processor_id()) {
		rq->ttwu_local++;
		p->se.statistics.nr_wakeups_local++;
	} else {
		p->se.statistics.nr_wakeups_remote++;
	}
	if (wake_flags & WAKE_MIGRATED)
		p->se.statistics.nr_wakeups_migrate++;
	rq->ttwu_count++;
	p->se.statistics.nr_wakeups++;
	if (wake_flags & WAKE_SYNC)
		p->se.statistics.nr_wakeups_sync++;
}

void wake_mark_running(struct rq *rq, struct task_struct *p, int wake_flags)
{
	rq_check_preempt(rq, p, wake_flags);
	p->state = TASK_RUNNING;
	trace_sched_wakeup(p);
	if (p->sched_class->after_wakeup) {
		unsigned int updated = rq->clock_update_flags & RQCF_UPDATED;
		p->sched_class->after_wakeup(rq, p);
		rq->clock_update_flags |= updated;
	}
	if (rq->idle_since) {
		u64 delta = rq_clock_read(rq) - rq->idle_since;
		s64 diff = (s64)delta - (s64)rq->avg_idle;
		rq->avg_idle = (u64)((s64)rq->avg_idle + diff / 8);
		if (rq->avg_idle > 2 * rq->max_idle_balance_cost)
			rq->avg_idle = 2 * rq->max_idle_balance_cost;
		rq->idle_since = 0;
	}
}

void wake_activate(struct rq *rq, struct task_struct *p, int wake_flags)
{
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	rq_activate(rq, p, EQ_WAKEUP | EQ_NOCLOCK | ((wake_flags & WAKE_MIGRATED) ? EQ_MIGRATED : 0));
	// How long it then waits unrun decides whether an idle CPU may take it (rt.cpp). The
	// enqueue has just read the tracker's clock for the same moment.
	p->wts.last_wake_ts = p->wts.last_enqueued_ts;
	wake_mark_running(rq, p, wake_flags);
}

int wake_if_still_queued(struct task_struct *p, int wake_flags)
{
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq_only(p, &rs);
	int ret = 0;
	if (task_on_rq_queued(p)) {
		rq_clock_refresh(rq);
		wake_mark_running(rq, p, wake_flags);
		ret = 1;
	}
	unlock_rq_only(rq, &rs);
	return ret;
}

void wake_queue_on_cpu(struct task_struct *p, int cpu, int wake_flags)
{
	// The queued remote wake-up is off in this build and the load tracker's threshold stays
	// at its default, so the waker always queues the task itself.
	struct rq *rq = cpu_rq(cpu);
	struct rq_lock_state rs;
	lock_rq(rq, &rs);
	rq_clock_refresh(rq);
	wake_activate(rq, p, wake_flags);
	unlock_rq_only(rq, &rs);
}

} // namespace

int select_fallback_rq(int cpu, struct task_struct *p, bool allow_iso)
{
	(void)allow_iso;
	int hooked = -1;
	trace_virelan_rvh_select_fallback_rq(cpu, p, &hooked);
	if (hooked >= 0)
		return hooked;
	int dest;
	for_each_online_cpu(dest) {
		if (cpumask_test_cpu((unsigned)dest, cpu_active_mask) && cpumask_test_cpu((unsigned)dest, p->cpus_ptr))
			return dest;
	}
	bool widened = false;
	for (int attempt = 0;; attempt++) {
		for_each_cpu(dest, p->cpus_ptr) {
			if (cpu_allowed_for_task(p, dest))
				goto found;
		}
		// First the task's CPU set widens it, then every possible CPU does.
		if (attempt == 0) {
			cpuset_cpus_allowed_fallback(p);
			widened = true;
			continue;
		}
		if (attempt == 1) {
			common_set_affinity(p, cpu_possible_mask);
			continue;
		}
		BUG();
	}
found:
	if (widened && p->mm)
		printk_deferred(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
	return dest;
}

int wake_task_if_state(struct task_struct *p, unsigned int state, int wake_flags, int sibling_count_hint)
{
	unsigned long flags;
	int cpu, success = 0;

	// Before sched_init nothing is queued: a sleeper only pauses in schedule.
	if (unlikely(!scheduler_started)) {
		if (!(p->state & state))
			return 0;
		p->state = TASK_RUNNING;
		return 1;
	}
	preempt_disable();
	if (p == current) {
		if (!(p->state & state))
			goto out;
		success = 1;
		cpu = (int)task_cpu(p);
		trace_sched_waking(p);
		p->state = TASK_RUNNING;
		trace_sched_wakeup(p);
		goto stat;
	}

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	smp_mb();
	if (!(p->state & state)) {
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		goto out;
	}
	trace_sched_waking(p);
	success = 1;
	cpu = (int)task_cpu(p);

	smp_rmb();
	if (__atomic_load_n(&p->on_rq, __ATOMIC_RELAXED) && wake_if_still_queued(p, wake_flags))
		goto unlock;

	smp_rmb();
	// Wait until p is fully switched out of its last CPU.
	while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
		cpu_relax();

	p->sched_contributes_to_load = task_contributes_to_load(p);
	p->state = TASK_WAKING;
	if (p->in_iowait)
		__atomic_sub_fetch(&task_rq(p)->nr_io_waiters, 1, __ATOMIC_RELAXED);

	cpu = choose_cpu_for_task(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags, sibling_count_hint);
	if ((unsigned)cpu != task_cpu(p)) {
		wake_flags |= WAKE_MIGRATED;
		// Its I/O wait or memory stall ends on the old CPU; the new one takes it up.
		psi_ttwu_dequeue(p);
		set_task_cpu(p, (unsigned)cpu);
	}
	wake_queue_on_cpu(p, cpu, wake_flags);
unlock:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
stat:
	wake_account_stats(p, cpu, wake_flags);
out:
	preempt_enable();
	return success;
}

int wake_up_process(struct task_struct *p)
{
	return wake_task_if_state(p, TASK_NORMAL, 0, 1);
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	return wake_task_if_state(p, state, 0, 1);
}

int default_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags, void *key)
{
	(void)wake_flags;
	(void)key;
	return wake_up_state(static_cast<struct task_struct *>(curr->private_), mode);
}

void wake_up_new_task(struct task_struct *p)
{
	struct rq_lock_state rs;
	raw_spin_lock_irqsave(&p->pi_lock, rs.flags);
	p->state = TASK_RUNNING;
	p->recent_used_cpu = (int)task_cpu(p);
	int cpu = choose_cpu_for_task(p, (int)task_cpu(p), SD_BALANCE_FORK, 0, 1);
	p->wake_cpu = cpu;
	smp_wmb();
	__atomic_store_n(&p->cpu, cpu, __ATOMIC_RELAXED);
	struct rq *rq = lock_task_rq_only(p, &rs);
	rq_clock_refresh(rq);
	fair_post_init_entity(p);
	rq_activate(rq, p, EQ_NOCLOCK);
	trace_sched_wakeup_new(p);
	rq_check_preempt(rq, p, WAKE_FORK);
	if (p->sched_class->after_wakeup) {
		unsigned int updated = rq->clock_update_flags & RQCF_UPDATED;
		p->sched_class->after_wakeup(rq, p);
		rq->clock_update_flags |= updated;
	}
	unlock_task_rq(rq, p, &rs);
}

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	smp_mb();
	struct wake_q_node *expected = nullptr;
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_RELAXED,
					 __ATOMIC_RELAXED))
		return;
	get_task_struct(task);
	*head->lastp = node;
	head->lastp = &node->next;
	head->count++;
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	smp_mb();
	struct wake_q_node *expected = nullptr;
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_RELAXED,
					 __ATOMIC_RELAXED)) {
		put_task_struct(task);
		return;
	}
	*head->lastp = node;
	head->lastp = &node->next;
	head->count++;
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		// From here the task may be queued on another list again.
		__atomic_store_n(&task->wake_q.next, nullptr, __ATOMIC_RELAXED);
		wake_task_if_state(task, TASK_NORMAL, 0, head->count);
		put_task_struct(task);
	}
}

void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	rcu_read_lock();
	if (is_idle_task(rq->curr)) {
		struct rq_lock_state rs;
		lock_rq_irqsave(rq, &rs);
		if (is_idle_task(rq->curr))
			smp_send_reschedule(cpu);
		unlock_rq(rq, &rs);
	}
	rcu_read_unlock();
}

void wake_up_nohz_cpu(int cpu)
{
	if (!cpu_online((unsigned)cpu) || cpu == (int)smp_processor_id())
		return;
	set_ti_thread_flag(&cpu_rq(cpu)->idle_thread->thread_info, TIF_NEED_RESCHED);
	smp_send_reschedule(cpu);
}

void wake_pending_drain(void)
{
	struct rq *rq = this_rq();
	struct llist_node *list = llist_del_all(&rq->pending_wakeups);
	if (!list)
		return;
	struct rq_lock_state rs;
	lock_rq_irqsave(rq, &rs);
	rq_clock_refresh(rq);
	while (list) {
		struct llist_node *next = list->next;
		struct task_struct *p = container_of(list, struct task_struct, wake_entry);
		wake_activate(rq, p, p->sched_remote_wakeup ? WAKE_MIGRATED : 0);
		list = next;
	}
	unlock_rq(rq, &rs);
}

void scheduler_ipi(void)
{
	// The interrupt itself is the reschedule request: fold it into the preempt word.
	if (test_thread_flag(TIF_NEED_RESCHED))
		set_preempt_need_resched();
	struct rq *rq = this_rq();
	bool kicked = __atomic_load_n(&rq->nohz_flags, __ATOMIC_RELAXED) & NOHZ_KICK_MASK;
	if (llist_empty(&rq->pending_wakeups) && !kicked)
		return;
	irq_enter();
	wake_pending_drain();
	// A busy CPU asked this idle one to balance for the tickless CPUs.
	if (kicked)
		fair_idle_kick_received();
	irq_exit();
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	trace_sched_migrate_task(p, (int)new_cpu);
	if (task_cpu(p) != new_cpu) {
		if (p->sched_class->migrate_to_cpu)
			p->sched_class->migrate_to_cpu(p, (int)new_cpu);
		p->se.nr_migrations++;
		p->sched_migrated = 1;
	}
	smp_wmb();
	__atomic_store_n(&p->cpu, (int)new_cpu, __ATOMIC_RELAXED);
	p->wake_cpu = (int)new_cpu;
}

void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask) { common_set_affinity(p, new_mask); }

void common_set_affinity(struct task_struct *p, const struct cpumask *new_mask)
{
	cpumask_copy(&p->cpus_mask, new_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}
