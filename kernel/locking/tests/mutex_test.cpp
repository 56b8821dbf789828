// Mutexes: the owner word and its flags, hand-off, signals, atomic_dec_and_mutex_lock, and
// a stress run with spinning and sleeping lockers on four simulated CPUs.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "sleepers.h"

#include <ombri/mutex.h>

namespace {

unsigned long owner_word(struct mutex *m) { return (unsigned long)atomic_long_read(&m->owner); }
unsigned long me() { return (unsigned long)current; }

TEST(Mutex, AtomicDecAndMutexLockTakesTheLockOnlyForTheLastReference)
{
	struct dec_case {
		int count;
		int result;
		int left;
	} cases[] = {{5, 0, 4}, {2, 0, 1}, {1, 1, 0}};
	for (auto &c : cases) {
		DEFINE_MUTEX(m);
		atomic_t cnt = ATOMIC_INIT(c.count);
		EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), c.result) << c.count;
		EXPECT_EQ(atomic_read(&cnt), c.left) << c.count;
		EXPECT_EQ(mutex_is_locked(&m), c.result == 1) << c.count;
		if (c.result)
			mutex_unlock(&m);
		EXPECT_EQ(owner_word(&m), 0u);
	}
}

TEST(Mutex, TrylockFollowsTheOwnerWord)
{
	DEFINE_MUTEX(m);
	alignas(8) static struct task_struct other;
	struct trylock_case {
		unsigned long owner;
		int taken;
		unsigned long after; // with `me` standing for the current task
	} cases[] = {
		{0, 1, 0},
		// Sleepers queued but the lock is free: anybody may take it, the flag stays.
		{MUTEX_FLAG_WAITERS, 1, MUTEX_FLAG_WAITERS},
		// A requested hand-off does not outlive an acquisition.
		{MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF, 1, MUTEX_FLAG_WAITERS},
		// Handed to another task: not ours to take.
		{(unsigned long)&other | MUTEX_FLAG_PICKUP, 0, (unsigned long)&other | MUTEX_FLAG_PICKUP},
		{(unsigned long)&other, 0, (unsigned long)&other},
	};
	for (auto &c : cases) {
		atomic_long_set(&m.owner, (long)c.owner);
		EXPECT_EQ(mutex_is_locked(&m), c.owner > MUTEX_FLAGS);
		EXPECT_EQ(mutex_trylock(&m), c.taken) << std::hex << c.owner;
		EXPECT_EQ(owner_word(&m), c.after | (c.taken ? me() : 0)) << std::hex << c.owner;
	}

	// Handed to us: the try picks it up and drops the pick-up flag.
	atomic_long_set(&m.owner, (long)(me() | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS));
	EXPECT_EQ(mutex_trylock(&m), 1);
	EXPECT_EQ(owner_word(&m), me() | MUTEX_FLAG_WAITERS);
	// Held by us without a hand-off: a second try fails.
	EXPECT_EQ(mutex_trylock(&m), 0);
	atomic_long_set(&m.owner, 0);
}

TEST(Mutex, TrylockRecursiveTellsOwnHoldsApart)
{
	DEFINE_MUTEX(m);
	EXPECT_EQ(mutex_trylock_recursive(&m), MUTEX_TRYLOCK_SUCCESS);
	EXPECT_EQ(mutex_trylock_recursive(&m), MUTEX_TRYLOCK_RECURSIVE);
	mutex_unlock(&m);
	alignas(8) static struct task_struct other;
	atomic_long_set(&m.owner, (long)&other);
	EXPECT_EQ(mutex_trylock_recursive(&m), MUTEX_TRYLOCK_FAILED);
	atomic_long_set(&m.owner, 0);
}

