// The push loop the real-time and deadline classes share: the first task waiting on a CPU
// goes to a CPU where it would run at once. Each class says what "first", "where" and "at
// once" mean for it.
#include "sched.h"

// With rq's lock held: locks and returns the queue of a CPU where p would run at once, up
// to three tries; rq stays locked throughout, though it may be dropped and retaken in
// between, so everything is checked again once both are held.
struct rq *push_lock_target(const struct push_class *c, struct task_struct *p, struct rq *rq)
{
	for (int tries = 0; tries < 3; tries++) {
		int cpu = c->find_cpu(p);
		if (cpu < 0 || cpu == rq->cpu_id)
			return nullptr;
		struct rq *target = cpu_rq(cpu);
		if (!c->runs_at_once_on(p, target))
			return nullptr;
		raw_spin_unlock(&rq->queue_lock);
		lock_two_rqs(rq, target);
		if (task_rq(p) != rq || !cpumask_test_cpu((unsigned)cpu, p->cpus_ptr) || task_current(rq, p) ||
		    !c->in_class(p) || !task_on_rq_queued(p)) {
			raw_spin_unlock(&target->queue_lock);
			return nullptr;
		}
		if (c->runs_at_once_on(p, target))
			return target;
		raw_spin_unlock(&target->queue_lock);
	}
	return nullptr;
}

int push_first_waiting(const struct push_class *c, struct rq *rq, struct task_struct *next)
{
	for (;;) {
		if (WARN_ON(next == rq->curr))
			return 0;
		if (c->runs_here_next(rq, next)) {
			resched_rq_current(rq);
			return 0;
		}
		get_task_struct(next);
		struct rq *target = push_lock_target(c, next, rq);
		if (!target) {
			// Another one may have come first meanwhile; the same one again stays.
			struct task_struct *again = c->first_pushable(rq);
			put_task_struct(next);
			if (!again || again == next)
				return 0;
			next = again;
			continue;
		}
		move_queued_between(rq, target, next);
		resched_rq_current(target);
		raw_spin_unlock(&target->queue_lock);
		put_task_struct(next);
		return 1;
	}
}
