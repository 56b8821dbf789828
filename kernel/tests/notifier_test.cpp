// Notifier chains: call order, stopping, double registration, and the CPU power-state
// chain built on them.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../../lib/tests/console_text.h"

#include <ombri/cpu_pm.h>
#include <ombri/kernel.h>
#include <ombri/notifier.h>

namespace {

using console_text::without_prefixes;

// A block that records its calls in a shared log and answers with a fixed result.
struct recorder {
	// Embedded here, so the chain links this member and record() steps back from its address to
	// the whole recorder.
	struct notifier_block nb;
	int id;
	// Read at call time, so a test can change a block's answer while it stays registered.
	int result;
	// Points at the fixture's log, which the blocks of a test share, so the entries also show the
	// order between blocks.
	std::vector<std::pair<int, unsigned long>> *log;
};

int record(struct notifier_block *nb, unsigned long val, void *)
{
	// This holds only for a notifier_block that sits inside a recorder; registering a bare one
	// with this callback would read past it.
	auto *r = container_of(nb, recorder, nb);
	r->log->push_back({r->id, val});
	return r->result;
}

// Owns the log and three blocks. Chains keep plain pointers to the blocks, so a block registered
// on a chain that outlives the test must be unregistered before the fixture goes.
struct chain_test : ::testing::Test {
	std::vector<std::pair<int, unsigned long>> log;
	recorder blocks[3];

	void SetUp() override { system_state = SYSTEM_RUNNING; }
	// Sets a fixed state rather than a saved one, so that SYSTEM_RUNNING does not leak into
	// whatever test runs next.
	void TearDown() override { system_state = SYSTEM_BOOTING; }

	recorder *make(int i, int priority, int result = NOTIFY_OK)
	{
		// Overwrites the whole block, its next link included. Calling this for a block still on a
		// chain would cut off the blocks behind it.
		blocks[i] = {{record, nullptr, priority}, i, result, &log};
		return &blocks[i];
	}
	std::vector<int> order() const
	{
		std::vector<int> ids;
		for (auto &e : log)
			ids.push_back(e.first);
		return ids;
	}
};

// The three call styles share the list rules; each kind of head is checked with them.
TEST_F(chain_test, HigherPriorityFirstEqualOnesInRegistrationOrder)
{
	// Priorities 0, 10, 0 for blocks 0, 1, 2 must give the order 1, 0, 2: block 1 jumps ahead, and
	// block 2 goes behind its equal, block 0.
	RAW_NOTIFIER_HEAD(raw);
	ATOMIC_NOTIFIER_HEAD(atomic);
	BLOCKING_NOTIFIER_HEAD(blocking);

	for (int kind = 0; kind < 3; kind++) {
		log.clear();
		int priorities[3] = {0, 10, 0};
		for (int i = 0; i < 3; i++) {
			recorder *r = make(i, priorities[i]);
			int ret = kind == 0 ? raw_notifier_chain_register(&raw, &r->nb)
			       : kind == 1 ? atomic_notifier_chain_register(&atomic, &r->nb)
					   : blocking_notifier_chain_register(&blocking, &r->nb);
			EXPECT_EQ(ret, 0);
		}
		int ret = kind == 0 ? raw_notifier_call_chain(&raw, 7, nullptr)
		       : kind == 1 ? atomic_notifier_call_chain(&atomic, 7, nullptr)
				   : blocking_notifier_call_chain(&blocking, 7, nullptr);
		EXPECT_EQ(ret, NOTIFY_OK) << kind;
		EXPECT_EQ(order(), (std::vector<int>{1, 0, 2})) << kind;
		// The next kind of head reuses the same blocks through make(), so they have to leave this
		// chain first.
		for (int i = 0; i < 3; i++) {
			if (kind == 0)
				EXPECT_EQ(raw_notifier_chain_unregister(&raw, &blocks[i].nb), 0);
			else if (kind == 1)
				EXPECT_EQ(atomic_notifier_chain_unregister(&atomic, &blocks[i].nb), 0);
			else
				EXPECT_EQ(blocking_notifier_chain_unregister(&blocking, &blocks[i].nb), 0);
		}
	}
}

TEST_F(chain_test, StopEndsTheWalkAndIsReturned)
{
	RAW_NOTIFIER_HEAD(head);
	raw_notifier_chain_register(&head, &make(0, 5)->nb);
	raw_notifier_chain_register(&head, &make(1, 4, NOTIFY_STOP)->nb);
	raw_notifier_chain_register(&head, &make(2, 3)->nb);
	// 0x8001 is NOTIFY_STOP spelled out: the stop bit stays in the returned value. Block 2, with
	// the lowest priority, is not reached.
	EXPECT_EQ(raw_notifier_call_chain(&head, 1, nullptr), 0x8001);
	EXPECT_EQ(order(), (std::vector<int>{0, 1}));
}

TEST_F(chain_test, CountedCallsStopAtTheLimit)
{
	ATOMIC_NOTIFIER_HEAD(head);
	for (int i = 0; i < 3; i++)
		atomic_notifier_chain_register(&head, &make(i, 0)->nb);
	int calls = 0;
	// The limit of 2 ends the walk before the third block, and calls receives the number of
	// callbacks that ran.
	EXPECT_EQ(__atomic_notifier_call_chain(&head, 1, nullptr, 2, &calls), NOTIFY_OK);
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(order(), (std::vector<int>{0, 1}));
}

TEST_F(chain_test, DoubleRegisterWarnsEveryTimeAndKeepsOneEntry)
{
	RAW_NOTIFIER_HEAD(head);
	recorder *r = make(0, 0);
	ASSERT_EQ(raw_notifier_chain_register(&head, &r->nb), 0);
	// Two attempts show that the warning is not a once-only one. The duplicate is still answered
	// with 0, so a caller learns of it from the log alone.
	for (int attempt = 0; attempt < 2; attempt++) {
		testing::internal::CaptureStderr();
		EXPECT_EQ(raw_notifier_chain_register(&head, &r->nb), 0);
		std::string out = without_prefixes(testing::internal::GetCapturedStderr());
		EXPECT_NE(out.find("double register detected"), std::string::npos) << out;
	}
	raw_notifier_call_chain(&head, 1, nullptr);
	EXPECT_EQ(log.size(), 1u);
	// Linking the block a second time would make it its own successor, and a walk over such a
	// chain would not end.
	EXPECT_EQ(r->nb.next, nullptr);
}

TEST_F(chain_test, CondRegisterKeepsOneEntryWithoutWarning)
{
	BLOCKING_NOTIFIER_HEAD(head);
	recorder *r = make(0, 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(blocking_notifier_chain_cond_register(&head, &r->nb), 0);
	// The duplicate returns 0 as well, so the result does not tell whether the block was added now
	// or earlier.
	EXPECT_EQ(blocking_notifier_chain_cond_register(&head, &r->nb), 0);
	EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), "");
	blocking_notifier_call_chain(&head, 1, nullptr);
	EXPECT_EQ(log.size(), 1u);
}

