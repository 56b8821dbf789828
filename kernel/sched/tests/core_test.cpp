// The class walk of the run-queue core on a queue of its own: who preempts whom, and what
// an empty queue picks.
#include <gtest/gtest.h>

#include "../sched.h"

namespace {

struct Core : testing::Test {
	struct task_struct idle = {}, stopper = {}, fair_task = {};
	struct rq rq = {};
	struct rq_lock_state rs = {};
	void SetUp() override
	{
		rq.cpu_id = (int)smp_processor_id();
		fair_rq_init(&rq.cfs);
		INIT_LIST_HEAD(&rq.fair_tasks);
		rq.idle_thread = &idle;
		idle.sched_class = &idle_class;
		stopper.sched_class = &stop_class;
		fair_task.sched_class = &fair_class;
		fair_task.static_prio = DEFAULT_PRIO;
		set_load_weight(&fair_task);
		// Clock updated under this hold.
		rq.clock_update_flags = RQCF_UPDATED;
	}
	void TearDown() override { clear_preempt_need_resched(); }
};

TEST_F(Core, ALowerClassNeverPreemptsAHigherOne)
{
	rq.curr = &stopper;
	rq_check_preempt(&rq, &fair_task, 0);
	EXPECT_FALSE(test_tsk_need_resched(&stopper));
	// The other way round the current task is asked to reschedule at once.
	rq.curr = &fair_task;
	rq_check_preempt(&rq, &stopper, 0);
	EXPECT_TRUE(test_tsk_need_resched(&fair_task));
}

TEST_F(Core, AnyTaskPreemptsTheIdleTask)
{
	rq.curr = &idle;
	rq_check_preempt(&rq, &fair_task, 0);
	EXPECT_TRUE(test_tsk_need_resched(&idle));
}

TEST_F(Core, AnEmptyQueuePicksItsIdleTask)
{
	rq.curr = &idle;
	EXPECT_EQ(pick_next_runnable(&rq, &idle, &rs), &idle);
}

TEST_F(Core, AQueuedStopperIsPickedAheadOfFairTasks)
{
	rq.curr = &idle;
	rq.stopper_thread = &stopper;
	rq_enqueue(&rq, &fair_task, EQ_NOCLOCK);
	fair_task.on_rq = ON_RQ_QUEUED;
	rq_enqueue(&rq, &stopper, EQ_NOCLOCK);
	stopper.on_rq = ON_RQ_QUEUED;
	EXPECT_EQ(rq.nr_running, 2U);
	EXPECT_EQ(pick_next_runnable(&rq, &idle, &rs), &stopper);
	// Without the stopper the fair task is next.
	rq.curr = &stopper;
	rq_dequeue(&rq, &stopper, DQ_NOCLOCK | DQ_SLEEP);
	stopper.on_rq = 0;
	EXPECT_EQ(pick_next_runnable(&rq, &stopper, &rs), &fair_task);
	EXPECT_EQ(rq.cfs.curr, &fair_task.se);
}

} // namespace
