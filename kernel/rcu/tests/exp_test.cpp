// Expedited grace periods on the host's four simulated CPUs (one node, both leaf and root):
// callers with one snapshot share one grace period through the fast path, the mutex and the
// node's wait queue; a caller arriving meanwhile needs the next; a preempted reader holds it;
// a CPU that never reports is complained about once per stall period; rcu_normal turns the
// expedited wait into a normal one once the scheduler runs.
#include <atomic>
#include <regex>

#include "rcu_log.h"
#include "rcu_holder.h"
#include "rcu_machine.h"
#include "../rcu.h"
#include "../tree.h"

#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>

namespace {

using namespace rcu_machine;

class ExpRcu : public ::testing::Test {
protected:
	void SetUp() override { ready_step(); }
};

// A caller of the expedited wait for snapshot s (0: its own snapshot, as the public call).
struct exp_caller {
	std::atomic<bool> done{false};
	sim_task task;
	void start(unsigned int cpu, unsigned long s = 0)
	{
		task.start(cpu, [this, s] {
			if (s)
				rcu_exp_synchronize(s);
			else
				synchronize_rcu_expedited();
			done = true;
		});
	}
};

int sleepers_on(struct wait_queue_head *wq)
{
	int n = 0;
	struct list_head *e;
	list_for_each(e, &wq->head)
		n++;
	return n;
}

bool waits_for_mutex(struct mutex *lock, struct task_struct *t)
{
	struct list_head *e;
	list_for_each(e, &lock->wait_list)
		if (container_of(e, struct mutex_waiter, list)->task == t)
			return true;
	return false;
}

unsigned long cpu_bit(unsigned int cpu)
{
	return per_cpu_ptr(&rcu_data, cpu)->grpmask;
}

TEST_F(ExpRcu, ThreeCallersWithOneSnapshotShareOneGracePeriod)
{
	struct rcu_node *rnp = rcu_get_root();
	ASSERT_EQ(per_cpu_ptr(&rcu_data, 2)->mynode, rnp) << "four CPUs make one node";
	rcu_holder h;
	h.start(3, rcu_holder::preempt_off);
	unsigned long s = rcu_seq_snap(&rcu_state.expedited_sequence);
	struct wait_queue_head *wq = &rnp->exp_wq[rcu_seq_ctr(s) & 0x3];
	unsigned long rq_before = rnp->exp_seq_rq;

	// The first finds no request recorded: the mutex at once, and its grace period waits
	// on CPU 3 alone.
	exp_caller first;
	first.start(2, s);
	ASSERT_TRUE(wait_until([&] {
		return rcu_seq_state(READ_ONCE(rcu_state.expedited_sequence)) == 1 &&
		       READ_ONCE(rnp->exp_qsmask) == cpu_bit(3) && sleepers_on(wq) == 1;
	}));
	EXPECT_EQ(rnp->exp_seq_rq, rq_before) << "the fast path recorded a request";
	EXPECT_TRUE(mutex_is_locked(&rcu_state.exp_mutex));

	// The second finds the mutex taken: it records s and waits for the mutex.
	exp_caller second;
	second.start(1, s);
	ASSERT_TRUE(wait_until([&] { return waits_for_mutex(&rcu_state.exp_mutex, second.task.task()); }));
	EXPECT_EQ(rnp->exp_seq_rq, s);
	EXPECT_EQ(sleepers_on(wq), 1);

	// The third finds s recorded: it sleeps on the node's queue for s, beside the first.
	exp_caller third;
	third.start(1, s);
	ASSERT_TRUE(wait_until([&] { return sleepers_on(wq) == 2; }));
	settle();
	EXPECT_FALSE(first.done.load() || second.done.load() || third.done.load());

	h.let_go();
	ASSERT_TRUE(h.task.finish());
	ASSERT_TRUE(first.task.finish());
	ASSERT_TRUE(second.task.finish());
	ASSERT_TRUE(third.task.finish());
	// One grace period served all three: the second did not start another.
	EXPECT_EQ(rcu_state.expedited_sequence, s);
	EXPECT_FALSE(mutex_is_locked(&rcu_state.exp_mutex));
	EXPECT_EQ(rnp->exp_qsmask, 0UL);
}

TEST_F(ExpRcu, ACallerArrivingDuringAGracePeriodNeedsTheNext)
{
	rcu_holder h;
	h.start(3, rcu_holder::preempt_off);
	unsigned long start = rcu_state.expedited_sequence;
	exp_caller first;
	first.start(2);
	ASSERT_TRUE(wait_until([&] { return rcu_seq_state(READ_ONCE(rcu_state.expedited_sequence)) == 1; }));
	exp_caller late;
	late.start(1);
	settle();
	EXPECT_FALSE(late.done.load());
	h.let_go();
	ASSERT_TRUE(first.task.finish());
	ASSERT_TRUE(late.task.finish());
	ASSERT_TRUE(h.task.finish());
	EXPECT_EQ(rcu_state.expedited_sequence, start + 8) << "two grace periods, one for each";
}

TEST_F(ExpRcu, PreemptedReaderHoldsTheExpeditedGracePeriodUntilItUnlocks)
{
	rcu_holder r;
	r.start(1, rcu_holder::preempted_reader);
	exp_caller c;
	c.start(2);
	struct rcu_node *rnp = rcu_get_root();
	ASSERT_TRUE(wait_until([&] { return READ_ONCE(rnp->exp_tasks) != nullptr; }));
	settle();
	EXPECT_FALSE(c.done.load()) << "returned under a reader preempted before it began";
	r.let_go();
	ASSERT_TRUE(r.task.finish());
	ASSERT_TRUE(c.task.finish());
	EXPECT_EQ(rnp->exp_tasks, nullptr);
}

TEST_F(ExpRcu, AStalledCpuIsReportedAfterTheTimeoutThenEveryThreeTimeoutsAndThreeJiffies)
{
	int saved = rcu_cpu_stall_timeout;
	rcu_cpu_stall_timeout = 3;
	rcu_holder h;
	h.start(3, rcu_holder::preempt_off);
	rcu_log log;
	unsigned long j0 = jiffies;
	exp_caller c;
	c.start(2);
	ASSERT_TRUE(wait_until([] { return rcu_seq_state(READ_ONCE(rcu_state.expedited_sequence)) == 1; }));
	// The worker waits with a timeout of 750 jiffies, then 3 × 750 + 3. Both land in the
	// wheel's level of 64-jiffy buckets, so each may end up to 63 jiffies late.
	const unsigned long slack = 63;
	for (unsigned long i = 0; i < 750 + 2253 + 2 * slack + 5; i++)
		rcu_jiffy();
	h.let_go();
	ASSERT_TRUE(finish_rcu_ticking(c.task));
	ASSERT_TRUE(h.task.finish());
	rcu_cpu_stall_timeout = saved;

	std::regex report(R"(rcu: INFO: rcu_preempt detected expedited stalls on CPUs/tasks: \{ 3-\.\.\. \} ([0-9]+) jiffies s: ([0-9]+) root: 0x8/\.)");
	std::vector<unsigned long> at;
	for (const std::string &line : log.lines()) {
		std::smatch m;
		if (std::regex_match(line, m, report))
			at.push_back(std::stoul(m[1]));
	}
	ASSERT_EQ(at.size(), 2u) << "one report per stall period";
	EXPECT_GE(at[0], 750u);
	EXPECT_LE(at[0], 750u + slack + 5);
	EXPECT_GE(at[1] - at[0], 2253u);
	EXPECT_LE(at[1] - at[0], 2253u + slack + 5);
	EXPECT_LE(at[1], jiffies - j0);
	EXPECT_EQ(log.count("rcu: blocking rcu_node structures:"), 2) << "a single node lists no others";
}

TEST_F(ExpRcu, RcuNormalWaitsForANormalGracePeriodOnceTheSchedulerRuns)
{
	rcu_normal = 1;
	unsigned long exp_before = rcu_state.expedited_sequence;
	unsigned long gp_snap = get_state_synchronize_rcu();
	exp_caller c;
	c.start(2);
	ASSERT_TRUE(finish_rcu_ticking(c.task));
	rcu_normal = 0;
	EXPECT_EQ(rcu_state.expedited_sequence, exp_before) << "an expedited grace period ran";
	EXPECT_TRUE(ULONG_CMP_GE(rcu_get_gp_seq(), gp_snap)) << "returned before a normal grace period";
}

} // namespace