TEST_F(chain_test, UnregisteringAnAbsentBlockIsENOENT)
{
	RAW_NOTIFIER_HEAD(raw);
	ATOMIC_NOTIFIER_HEAD(atomic);
	BLOCKING_NOTIFIER_HEAD(blocking);
	recorder *r = make(0, 0);
	EXPECT_EQ(raw_notifier_chain_unregister(&raw, &r->nb), -ENOENT);
	EXPECT_EQ(atomic_notifier_chain_unregister(&atomic, &r->nb), -ENOENT);
	EXPECT_EQ(blocking_notifier_chain_unregister(&blocking, &r->nb), -ENOENT);
	// The die chain is a global one, so this also relies on no earlier test having left this block
	// on it.
	EXPECT_EQ(unregister_die_notifier(&r->nb), -ENOENT);
}

// The semaphore of an empty chain is not touched: a writer holding it does not block the call.
TEST_F(chain_test, EmptyBlockingChainIsCalledWithoutItsSemaphore)
{
	BLOCKING_NOTIFIER_HEAD(head);
	down_write(&head.rwsem);
	// This thread holds the semaphore itself, so a call that tried to take it would hang here.
	// NOTIFY_DONE is the answer when no callback has run.
	EXPECT_EQ(blocking_notifier_call_chain(&head, 1, nullptr), NOTIFY_DONE);
	up_write(&head.rwsem);
}

int unregister_self(struct notifier_block *nb, unsigned long, void *data)
{
	// The test passes the head as the call's data, which is how the callback knows the chain to
	// leave.
	raw_notifier_chain_unregister(static_cast<raw_notifier_head *>(data), nb);
	return NOTIFY_OK;
}

TEST_F(chain_test, CallbackMayUnregisterItself)
{
	RAW_NOTIFIER_HEAD(head);
	// Priority 9 puts this block ahead of block 0, so the walk must still find its successor after
	// the current entry has been removed.
	struct notifier_block self = {unregister_self, nullptr, 9};
	raw_notifier_chain_register(&head, &self);
	raw_notifier_chain_register(&head, &make(0, 0)->nb);
	raw_notifier_call_chain(&head, 1, &head);
	EXPECT_EQ(order(), (std::vector<int>{0}));
	EXPECT_EQ(head.head, &blocks[0].nb);
}

TEST_F(chain_test, SrcuChainRegistersCallsAndUnregisters)
{
	struct srcu_notifier_head head;
	// This head is set up at run time, unlike the others, which their macros define ready for use;
	// it must come before the first registration.
	srcu_init_notifier_head(&head);
	srcu_notifier_chain_register(&head, &make(0, 1)->nb);
	srcu_notifier_chain_register(&head, &make(1, 2)->nb);
	EXPECT_EQ(srcu_notifier_call_chain(&head, 3, nullptr), NOTIFY_OK);
	EXPECT_EQ(order(), (std::vector<int>{1, 0}));
	EXPECT_EQ(srcu_notifier_chain_unregister(&head, &blocks[1].nb), 0);
	// A second removal finds nothing, which shows that the first one really unlinked the block.
	EXPECT_EQ(srcu_notifier_chain_unregister(&head, &blocks[1].nb), -ENOENT);
}

