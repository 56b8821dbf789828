// The scheduler's side of CPU hotplug: a CPU stops taking new tasks (deactivate), and on
// the dying CPU, inside stop-machine, every task still queued there is moved away.
#include "sched.h"

#include <ombri/errno.h>

#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/mm_struct.h>
#include <ombri/rcupdate.h>
#include <ombri/smp.h>

struct rq *move_queued_to_cpu(struct rq *rq, struct rq_lock_state *rs, struct task_struct *p, int new_cpu)
{
	__atomic_store_n(&p->on_rq, ON_RQ_MIGRATING, __ATOMIC_RELAXED);
	rq_dequeue(rq, p, DQ_NOCLOCK);
	rs->clock_update_flags |= RQCF_UPDATED;
	set_task_cpu(p, (unsigned int)new_cpu);
	// The task is on neither queue while no lock is held: its migrating mark keeps
	// wakers off.
	raw_spin_unlock(&rq->queue_lock);
	rq = cpu_rq(new_cpu);
	raw_spin_lock(&rq->queue_lock);
	rq->clock_update_flags &= (RQCF_SKIP_REQUESTED | RQCF_ACT_SKIP);
	rs->clock_update_flags = 0;
	BUG_ON(task_cpu(p) != (unsigned int)new_cpu);
	rq_clock_refresh(rq);
	rq_enqueue(rq, p, 0);
	__atomic_store_n(&p->on_rq, ON_RQ_QUEUED, __ATOMIC_RELAXED);
	rq_check_preempt(rq, p, 0);
	return rq;
}

void move_queued_between(struct rq *src, struct rq *dst, struct task_struct *p)
{
	__atomic_store_n(&p->on_rq, ON_RQ_MIGRATING, __ATOMIC_RELAXED);
	rq_clock_refresh(src);
	rq_dequeue(src, p, DQ_NOCLOCK);
	set_task_cpu(p, (unsigned int)dst->cpu_id);
	rq_clock_refresh(dst);
	rq_enqueue(dst, p, EQ_NOCLOCK);
	__atomic_store_n(&p->on_rq, ON_RQ_QUEUED, __ATOMIC_RELAXED);
}

struct rq *migrate_if_allowed(struct rq *rq, struct rq_lock_state *rs, struct task_struct *p, int cpu)
{
	if (!cpu_allowed_for_task(p, cpu))
		return rq;
	rq_clock_refresh(rq);
	return move_queued_to_cpu(rq, rs, p, cpu);
}

void evacuate_cpu_tasks(struct rq *dead_rq, struct rq_lock_state *rs, bool migrate_pinned)
{
	struct rq *rq = dead_rq;
	(void)migrate_pinned;
	// The stopper running this stays; it must not be picked to move.
	struct task_struct *stop = rq->stopper_thread;
	rq->stopper_thread = nullptr;
	rq_clock_refresh(rq);
	while (rq->nr_running > 1) {
		struct task_struct *next = nullptr;
		for_each_class(c) {
			next = c->pick_next(rq, nullptr, nullptr);
			if (next) {
				c->put_prev(rq, next, nullptr);
				break;
			}
		}
		BUG_ON(!next);
		// The task's own lock comes before the queue's.
		rq_unpin_for_unlock(rq, rs);
		raw_spin_unlock(&rq->queue_lock);
		raw_spin_lock(&next->pi_lock);
		raw_spin_lock(&rq->queue_lock);
		rq_repin_after_lock(rq, rs);
		if (!(rq->clock_update_flags & (RQCF_ACT_SKIP | RQCF_UPDATED)))
			rq_clock_refresh(rq);
		// Nothing else runs on this CPU now, and balancing skips inactive CPUs.
		BUG_ON(task_rq(next) != rq || !task_on_rq_queued(next));
		int cpu = select_fallback_rq(rq->cpu_id, next, false);
		struct rq *other = migrate_if_allowed(rq, rs, next, cpu);
		if (other != rq) {
			raw_spin_unlock(&other->queue_lock);
			raw_spin_lock(&rq->queue_lock);
			rq_repin_after_lock(rq, rs);
		}
		raw_spin_unlock(&next->pi_lock);
	}
	rq->stopper_thread = stop;
}

int sched_cpu_deactivate(unsigned int cpu)
{
	set_cpu_active(cpu, false);
	// The deadline tasks admitted must still fit on the CPUs left.
	if (dl_cpu_overcommitted((int)cpu)) {
		set_cpu_active(cpu, true);
		return -EBUSY;
	}
	// Everyone who saw the CPU active has finished with it when this returns.
	synchronize_rcu();
	if (sched_smp_ready)
		cpuset_update_active_cpus();
	return 0;
}

int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_lock_state rs;
	wake_pending_drain();
	lock_rq_irqsave(rq, &rs);
	rq_set_offline(rq);
	evacuate_cpu_tasks(rq, &rs, true);
	BUG_ON(rq->nr_running != 1);
	unlock_rq(rq, &rs);
	load_fold_dying_cpu(rq);
	fair_idle_cpu_dying((int)cpu);
	update_balance_interval_cap();
	return 0;
}

void idle_task_exit(void)
{
	struct mm_struct *mm = current->active_mm;
	BUG_ON(cpu_online(smp_processor_id()));
	BUG_ON(current != this_rq()->idle_thread);
	(void)mm;
}
