// The stop class: one task per CPU, the stopper, which runs ahead of everything and is
// never preempted.
#include "sched.h"

namespace {

// Runs a CPU's stopper, which is found through rq->stopper_thread rather than a list, so enqueue
// and dequeue only adjust the running count. A pick stamps exec_start with the task clock;
// put_prev charges the time since that stamp and stamps again. The stop_class table hands these
// functions to the scheduler core. sched_set_stop_task ties a task to the class and to its CPU,
// and until that has happened a pick finds nothing.
void enqueue_task_stop(struct rq *rq, struct task_struct *, int) { add_nr_running(rq, 1); }
void dequeue_task_stop(struct rq *rq, struct task_struct *, int) { sub_nr_running(rq, 1); }
void yield_task_stop(struct rq *) { BUG(); }
void check_preempt_curr_stop(struct rq *, struct task_struct *, int) {}

inline bool stopper_queued(struct rq *rq)
{
	// The pointer is null until a stopper is installed, so it is tested before the task behind it
	// is looked at.
	return rq->stopper_thread && task_on_rq_queued(rq->stopper_thread);
}

noinline struct task_struct *pick_stopper(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	WARN_ON_ONCE(prev || rs);
	if (!stopper_queued(rq))
		return nullptr;
	rq->stopper_thread->se.exec_start = rq_clock_task_read(rq);
	return rq->stopper_thread;
}

// Asked at nearly every switch, and nearly always empty: that answer needs no frame.
struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	if (likely(!prev && !rs && !stopper_queued(rq)))
		return nullptr;
	return pick_stopper(rq, prev, rs);
}

void put_prev_task_stop(struct rq *rq, struct task_struct *prev, struct rq_lock_state *)
{
	s64 delta = (s64)(rq_clock_task_read(rq) - prev->se.exec_start);
	// A clock reading behind exec_start would become a huge unsigned runtime, so it counts as
	// zero: 100 - 105 adds 0, not 2^64 - 5.
	if (delta < 0)
		delta = 0;
	if (schedstat_enabled() && (u64)delta > prev->se.statistics.exec_max)
		prev->se.statistics.exec_max = (u64)delta;
	prev->se.sum_exec_runtime += (u64)delta;
	account_group_runtime(prev, (u64)delta);
	// The next interval starts here, so the time just charged is not charged twice.
	prev->se.exec_start = rq->clock_task;
}

void set_next_task_stop(struct rq *rq, struct task_struct *p) { p->se.exec_start = rq_clock_task_read(rq); }
int pull_before_pick_stop(struct rq *rq, struct task_struct *, struct rq_lock_state *) { return stopper_queued(rq); }
int select_cpu_stop(struct task_struct *p, int, int, int, int) { return (int)task_cpu(p); }
void tick_stop(struct rq *, struct task_struct *, int) {}
// sched_set_stop_task writes sched_class directly, so a task arriving through the class-change
// hook is a bug.
void joined_class_stop(struct rq *, struct task_struct *) { BUG(); }
void priority_changed_stop(struct rq *, struct task_struct *, int) { BUG(); }
unsigned int timeslice_stop(struct rq *, struct task_struct *) { return 0; }
void account_current_stop(struct rq *) {}

} // namespace

const struct sched_class stop_class = {
	.next_lower = &deadline_class,
	.clamp_aware = 0,
	.enqueue = enqueue_task_stop,
	.dequeue = dequeue_task_stop,
	.yield_current = yield_task_stop,
	.yield_to_target = nullptr,
	.check_preempt = check_preempt_curr_stop,
	.pick_next = pick_next_task_stop,
	.put_prev = put_prev_task_stop,
	.set_next = set_next_task_stop,
	.pull_before_pick = pull_before_pick_stop,
	.select_cpu = select_cpu_stop,
	.migrate_to_cpu = nullptr,
	.after_wakeup = nullptr,
	.set_affinity = common_set_affinity,
	.queue_online = nullptr,
	.queue_offline = nullptr,
	.tick = tick_stop,
	.fork_init = nullptr,
	.task_exit = nullptr,
	.left_class = nullptr,
	.joined_class = joined_class_stop,
	.priority_changed = priority_changed_stop,
	.timeslice = timeslice_stop,
	.account_current = account_current_stop,
};

// Installs the stopper of a CPU: a task that from now on belongs to the stop class there.
// The CPU-stop mechanism creates the stoppers and calls this.
void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct rq *rq = cpu_rq(cpu);
	if (stop) {
		// No dequeue goes with this change of class, so the task must not be queued under its
		// former class.
		stop->sched_class = &stop_class;
		stop->policy = SCHED_FIFO;
		stop->prio = MAX_RT_PRIO - 1;
	}
	rq->stopper_thread = stop;
}
