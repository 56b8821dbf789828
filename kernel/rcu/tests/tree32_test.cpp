// Tree RCU on 32 simulated CPUs, booted as with "rcutree.rcu_fanout_leaf=65": the fan-out is
// refused and the tree keeps leaves of 16, a root over CPUs 0-15 and 16-31. Grace periods
// then need both leaves' reports to climb to the root: callbacks from every CPU run after
// one, and a reader preempted on the second leaf holds the root with the first leaf done.
#include <atomic>

#include "rcu_holder.h"
#include "rcu_machine.h"
#include "../rcu.h"
#include "../tree.h"

#include <ombri/panic.h>

namespace {

using namespace rcu_machine;

// Before the environment brings the machine up, as the boot line would be read.
const bool booted_as_asked = [] {
	sleepers::machine_cpus = 32;
	rcu_fanout_leaf = 65;
	return true;
}();

TEST(Tree32, RefusedLeafFanoutKeepsARootOverTwoLeavesOfSixteen)
{
	ASSERT_TRUE(booted_as_asked);
	EXPECT_EQ(nr_cpu_ids, 32u);
	EXPECT_EQ(rcu_fanout_leaf, 16);
	EXPECT_GE(atomic_read(&warn_count), 1);
	ASSERT_EQ(rcu_num_lvls, 2);
	ASSERT_EQ(rcu_num_nodes, 3);
	EXPECT_EQ(rcu_state.node[0].cpu_lo, 0);
	EXPECT_EQ(rcu_state.node[0].cpu_hi, 31);
	const struct {
		int lo, hi;
		unsigned long parent_bit;
	} leaves[] = { { 0, 15, 0x1 }, { 16, 31, 0x2 } };
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		const struct rcu_node &leaf = rcu_state.node[i + 1];
		EXPECT_EQ(leaf.cpu_lo, leaves[i].lo);
		EXPECT_EQ(leaf.cpu_hi, leaves[i].hi);
		EXPECT_EQ(leaf.parent, &rcu_state.node[0]);
		EXPECT_EQ(leaf.parent_bit, leaves[i].parent_bit);
		EXPECT_EQ(leaf.qsmaskinitnext, 0xfffful) << "every CPU of the leaf online in it";
	}
	EXPECT_EQ(per_cpu_ptr(&rcu_data, 15)->mynode, &rcu_state.node[1]);
	EXPECT_EQ(per_cpu_ptr(&rcu_data, 16)->mynode, &rcu_state.node[2]);
}

struct counted_cb {
	struct rcu_head head;
	unsigned long snap = 0;
	std::atomic<int> runs{0};
	std::atomic<bool> after_its_gp{false};
	static void fn(struct rcu_head *h)
	{
		auto *c = container_of(h, counted_cb, head);
		c->after_its_gp = ULONG_CMP_GE(READ_ONCE(this_cpu_ptr(&rcu_data)->mynode->gp_seq), c->snap);
		c->runs++;
	}
};

TEST(Tree32, CallbacksFromEveryCpuRunOnceAfterAGracePeriod)
{
	machine_up();
	static counted_cb cbs[32];
	static sim_task q[32];
	for (unsigned int cpu = 1; cpu < 32; cpu++)
		q[cpu].start(cpu, [cpu] {
			cbs[cpu].snap = get_state_synchronize_rcu();
			call_rcu(&cbs[cpu].head, counted_cb::fn);
		});
	cbs[0].snap = get_state_synchronize_rcu();
	call_rcu(&cbs[0].head, counted_cb::fn);
	for (unsigned int cpu = 1; cpu < 32; cpu++)
		ASSERT_TRUE(q[cpu].finish());
	EXPECT_TRUE(tick_until([] {
		for (auto &c : cbs)
			if (c.runs.load() != 1)
				return false;
		return true;
	}));
	for (unsigned int cpu = 0; cpu < 32; cpu++) {
		SCOPED_TRACE(cpu);
		EXPECT_EQ(cbs[cpu].runs.load(), 1);
		EXPECT_TRUE(cbs[cpu].after_its_gp.load());
	}
}

TEST(Tree32, ReaderPreemptedOnTheSecondLeafHoldsTheRootUntilItUnlocks)
{
	machine_up();
	rcu_holder r;
	r.start(20, rcu_holder::preempted_reader);
	static std::atomic<bool> done;
	done = false;
	sim_task u;
	u.start(5, [] {
		synchronize_rcu();
		done = true;
	});
	struct rcu_node *root = rcu_get_root(), *first = &rcu_state.node[1], *second = &rcu_state.node[2];
	// The first leaf reports; the second cannot while its reader is queued on it.
	EXPECT_TRUE(tick_until([&] {
		return rcu_gp_in_progress() && READ_ONCE(second->gp_tasks) && !READ_ONCE(first->qsmask) &&
		       READ_ONCE(root->qsmask) == 0x2;
	}));
	for (int i = 0; i < 60; i++)
		rcu_jiffy();
	EXPECT_FALSE(done.load()) << "synchronize_rcu returned under a preempted reader";
	EXPECT_EQ(READ_ONCE(root->qsmask), 0x2ul);
	r.let_go();
	ASSERT_TRUE(r.task.finish());
	EXPECT_TRUE(tick_until([] { return done.load(); }));
	ASSERT_TRUE(u.finish());
}

} // namespace
