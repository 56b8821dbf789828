// The switches between normal and expedited grace periods through the boot phases, and
// the wait on several callback-based grace periods at once.
#include "rcu_machine.h"

#include <vector>

#include <ombri/rcupdate.h>
#include <ombri/workqueue.h>
#include <ombri/rcupdate_wait.h>

namespace {

TEST(RcuSwitches, ExpeditedUntilBootEndsThenNormalUnlessAsked)
{
	// Boot starts with every grace period expedited.
	EXPECT_TRUE(rcu_gp_is_expedited());
	rcu_expedite_gp();
	rcu_end_inkernel_boot();
	EXPECT_TRUE(rcu_gp_is_expedited()) << "a request made during boot outlives it";
	rcu_unexpedite_gp();
	EXPECT_FALSE(rcu_gp_is_expedited());
	rcu_expedited = 1;
	EXPECT_TRUE(rcu_gp_is_expedited());
	rcu_expedited = 0;

	const struct {
		int normal, scheduler_active;
		bool is_normal;
	} cases[] = {
		{0, RCU_SCHEDULER_INACTIVE, false}, {0, RCU_SCHEDULER_INIT, false}, {0, RCU_SCHEDULER_RUNNING, false},
		// Forbidding expedited grace periods leaves them to the boot task while it is alone.
		{1, RCU_SCHEDULER_INACTIVE, true},  {1, RCU_SCHEDULER_INIT, false}, {1, RCU_SCHEDULER_RUNNING, true},
	};
	int saved = rcu_scheduler_active;
	for (auto &c : cases) {
		rcu_normal = c.normal;
		rcu_scheduler_active = c.scheduler_active;
		EXPECT_EQ(rcu_gp_is_normal(), c.is_normal) << c.normal << " " << c.scheduler_active;
	}
	rcu_scheduler_active = saved;
	rcu_normal = 0;

	// The boot's end copies rcu_normal_after_boot in.
	rcu_expedite_gp();
	rcu_normal_after_boot = 1;
	rcu_end_inkernel_boot();
	EXPECT_EQ(rcu_normal, 1);
	EXPECT_FALSE(rcu_gp_is_expedited());
	rcu_normal = 0;
	rcu_normal_after_boot = 0;
}

// Queueing functions that keep the callbacks they are given until the test runs them.
std::vector<struct rcu_head *> queued_a, queued_b;
void call_a(struct rcu_head *head, rcu_callback_t func)
{
	head->func = func;
	queued_a.push_back(head);
}
void call_b(struct rcu_head *head, rcu_callback_t func)
{
	head->func = func;
	queued_b.push_back(head);
}
void run_all(std::vector<struct rcu_head *> &q)
{
	for (struct rcu_head *head : q)
		head->func(head);
	q.clear();
}

TEST(WaitRcuGp, OneCallbackPerDistinctFunctionAndReturnsWhenAllRan)
{
	queued_a.clear();
	queued_b.clear();
	sim_task waiter;
	waiter.start(1, [] {
		call_rcu_func_t funcs[] = {call_a, call_b, call_a, call_rcu};
		struct rcu_synchronize rs[4];
		// checktiny: call_rcu needs no wait of its own.
		__wait_rcu_gp(true, 4, funcs, rs);
	});
	ASSERT_TRUE(wait_until([] { return queued_a.size() == 1 && queued_b.size() == 1; }));
	settle();
	EXPECT_EQ(queued_a.size(), 1u);
	EXPECT_FALSE(waiter.done());
	run_all(queued_b);
	settle();
	EXPECT_FALSE(waiter.done()) << "returned before the first function's grace period";
	run_all(queued_a);
	EXPECT_TRUE(waiter.finish());
}

TEST(WaitRcuGp, WithoutChecktinyCallRcuIsWaitedForToo)
{
	sim_task waiter;
	static int runs;
	runs = 0;
	// Grace periods end as the clock moves.
	rcu_machine::machine_up();
	waiter.start(1, [] {
		call_rcu_func_t funcs[] = {call_rcu, call_rcu};
		struct rcu_synchronize rs[2];
		__wait_rcu_gp(false, 2, funcs, rs);
		runs++;
	});
	EXPECT_TRUE(rcu_machine::finish_rcu_ticking(waiter));
	EXPECT_EQ(runs, 1);
}

} // namespace
