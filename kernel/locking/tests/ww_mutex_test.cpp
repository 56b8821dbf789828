// Wound/wait mutexes: the age rules of both classes.
#include <gtest/gtest.h>
#include <atomic>

#include "sleepers.h"

#include <ombri/completion.h>
#include <ombri/ww_mutex.h>

namespace {

DEFINE_WD_CLASS(wd_class);
DEFINE_WW_CLASS(ww_class);

struct ww_test : ::testing::Test {
	struct ww_mutex a, b;
	struct ww_acquire_ctx older, younger;

	void init(struct ww_class *cls)
	{
		ww_mutex_init(&a, cls);
		ww_mutex_init(&b, cls);
		ww_acquire_init(&older, cls);
		ww_acquire_init(&younger, cls);
	}
};

TEST_F(ww_test, SecondLockWithTheSameContextIsEALREADY)
{
	for (struct ww_class *cls : {&wd_class, &ww_class}) {
		init(cls);
		ASSERT_EQ(ww_mutex_lock(&a, &older), 0);
		EXPECT_EQ(ww_mutex_lock(&a, &older), -EALREADY);
		EXPECT_EQ(older.acquired, 1u);
		EXPECT_EQ(a.ctx, &older);
		ww_mutex_unlock(&a);
		EXPECT_EQ(older.acquired, 0u);
		EXPECT_EQ(a.ctx, nullptr);
		ww_acquire_fini(&older);
	}
}

TEST_F(ww_test, StampsAgeInOrderOfInit)
{
	init(&wd_class);
	EXPECT_GT((long)(younger.stamp - older.stamp), 0);
	EXPECT_EQ(older.is_wait_die, 1);
	init(&ww_class);
	EXPECT_EQ(older.is_wait_die, 0);
}

// Wait-die: a younger context that holds locks and would wait for an older one dies at once.
TEST_F(ww_test, WaitDieYoungerHolderDiesAtOnce)
{
	init(&wd_class);
	ASSERT_EQ(ww_mutex_lock(&a, &older), 0);
	ASSERT_EQ(ww_mutex_lock(&b, &younger), 0);
	EXPECT_EQ(ww_mutex_lock(&a, &younger), -EDEADLK);
	// Nothing of the attempt is left behind.
	EXPECT_TRUE(list_empty(&a.base.wait_list));
	EXPECT_EQ(atomic_long_read(&a.base.owner) & MUTEX_FLAGS, 0);
	EXPECT_EQ(younger.acquired, 1u);
	EXPECT_EQ(a.ctx, &older);
	ww_mutex_unlock(&b);
	ww_mutex_unlock(&a);
}

// A context that holds nothing is in nobody's way: it waits instead of dying.
TEST_F(ww_test, ContextWithoutLocksWaits)
{
	init(&wd_class);
	struct completion locked, release;
	init_completion(&locked);
	init_completion(&release);
	sim_task holder;
	holder.start(1, [&] {
		if (ww_mutex_lock(&a, &older))
			return;
		complete(&locked);
		wait_for_completion(&release);
		ww_mutex_unlock(&a);
	});
	ASSERT_TRUE(wait_until([&] { return completion_done(&locked); }));
	std::atomic<int> ret{1};
	sim_task waiter;
	waiter.start(2, [&] {
		ret = ww_mutex_lock(&a, &younger);
		if (ret == 0)
			ww_mutex_unlock(&a);
	});
	ASSERT_TRUE(wait_until([&] { return !list_empty(&a.base.wait_list); }));
	settle();
	EXPECT_EQ(ret.load(), 1);
	complete(&release);
	EXPECT_TRUE(holder.finish());
	EXPECT_TRUE(waiter.finish());
	EXPECT_EQ(ret.load(), 0);
	EXPECT_EQ(younger.acquired, 0u);
	EXPECT_EQ(older.acquired, 0u);
}

// Wound-wait: the older context waits and wounds the younger holder, whose next lock
// attempt backs off; once it lets go, the older one gets its lock.
TEST_F(ww_test, WoundWaitOlderWoundsTheYoungerHolder)
{
	init(&ww_class);
	ASSERT_EQ(ww_mutex_lock(&a, &younger), 0);
	std::atomic<int> ret{1};
	sim_task old_task;
	old_task.start(1, [&] {
		if (ww_mutex_lock(&b, &older))
			return;
		ret = ww_mutex_lock(&a, &older);
		if (ret == 0)
			ww_mutex_unlock(&a);
		ww_mutex_unlock(&b);
	});
	ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&younger.wounded, __ATOMIC_ACQUIRE) == 1; }));
	EXPECT_EQ(ww_mutex_lock(&b, &younger), -EDEADLK);
	EXPECT_EQ(younger.acquired, 1u);
	ww_mutex_unlock(&a);
	EXPECT_TRUE(old_task.finish());
	EXPECT_EQ(ret.load(), 0);
	EXPECT_EQ(older.acquired, 0u);
	// With nothing held, the wound is forgotten on the next attempt.
	EXPECT_EQ(ww_mutex_lock(&b, &younger), 0);
	EXPECT_EQ(younger.wounded, 0);
	ww_mutex_unlock(&b);
}

TEST_F(ww_test, LockWithoutContextLeavesContextsAlone)
{
	init(&wd_class);
	ASSERT_EQ(ww_mutex_lock(&b, &older), 0);
	ASSERT_EQ(ww_mutex_lock(&a, nullptr), 0);
	EXPECT_EQ(a.ctx, nullptr);
	ww_mutex_unlock(&a);
	EXPECT_EQ(older.acquired, 1u);
	EXPECT_EQ(ww_mutex_trylock(&a), 1);
	EXPECT_EQ(a.ctx, nullptr);
	ww_mutex_unlock(&a);
	ww_mutex_unlock(&b);
	EXPECT_EQ(older.acquired, 0u);
}

} // namespace