// The unlocker that finds a hand-off request gives the lock straight to the first waiter:
// the owner word never shows it free, so nobody can steal it in between.
TEST(Mutex, HandOffGoesToTheFirstWaiterWithoutPassingThroughUnlocked)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	std::atomic<bool> got{false}, release{false};
	sim_task waiter;
	waiter.start(1, [&] {
		mutex_lock(&m);
		got = true;
		wait_until([&] { return release.load(); });
		mutex_unlock(&m);
	});
	ASSERT_TRUE(wait_until([&] { return owner_word(&m) & MUTEX_FLAG_WAITERS; }));
	// What the first waiter asks for once it has slept first in line.
	atomic_long_or(MUTEX_FLAG_HANDOFF, &m.owner);
	mutex_unlock(&m);
	EXPECT_EQ(owner_word(&m) & ~(unsigned long)MUTEX_FLAGS, (unsigned long)waiter.task());
	EXPECT_EQ(mutex_trylock(&m), 0);
	ASSERT_TRUE(wait_until([&] { return got.load(); }));
	// Picked up: the waiter owns it, and all flags went with the last waiter.
	EXPECT_EQ(owner_word(&m), (unsigned long)waiter.task());
	release = true;
	EXPECT_TRUE(waiter.finish());
	EXPECT_EQ(owner_word(&m), 0u);
	EXPECT_TRUE(list_empty(&m.wait_list));
}

TEST(Mutex, SignalEndsAnInterruptibleWaitAndTheLastWaiterClearsTheFlags)
{
	DEFINE_MUTEX(m);
	// Uncontended, a pending signal does not matter.
	{
		pending_signal sig;
		EXPECT_EQ(mutex_lock_interruptible(&m), 0);
	}
	std::atomic<int> ret{1};
	sim_task waiter;
	waiter.start(1, [&] { ret = mutex_lock_interruptible(&m); });
	ASSERT_TRUE(wait_until([&] { return owner_word(&m) & MUTEX_FLAG_WAITERS; }));
	set_ti_thread_flag(&waiter.task()->thread_info, TIF_SIGPENDING);
	wake_up_process(waiter.task());
	EXPECT_TRUE(waiter.finish());
	EXPECT_EQ(ret.load(), -EINTR);
	EXPECT_EQ(owner_word(&m), me());
	EXPECT_TRUE(list_empty(&m.wait_list));
	mutex_unlock(&m);
}

// Tasks on CPUs 0-3 increment one counter. A locker spins while the holder runs; the holder
// now and then goes off its CPU inside the section, so lockers give up spinning and sleep.
// One task per CPU: the spin queue and the spinlock queue have one node per CPU, and until
// the scheduler switches tasks nothing keeps two tasks of one CPU from using it at once.
TEST(MutexStress, CounterIsExactWithSpinnersAndSleepers)
{
	constexpr int TASKS = 4, ROUNDS = 5000;
	static DEFINE_MUTEX(m);
	static long counter;
	counter = 0;
	std::atomic<bool> stop{false};
	std::atomic<bool> saw_spinner{false}, saw_sleeper{false};

	std::thread monitor([&] {
		while (!stop) {
			if (osq_is_locked(&m.osq))
				saw_spinner = true;
			if (owner_word(&m) & MUTEX_FLAG_WAITERS)
				saw_sleeper = true;
		}
	});

	sim_task tasks[TASKS];
	for (int t = 0; t < TASKS; t++) {
		tasks[t].start((unsigned)t, [] {
			for (int i = 0; i < ROUNDS; i++) {
				mutex_lock(&m);
				long v = counter;
				if (i % 256 == 0) {
					__atomic_store_n(&current->on_cpu, 0, __ATOMIC_RELAXED);
					std::this_thread::sleep_for(std::chrono::microseconds(200));
					__atomic_store_n(&current->on_cpu, 1, __ATOMIC_RELAXED);
				}
				// Long enough a section for the others to line up and spin.
				for (volatile int k = 0; k < 300; k = k + 1)
					;
				counter = v + 1;
				mutex_unlock(&m);
			}
		}, true);
	}
	for (auto &t : tasks)
		EXPECT_TRUE(t.finish());
	stop = true;
	monitor.join();

	EXPECT_EQ(counter, (long)TASKS * ROUNDS);
	EXPECT_EQ(owner_word(&m), 0u);
	EXPECT_TRUE(list_empty(&m.wait_list));
	EXPECT_FALSE(osq_is_locked(&m.osq));
	EXPECT_TRUE(saw_spinner.load());
	EXPECT_TRUE(saw_sleeper.load());
}

} // namespace
