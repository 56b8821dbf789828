// Offloaded CPUs on the host's four simulated CPUs (CPUs 1-3, as rcu_nocbs=1-3 asks): their
// callbacks run in their rcuop threads under the rcuog threads of CPUs 1 and 2, a flood of
// callbacks within one jiffy goes through the bypass list and still runs after a grace
// period, and rcu_barrier waits for what the bypass holds.
#include <atomic>
#include <string>

#include "rcu_log.h"
#include "rcu_machine.h"
#include "../rcu.h"
#include "../rcu_segcblist.h"
#include "../tree.h"

#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/string.h>

namespace {

using namespace rcu_machine;

class NocbRcu : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		machine_up();
		rcu_log log;
		std::string mask = "1-3";
		rcu_nocb_setup(mask.data());
		rcu_init_nohz();
		for (int cpu = 1; cpu < 4; cpu++)
			rcu_spawn_one_nocb_kthread(cpu);
		EXPECT_TRUE(log.has("rcu: \tOffload RCU callbacks from CPUs: 1-3."));
	}
};

struct where_cb {
	struct rcu_head head;
	std::atomic<int> runs{0};
	char comm[16] = {};
	static void fn(struct rcu_head *h)
	{
		where_cb *c = container_of(h, where_cb, head);
		memcpy(c->comm, current->comm, sizeof(c->comm));
		c->runs++;
	}
};

TEST_F(NocbRcu, EachOffloadedCpusCallbacksRunInItsOwnThreadUnderItsGroupsThread)
{
	static where_cb cbs[4];
	sim_task q[3];
	for (unsigned int cpu = 1; cpu < 4; cpu++)
		q[cpu - 1].start(cpu, [cpu] { call_rcu(&cbs[cpu].head, where_cb::fn); });
	for (auto &t : q)
		ASSERT_TRUE(t.finish());
	ASSERT_TRUE(tick_until([] { return cbs[1].runs == 1 && cbs[2].runs == 1 && cbs[3].runs == 1; }));
	const char *const runner[] = {nullptr, "rcuop/1", "rcuop/2", "rcuop/3"};
	const char *const group[] = {nullptr, "rcuog/1", "rcuog/2", "rcuog/2"};
	for (int cpu = 1; cpu < 4; cpu++) {
		EXPECT_STREQ(cbs[cpu].comm, runner[cpu]);
		struct task_struct *gp = per_cpu_ptr(&rcu_data, cpu)->nocb_gp_kthread;
		ASSERT_NE(gp, nullptr);
		EXPECT_STREQ(gp->comm, group[cpu]);
	}
	EXPECT_FALSE(per_cpu_ptr(&rcu_data, 0)->cblist.offloaded);
}

constexpr int kFlood = 200;

struct counted_cb {
	struct rcu_head head;
	static std::atomic<int> runs;
	static void fn(struct rcu_head *) { runs++; }
};
std::atomic<int> counted_cb::runs;

TEST_F(NocbRcu, AFloodWithinOneJiffyGoesThroughTheBypassAndStillRunsAfterAGracePeriod)
{
	static counted_cb cbs[kFlood];
	counted_cb::runs = 0;
	static long bypassed;
	sim_task q;
	q.start(1, [] {
		// A jiffy of its own: the flood is all that CPU 1 queues in it, though other tasks
		// (an exiting one, kthreadd) may have run there and queued callbacks in the last one.
		preempt_disable();
		jiffies_advance(1);
		for (auto &c : cbs)
			call_rcu(&c.head, counted_cb::fn);
		bypassed = READ_ONCE(this_cpu_ptr(&rcu_data)->nocb_bypass.len);
		preempt_enable();
	});
	ASSERT_TRUE(q.finish());
	// The first 64 of the jiffy took the main list; the rest waited in the bypass.
	EXPECT_EQ(bypassed, kFlood - 64);
	EXPECT_EQ(counted_cb::runs.load(), 0);
	EXPECT_TRUE(tick_until([] { return counted_cb::runs.load() == kFlood; }));
	// Others may queue on CPU 1 meanwhile (the flooding task's own end, in its flooded jiffy,
	// goes to the bypass too): the bypass empties as the clock runs on.
	EXPECT_TRUE(tick_until([] { return READ_ONCE(per_cpu_ptr(&rcu_data, 1)->nocb_bypass.len) == 0; }));
}

TEST_F(NocbRcu, BarrierWaitsForTheCallbacksInTheBypass)
{
	static counted_cb cbs[kFlood];
	counted_cb::runs = 0;
	sim_task q;
	q.start(2, [] {
		for (auto &c : cbs)
			call_rcu(&c.head, counted_cb::fn);
	});
	ASSERT_TRUE(q.finish());
	ASSERT_GT(READ_ONCE(per_cpu_ptr(&rcu_data, 2)->nocb_bypass.len), 0);
	static std::atomic<int> seen{-1};
	sim_task b;
	b.start(3, [] {
		rcu_barrier();
		seen = counted_cb::runs.load();
	});
	ASSERT_TRUE(finish_rcu_ticking(b));
	EXPECT_EQ(seen.load(), kFlood) << "rcu_barrier returned before the bypassed callbacks ran";
}

} // namespace
