// Placement at exec: the new image has no cache footprint yet, so this is the cheapest
// moment to move a task to the CPU its class would pick for it.
#include "sched.h"

#include <ombri/sched_isolation.h>
#include <ombri/stop_machine.h>

namespace {

struct exec_move {
	struct task_struct *p;
	int dest;
};

// On the task's CPU, from its stopper: the task is off its CPU and queued, so it can move.
int move_for_exec(void *arg)
{
	auto *m = static_cast<struct exec_move *>(arg);
	struct task_struct *p = m->p;
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	if (task_on_rq_queued(p) && task_rq(p) == this_rq())
		rq = migrate_if_allowed(rq, &rs, p, m->dest);
	unlock_task_rq(rq, p, &rs);
	return 0;
}

} // namespace

void sched_exec(void)
{
	struct task_struct *p = current;
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	int dest = p->sched_class->select_cpu(p, (int)task_cpu(p), SD_BALANCE_EXEC, 0, 1);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	if (dest == (int)smp_processor_id() || !cpu_active((unsigned)dest) || !housekeeping_test_cpu(dest, HK_FLAG_DOMAIN))
		return;
	struct exec_move m = {p, dest};
	stop_one_cpu(task_cpu(p), move_for_exec, &m);
}
