// Deferred static keys on the host's machine of four CPUs and its virtual clock: the last
// reference goes the rate limit's jiffies after it was given back, through delayed work.
#include <gtest/gtest.h>

#include "../locking/tests/sleepers.h"

#include <ombri/jump_label_ratelimit.h>

namespace {

struct workers : testing::Environment {
	void SetUp() override { workqueue_init(); }
};
testing::Environment *const workers_env = testing::AddGlobalTestEnvironment(new workers);

// Calls that may sleep run in a task on CPU 1, whose timers the ticks run.
void on_cpu1(std::function<void()> fn)
{
	sim_task t;
	t.start(1, std::move(fn));
	ASSERT_TRUE(t.finish());
}

TEST(DeferredStaticKey, OnOffCyclesWithinTheDelayLeaveTheKeyOnUntilTheDelayHasPassed)
{
	static struct static_key_deferred key = {STATIC_KEY_INIT_FALSE, 0, {}};
	on_cpu1([] {
		jump_label_rate_limit(&key, 10);
		EXPECT_EQ(key.timeout, 10u);
		static_key_slow_inc(&key.key);
		static_key_slow_dec_deferred(&key);
		// The last reference is still held for the delayed work.
		EXPECT_EQ(static_key_count(&key.key), 1);
		for (int i = 0; i < 10; i++) {
			static_key_slow_inc(&key.key);
			EXPECT_EQ(static_key_count(&key.key), 2);
			static_key_slow_dec_deferred(&key);
			EXPECT_TRUE(static_key_enabled(&key.key));
		}
	});
	// One jiffy short of the delay the key is still on; at the delay it goes off.
	for (int j = 1; j < 10; j++)
		jiffy_passes();
	settle();
	EXPECT_TRUE(static_key_enabled(&key.key));
	jiffy_passes();
	ASSERT_TRUE(wait_until([] { return !static_key_enabled(&key.key); }));
	EXPECT_EQ(static_key_count(&key.key), 0);
}

TEST(DeferredStaticKey, AReferenceTakenWhileTheDropIsPendingOutlivesIt)
{
	static DEFINE_STATIC_KEY_DEFERRED_FALSE(branch, 0);
	on_cpu1([] {
		jump_label_rate_limit(&branch.key, 3);
		static_branch_deferred_inc(&branch);
		static_branch_slow_dec_deferred(&branch);
		// Taken again before the drop: the drop takes only its own reference.
		static_branch_deferred_inc(&branch);
		EXPECT_EQ(static_key_count(&branch.key.key), 2);
	});
	for (int j = 0; j < 3; j++)
		jiffy_passes();
	ASSERT_TRUE(wait_until([] { return static_key_count(&branch.key.key) == 1; }));
	settle();
	EXPECT_TRUE(static_branch_unlikely(&branch.key));
	// The new last reference is given back with its own delay, and a flush drops it now.
	on_cpu1([] {
		static_branch_slow_dec_deferred(&branch);
		EXPECT_TRUE(static_branch_unlikely(&branch.key));
		static_branch_deferred_flush(&branch);
		EXPECT_FALSE(static_branch_unlikely(&branch.key));
		EXPECT_EQ(static_key_count(&branch.key.key), 0);
	});
}

} // namespace
