#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <asm/host.h>
#include <ombri/bucket_locks.h>
#include <ombri/cpumask.h>
#include <ombri/mutex.h>
#include <ombri/once.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/refcount.h>

extern "C" int debug_locks_silent;

namespace {

int runs;
void bump(int by) { __atomic_add_fetch(&runs, by, __ATOMIC_SEQ_CST); }
bool once_site() { return DO_ONCE(bump, 1); }
bool slow_site() { return DO_ONCE_SLOW(bump, 10); }

TEST(Once, RunsExactlyOnceUnderRacingCallers)
{
	// The section's end queues the switch of its key on the system queue.
	host_workqueue_early();
	runs = 0;
	std::vector<std::thread> threads;
	int first = 0;
	for (int i = 0; i < 8; i++)
		threads.emplace_back([i, &first] {
			host_play_cpu((unsigned)i);
			if (once_site())
				__atomic_add_fetch(&first, 1, __ATOMIC_SEQ_CST);
			slow_site();
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(runs, 11);
	EXPECT_EQ(first, 1) << "exactly one caller ran the section";
	EXPECT_FALSE(once_site());
	EXPECT_EQ(runs, 11);
}

TEST(BucketLocks, SizedByPossibleCpus)
{
	unsigned int cpus = cpumask_weight(cpu_possible_mask);
	spinlock_t *locks;
	unsigned int mask;
	ASSERT_EQ(0, alloc_bucket_spinlocks(&locks, &mask, 16, 4, GFP_KERNEL));
	EXPECT_EQ(mask, (cpus * 4 < 16 ? cpus * 4 : 16) - 1);
	spin_lock(&locks[mask]);
	spin_unlock(&locks[mask]);
	free_bucket_spinlocks(locks);
	ASSERT_EQ(0, alloc_bucket_spinlocks(&locks, &mask, 16, 0, GFP_KERNEL));
	EXPECT_EQ(mask, 15u);
	free_bucket_spinlocks(locks);
}

TEST(RefcountMutex, LocksOnlyForTheLastReference)
{
	refcount_t r = REFCOUNT_INIT(2);
	struct mutex m;
	mutex_init(&m);
	EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
	EXPECT_EQ(refcount_read(&r), 0u);
	mutex_unlock(&m);
}

TEST(DebugLocks, TurnsOffOnceAndOpensTheConsole)
{
	int saved_level = console_loglevel;
	debug_locks = 1;
	debug_locks_silent = 0;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(console_loglevel, 15);
	EXPECT_EQ(debug_locks_off(), 0) << "only the first call reports";
	console_loglevel = saved_level;
	debug_locks = 1;
	debug_locks_silent = 1;
	EXPECT_EQ(debug_locks_off(), 0);
	debug_locks_silent = 0;

	int before = oops_in_progress;
	bust_spinlocks(1);
	EXPECT_EQ(oops_in_progress, before + 1);
	bust_spinlocks(0);
	EXPECT_EQ(oops_in_progress, before);
}

} // namespace
