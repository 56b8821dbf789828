// The real-time class on a queue of its own: priority order, head and tail placement, the
// best queued priority, round-robin turns and equal-priority wake-ups.
#include <gtest/gtest.h>

#include <ombri/cpumask.h>
#include <ombri/signal_struct.h>
#include <uapi/ombri/resource.h>
#include "../sched.h"

namespace {

struct Rt : testing::Test {
	struct task_struct idle = {}, t[4] = {};
	// No real-time CPU-time limit.
	struct signal_struct sig = {};
	struct rq rq = {};
	struct rq_lock_state rs = {};
	void SetUp() override
	{
		rq.cpu_id = (int)smp_processor_id();
		fair_rq_init(&rq.cfs);
		rt_rq_init(&rq.rt);
		// The queue on its own: no budget limits it and no period timer is started.
		global_rt_budget.runtime_ns = RUNTIME_INF;
		rq.rt.rt_runtime = RUNTIME_INF;
		INIT_LIST_HEAD(&rq.fair_tasks);
		rq.idle_thread = &idle;
		rq.curr = &idle;
		rq.is_online = 1;
		idle.sched_class = &idle_class;
		idle.prio = MAX_PRIO;
		sig.rlim[RLIMIT_RTTIME].rlim_cur = sig.rlim[RLIMIT_RTTIME].rlim_max = RLIM_INFINITY;
		for (struct task_struct &p : t) {
			p.signal = &sig;
			p.sched_class = &realtime_class;
			p.policy = SCHED_FIFO;
			p.nr_cpus_allowed = 1;
			p.rt.time_slice = rr_timeslice_ticks;
			INIT_LIST_HEAD(&p.rt.run_list);
			INIT_LIST_HEAD(&p.rt.pushable);
		}
		rq.clock_update_flags = RQCF_UPDATED;
	}
	void TearDown() override { clear_preempt_need_resched(); }
	void queue(struct task_struct *p, int prio, int flags = 0)
	{
		p->prio = prio;
		rq_enqueue(&rq, p, EQ_NOCLOCK | flags);
		p->on_rq = ON_RQ_QUEUED;
	}
	void unqueue(struct task_struct *p)
	{
		rq_dequeue(&rq, p, DQ_NOCLOCK | DQ_SLEEP);
		p->on_rq = 0;
	}
	struct task_struct *pick() { return realtime_class.pick_next(&rq, nullptr, nullptr); }
};

TEST_F(Rt, TheBestPriorityRunsAndTopPriorityFollowsTheQueue)
{
	queue(&t[0], 60);
	queue(&t[1], 20);
	queue(&t[2], 40);
	EXPECT_EQ(rq.rt.top_prio, 20);
	EXPECT_EQ(rq.nr_running, 3U);
	EXPECT_EQ(pick(), &t[1]);
	// Removing the only task of the best priority makes the next set bit the best.
	unqueue(&t[1]);
	EXPECT_EQ(rq.rt.top_prio, 40);
	EXPECT_EQ(pick(), &t[2]);
	unqueue(&t[2]);
	unqueue(&t[0]);
	EXPECT_EQ(rq.rt.top_prio, MAX_RT_PRIO);
	EXPECT_EQ(rq.nr_running, 0U);
	EXPECT_EQ(pick(), nullptr);
}

TEST_F(Rt, HeadPlacementGoesBeforeEqualsTailAfter)
{
	queue(&t[0], 50);
	queue(&t[1], 50);
	EXPECT_EQ(pick(), &t[0]);
	queue(&t[2], 50, EQ_HEAD);
	EXPECT_EQ(pick(), &t[2]);
	// A save without a move keeps the place: t[2] stays first.
	rq_dequeue(&rq, &t[2], DQ_NOCLOCK | DQ_SAVE);
	rq_enqueue(&rq, &t[2], EQ_NOCLOCK | EQ_RESTORE);
	EXPECT_EQ(pick(), &t[2]);
	// With a move it goes to the tail.
	rq_dequeue(&rq, &t[2], DQ_NOCLOCK | DQ_SAVE | DQ_MOVE);
	rq_enqueue(&rq, &t[2], EQ_NOCLOCK | EQ_RESTORE | EQ_MOVE);
	EXPECT_EQ(pick(), &t[0]);
	for (int i = 0; i < 3; i++)
		unqueue(&t[i]);
}

TEST_F(Rt, RoundRobinSliceEndsInATurnOnlyWithAPeer)
{
	t[0].policy = SCHED_RR;
	queue(&t[0], 30);
	rq.curr = pick();
	ASSERT_EQ(rq.curr, &t[0]);
	EXPECT_EQ(realtime_class.timeslice(&rq, &t[0]), 25U);
	// Alone at its priority: a fresh slice, no reschedule.
	for (unsigned int i = 0; i < 25; i++)
		realtime_class.tick(&rq, &t[0], 1);
	EXPECT_FALSE(test_tsk_need_resched(&t[0]));
	EXPECT_EQ(t[0].rt.time_slice, 25U);
	EXPECT_EQ(pick(), &t[0]);
	// With a peer the 25th tick sends it to the tail, the 24th does not.
	t[1].policy = SCHED_RR;
	queue(&t[1], 30);
	for (unsigned int i = 0; i < 24; i++)
		realtime_class.tick(&rq, &t[0], 1);
	EXPECT_FALSE(test_tsk_need_resched(&t[0]));
	realtime_class.tick(&rq, &t[0], 1);
	EXPECT_TRUE(test_tsk_need_resched(&t[0]));
	EXPECT_EQ(pick(), &t[1]);
	clear_ti_thread_flag(&t[0].thread_info, TIF_NEED_RESCHED);
	// A FIFO task never takes turns and reports no interval.
	t[2].policy = SCHED_FIFO;
	EXPECT_EQ(realtime_class.timeslice(&rq, &t[2]), 0U);
	rq.curr = &idle;
	unqueue(&t[0]);
	unqueue(&t[1]);
}

TEST_F(Rt, AWakeUpPreemptsOnlyForAMoreUrgentTask)
{
	queue(&t[0], 40);
	rq.curr = pick();
	struct Case {
		int prio;
		bool preempts;
	};
	// t[0] may run only here, so an equal one waking waits behind it rather than take its
	// place.
	const Case cases[] = { { 41, false }, { 39, true }, { 40, false } };
	for (const Case &c : cases) {
		queue(&t[1], c.prio);
		realtime_class.check_preempt(&rq, &t[1], 0);
		EXPECT_EQ(test_tsk_need_resched(&t[0]), c.preempts) << c.prio;
		clear_ti_thread_flag(&t[0].thread_info, TIF_NEED_RESCHED);
		unqueue(&t[1]);
	}
	// A waking fair task never preempts a real-time one; a real-time one preempts fair.
	struct task_struct fair = {};
	fair.sched_class = &fair_class;
	fair.prio = DEFAULT_PRIO;
	rq_check_preempt(&rq, &fair, 0);
	EXPECT_FALSE(test_tsk_need_resched(&t[0]));
	rq.curr = &idle;
	unqueue(&t[0]);
}

} // namespace
