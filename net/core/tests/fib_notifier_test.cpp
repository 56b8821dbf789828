// The FIB notifier chain: replays that retry while a family's counter moves, one operations
// entry per family and namespace, and the chain's answers turned into errors.
#include <gtest/gtest.h>

#include "net_fixture.h"

#include <ombri/errno.h>
#include <ombri/fib_notifier.h>

namespace {

// A family of the test's whose counter moves by `moves` on every dump.
struct test_family {
	static inline unsigned int seq;
	static inline int moves, dumps, dump_err;
	static unsigned int seq_read(struct net *) { return seq; }
	static int dump(struct net *, struct notifier_block *)
	{
		dumps++;
		seq += (unsigned int)moves;
		return dump_err;
	}
};

const struct fib_notifier_ops test_ops = {
	.family = 200,
	.fib_seq_read = test_family::seq_read,
	.fib_dump = test_family::dump,
};

int flushes;
void flush(struct notifier_block *) { flushes++; }

int events;
int answer = NOTIFY_DONE;
int listener(struct notifier_block *, unsigned long, void *)
{
	events++;
	return answer;
}

TEST(FibNotifier, RegistrationReplaysAndRetries)
{
	net_test::run_in_task([] {
		struct fib_notifier_ops *ops = fib_notifier_ops_register(&test_ops, &init_net);
		ASSERT_FALSE(IS_ERR(ops));
		EXPECT_EQ(PTR_ERR(fib_notifier_ops_register(&test_ops, &init_net)), -EEXIST) << "one entry per family";
		struct notifier_block nb = {.notifier_call = listener};
		struct fib_notifier_info info = {};

		// A steady family: one replay, then on the chain.
		test_family::moves = 0;
		test_family::dumps = 0;
		flushes = 0;
		EXPECT_EQ(register_fib_notifier(&nb, flush), 0);
		EXPECT_EQ(test_family::dumps, 1);
		EXPECT_EQ(flushes, 0);
		events = 0;
		EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_ADD, &info), 0);
		EXPECT_EQ(events, 1);
		EXPECT_EQ(info.net, &init_net);
		answer = NOTIFY_BAD;
		EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info), -1);
		EXPECT_EQ(call_fib_notifier(&nb, &init_net, FIB_EVENT_ENTRY_DEL, &info), -1);
		answer = notifier_from_errno(-EEXIST);
		EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info), -EEXIST);
		answer = NOTIFY_OK;
		EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info), 0);
		EXPECT_EQ(unregister_fib_notifier(&nb), 0);

		// A family that changes during every replay: five tries, a flush after each, and
		// the listener is left off the chain.
		test_family::moves = 1;
		test_family::dumps = 0;
		EXPECT_EQ(register_fib_notifier(&nb, flush), -EBUSY);
		EXPECT_EQ(test_family::dumps, 5);
		EXPECT_EQ(flushes, 5);
		events = 0;
		EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_ADD, &info), 0);
		EXPECT_EQ(events, 0);

		// A dump error ends the registration at once.
		test_family::moves = 0;
		test_family::dumps = 0;
		test_family::dump_err = -ENOMEM;
		EXPECT_EQ(register_fib_notifier(&nb, flush), -ENOMEM);
		EXPECT_EQ(test_family::dumps, 1);
		test_family::dump_err = 0;

		fib_notifier_ops_unregister(ops);
		rcu_barrier();
	});
}

} // namespace