struct die_seen {
	struct notifier_block nb;
	struct die_args args;
	unsigned long val;
};

int die_record(struct notifier_block *nb, unsigned long val, void *data)
{
	auto *d = container_of(nb, die_seen, nb);
	// Copies the details by value, so the test can look at them after notify_die() has returned.
	d->args = *static_cast<struct die_args *>(data);
	d->val = val;
	return NOTIFY_STOP;
}

TEST_F(chain_test, DieChainCarriesTheTrapDetails)
{
	// Lives on the stack but goes on a global chain, hence the unregistration at the end of the
	// test.
	die_seen seen = {{die_record, nullptr, 0}, {}, 0};
	ASSERT_EQ(register_die_notifier(&seen.nb), 0);
	EXPECT_EQ(notify_die(1, "Oops", nullptr, 0x96000045, 14, 11), NOTIFY_STOP);
	EXPECT_EQ(seen.val, 1u);
	EXPECT_STREQ(seen.args.str, "Oops");
	EXPECT_EQ(seen.args.err, 0x96000045);
	EXPECT_EQ(seen.args.trapnr, 14);
	EXPECT_EQ(seen.args.signr, 11);
	EXPECT_EQ(unregister_die_notifier(&seen.nb), 0);
}

TEST_F(chain_test, CpuPmRefusalIsReportedToTheNotifiersBeforeIt)
{
	// With none of the test's blocks registered, there is nobody to refuse and the steps succeed.
	EXPECT_EQ(cpu_pm_enter(), 0);
	EXPECT_EQ(cpu_pm_exit(), 0);
	EXPECT_EQ(cpu_cluster_pm_enter(), 0);

	make(0, 3);
	// An encoded error also stops the walk: block 2 gets no entry in the log below.
	make(1, 2, notifier_from_errno(-EBUSY));
	make(2, 1);
	for (auto &b : blocks)
		ASSERT_EQ(cpu_pm_register_notifier(&b.nb), 0);

	// Only block 0 hears of the failure. Block 1 refused and block 2 was never told of the entry,
	// so neither has anything to undo.
	EXPECT_EQ(cpu_pm_enter(), -EBUSY);
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{
			       {0, CPU_PM_ENTER}, {1, CPU_PM_ENTER}, {0, CPU_PM_ENTER_FAILED}}));

	log.clear();
	EXPECT_EQ(cpu_cluster_pm_enter(), -EBUSY);
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{
			       {0, CPU_CLUSTER_PM_ENTER}, {1, CPU_CLUSTER_PM_ENTER}, {0, CPU_CLUSTER_PM_ENTER_FAILED}}));

	// Suspend stops at the refused CPU step and never enters the cluster one.
	log.clear();
	EXPECT_EQ(cpu_pm_suspend(), -EBUSY);
	// The three entries of the refused CPU step; a cluster attempt would have added more.
	EXPECT_EQ(log.size(), 3u);

	log.clear();
	blocks[1].result = NOTIFY_OK;
	// Four events for three blocks make twelve entries. Resume leaves the cluster before the CPU,
	// but within each event the blocks run in priority order, not reversed.
	EXPECT_EQ(cpu_pm_suspend(), 0);
	cpu_pm_resume();
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{
			       {0, CPU_PM_ENTER}, {1, CPU_PM_ENTER}, {2, CPU_PM_ENTER},
			       {0, CPU_CLUSTER_PM_ENTER}, {1, CPU_CLUSTER_PM_ENTER}, {2, CPU_CLUSTER_PM_ENTER},
			       {0, CPU_CLUSTER_PM_EXIT}, {1, CPU_CLUSTER_PM_EXIT}, {2, CPU_CLUSTER_PM_EXIT},
			       {0, CPU_PM_EXIT}, {1, CPU_PM_EXIT}, {2, CPU_PM_EXIT}}));

	// The CPU power-state chain is global, while the blocks go with the fixture.
	for (auto &b : blocks)
		EXPECT_EQ(cpu_pm_unregister_notifier(&b.nb), 0);
}

TEST(NotifierErrno, RoundTripsThroughTheResult)
{
	for (int err : {0, -EBUSY, -EINVAL, -ENOMEM})
		EXPECT_EQ(notifier_to_errno(notifier_from_errno(err)), err);
	// Results that carry no error decode to 0, even when the stop bit is set.
	EXPECT_EQ(notifier_to_errno(NOTIFY_STOP), 0);
	EXPECT_EQ(notifier_to_errno(NOTIFY_DONE), 0);
}

} // namespace
