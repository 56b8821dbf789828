// Sleepable RCU on the host's four simulated CPUs: grace periods run from the rcu_gp
// workers as the test moves the clock; readers that sleep hold off their own domain's
// grace periods and nobody else's; a domain still in use is never freed; waits before
// the scheduler end at once; a domain that was idle long enough is expedited.
#include "rcu_log.h"

#include <atomic>
#include <string>

#include "rcu_machine.h"
#include "../rcu.h"

#include <ombri/completion.h>
#include <ombri/panic.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/srcu.h>
#include <ombri/timekeeping.h>
#include <ombri/workqueue.h>

namespace {

using namespace rcu_machine;

DEFINE_STATIC_SRCU(early_srcu);
DEFINE_STATIC_SRCU(held_srcu);
DEFINE_STATIC_SRCU(other_srcu);
DEFINE_STATIC_SRCU(idle_srcu);
DEFINE_STATIC_SRCU(stats_srcu);
DEFINE_STATIC_SRCU(barrier_srcu);
DEFINE_STATIC_SRCU(paced_srcu);

class Srcu : public ::testing::Test {
protected:
	void SetUp() override { machine_up(); }
};

TEST_F(Srcu, CallBeforeTheReadyStepWaitsOnTheBootListUntilIt)
{
	ASSERT_FALSE(srcu_ready) << "runs first, before the ready step";
	static flag_cb cb;
	sim_task caller;
	caller.start(1, [] { call_srcu(&early_srcu, &cb.head, flag_cb::fn); });
	ASSERT_TRUE(caller.finish());
	// The grace period has started but nothing drives it yet.
	EXPECT_EQ(early_srcu.srcu_gp_seq, 1UL);
	EXPECT_FALSE(list_empty(&early_srcu.work.work.entry));
	for (int i = 0; i < 5; i++)
		jiffy_passes();
	EXPECT_EQ(cb.runs.load(), 0);
	EXPECT_EQ(early_srcu.srcu_gp_seq, 1UL);

	ready_step();
	EXPECT_TRUE(tick_until([] { return cb.runs.load() == 1; }));
	EXPECT_EQ(early_srcu.srcu_gp_seq, 4UL);
}

TEST_F(Srcu, SleepingReaderHoldsItsOwnDomainOnly)
{
	ready_step();
	static DECLARE_COMPLETION(inside);
	static DECLARE_COMPLETION(leave);
	sim_task reader;
	reader.start(2, [] {
		int idx = srcu_read_lock(&held_srcu);
		complete(&inside);
		wait_for_completion(&leave);
		srcu_read_unlock(&held_srcu, idx);
	});
	ASSERT_TRUE(wait_until([] { return completion_done(&inside); }));

	sim_task other;
	other.start(1, [] { synchronize_srcu(&other_srcu); });
	EXPECT_TRUE(other.finish_ticking()) << "a reader of another domain held the grace period";

	sim_task updater;
	updater.start(3, [] { synchronize_srcu(&held_srcu); });
	for (int i = 0; i < 20; i++)
		jiffy_passes();
	settle();
	EXPECT_FALSE(updater.done()) << "the grace period ended under a sleeping reader";
	complete(&leave);
	EXPECT_TRUE(reader.finish());
	EXPECT_TRUE(updater.finish_ticking());
}

TEST_F(Srcu, SynchronizeOnADomainIdlePastTheHoldoffIsExpedited)
{
	ready_step();
	// One grace period first, so that the domain has an end time.
	sim_task first;
	first.start(1, [] { synchronize_srcu(&idle_srcu); });
	ASSERT_TRUE(first.finish_ticking());

	// Expedited: no pause of a jiffy anywhere, so it ends without the clock moving.
	// Normal: it needs jiffies. The clock stands still between jiffies here.
	const struct {
		long ago_ns; // the last grace period ended this long before now
		bool expedited;
	} cases[] = {{24999, false}, {25000, true}, {0, false}, {1000000000, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.ago_ns);
		WRITE_ONCE(idle_srcu.srcu_last_gp_end, ktime_get_mono_fast_ns() - (u64)c.ago_ns);
		sim_task waiter;
		waiter.start(1, [] { synchronize_srcu(&idle_srcu); });
		if (c.expedited) {
			EXPECT_TRUE(finish_within_the_jiffy(waiter));
		} else {
			settle();
			EXPECT_FALSE(waiter.done());
			EXPECT_TRUE(waiter.finish_ticking());
		}
	}
}

TEST_F(Srcu, ExpeditedScansHeldByAReaderPauseForAJiffyAfterAFewAtOnce)
{
	ready_step();
	static DECLARE_COMPLETION(inside);
	static DECLARE_COMPLETION(leave);
	sim_task reader;
	reader.start(2, [] {
		int idx = srcu_read_lock(&paced_srcu);
		complete(&inside);
		wait_for_completion(&leave);
		srcu_read_unlock(&paced_srcu, idx);
	});
	ASSERT_TRUE(wait_until([] { return completion_done(&inside); }));
	sim_task waiter;
	waiter.start(1, [] { synchronize_srcu_expedited(&paced_srcu); });
	// The clock stands still: ten scans at once find the reader, then the work waits on its
	// timer instead of queueing itself again and again.
	EXPECT_TRUE(wait_until([] { return timer_pending(&paced_srcu.work.timer); }));
	EXPECT_EQ(paced_srcu.srcu_n_exp_nodelay, 10U);
	EXPECT_FALSE(waiter.done());
	complete(&leave);
	ASSERT_TRUE(reader.finish());
	EXPECT_TRUE(waiter.finish_ticking());
	// The pass that ended the grace period moved it on: the next waits at once again.
	EXPECT_EQ(paced_srcu.srcu_n_exp_nodelay, 0U);
}

TEST_F(Srcu, WaitsBeforeTheSchedulerReturnAtOnce)
{
	ready_step();
	int idx = srcu_read_lock(&idle_srcu);
	rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
	sim_task waiter;
	waiter.start(1, [] {
		synchronize_srcu(&idle_srcu);
		synchronize_srcu_expedited(&idle_srcu);
	});
	EXPECT_TRUE(waiter.finish());
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	srcu_read_unlock(&idle_srcu, idx);
}

TEST_F(Srcu, CleanupLeaksADomainWithAReaderInside)
{
	ready_step();
	static struct srcu_struct dyn;
	sim_task setup;
	setup.start(1, [] { ASSERT_EQ(init_srcu_struct(&dyn), 0); });
	ASSERT_TRUE(setup.finish());
	struct srcu_data *sda = dyn.sda;
	ASSERT_NE(sda, nullptr);

	int idx = srcu_read_lock(&dyn);
	int warnings = atomic_read(&warn_count);
	{
		rcu_log log;
		sim_task cleanup;
		cleanup.start(1, [] { cleanup_srcu_struct(&dyn); });
		ASSERT_TRUE(cleanup.finish());
		// Refused at the first look, before anything of the domain is torn down.
		EXPECT_TRUE(log.starting("rcu: cleanup_srcu_struct: Active srcu_struct").empty());
	}
	EXPECT_EQ(atomic_read(&warn_count), warnings + 1);
	EXPECT_EQ(dyn.sda, sda) << "freed under a reader";
	// The data is still usable: the reader leaves and the domain still has grace periods.
	srcu_read_unlock(&dyn, idx);
	sim_task again;
	again.start(1, [] {
		synchronize_srcu(&dyn);
		cleanup_srcu_struct(&dyn);
	});
	ASSERT_TRUE(again.finish_ticking());
	EXPECT_EQ(atomic_read(&warn_count), warnings + 1);
	EXPECT_EQ(dyn.sda, nullptr);
}

TEST_F(Srcu, StatsLineShowsReadersPerBankCallbacksAndTotals)
{
	ready_step();
	static flag_cb cb;
	// A reader on CPU 0 in the active bank, a callback waiting on CPU 1.
	int idx = srcu_read_lock(&stats_srcu);
	ASSERT_EQ(idx, 0);
	sim_task caller;
	caller.start(1, [] { call_srcu(&stats_srcu, &cb.head, flag_cb::fn); });
	ASSERT_TRUE(caller.finish());
	{
		rcu_log log;
		srcu_torture_stats_print(&stats_srcu, "srcu", "-test");
		EXPECT_TRUE(log.has("rcu: srcu-test Tree SRCU g1 per-CPU(idx=0): 0(0,1 .) 1(0,0 C) 2(0,0 .) 3(0,0 .) T(0,1)"))
			<< testing::PrintToString(log.lines());
	}
	// The grace period flips the banks, then waits for the reader in the old one. Its worker
	// runs when it gets to it: the jiffies go on until it is past the flip.
	ASSERT_TRUE(tick_until([] { return rcu_seq_state(READ_ONCE(stats_srcu.srcu_gp_seq)) == SRCU_STATE_SCAN2; }));
	{
		rcu_log log;
		srcu_torture_stats_print(&stats_srcu, "srcu", "-test");
		EXPECT_TRUE(log.has("rcu: srcu-test Tree SRCU g2 per-CPU(idx=1): 0(1,0 .) 1(0,0 C) 2(0,0 .) 3(0,0 .) T(1,0)"))
			<< testing::PrintToString(log.lines());
	}
	EXPECT_EQ(cb.runs.load(), 0);
	srcu_read_unlock(&stats_srcu, idx);
	EXPECT_TRUE(tick_until([] { return cb.runs.load() == 1; }));
}

TEST_F(Srcu, BarrierWaitsForTheCallbacksOfEveryCpu)
{
	ready_step();
	static flag_cb cbs[3];
	sim_task callers[3];
	for (int i = 0; i < 3; i++)
		callers[i].start((unsigned)i + 1, [i] { call_srcu(&barrier_srcu, &cbs[i].head, flag_cb::fn); });
	for (auto &c : callers)
		ASSERT_TRUE(c.finish());
	static std::atomic<int> seen{-1};
	sim_task barrier;
	barrier.start(2, [] {
		srcu_barrier(&barrier_srcu);
		seen = cbs[0].runs + cbs[1].runs + cbs[2].runs;
	});
	ASSERT_TRUE(barrier.finish_ticking());
	EXPECT_EQ(seen.load(), 3);
	// Nothing queued: the next barrier does not wait.
	sim_task idle;
	idle.start(2, [] { srcu_barrier(&barrier_srcu); });
	EXPECT_TRUE(idle.finish());
}

} // namespace
