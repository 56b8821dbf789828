// Mutexes: the owner word and its flags, hand-off, signals, atomic_dec_and_mutex_lock, and
// a stress run with spinning and sleeping lockers on four simulated CPUs.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>

#include "sleepers.h"

#include <ombri/completion.h>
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
	static struct task_struct other;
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
	static struct task_struct other;
	atomic_long_set(&m.owner, (long)&other);
	EXPECT_EQ(mutex_trylock_recursive(&m), MUTEX_TRYLOCK_FAILED);
	atomic_long_set(&m.owner, 0);
}

// A task that takes the mutex and sleeps holding it until released; after its unlock it
// records what the owner word said and whether the lock could be taken back at once.
struct mutex_holder {
	sim_task task;
	struct completion locked, release;
	std::atomic<unsigned long> after_unlock{~0UL};
	std::atomic<int> retake{-1};

	void start(unsigned int cpu, struct mutex *m)
	{
		init_completion(&locked);
		init_completion(&release);
		task.start(cpu, [this, m] {
			mutex_lock(m);
			complete(&locked);
			wait_for_completion(&release);
			mutex_unlock(m);
			after_unlock = owner_word(m);
			retake = mutex_trylock(m);
			if (retake)
				mutex_unlock(m);
		});
		wait_until([&] { return completion_done(&locked); });
	}
	bool finish()
	{
		complete(&release);
		return task.finish();
	}
};

// The unlocker that finds a hand-off request gives the lock straight to the first waiter:
// the owner word never shows it free, so nobody can steal it in between.
TEST(Mutex, HandOffGoesToTheFirstWaiterWithoutPassingThroughUnlocked)
{
	DEFINE_MUTEX(m);
	mutex_holder owner;
	owner.start(1, &m);
	std::atomic<bool> got{false};
	struct completion release;
	init_completion(&release);
	sim_task waiter;
	waiter.start(2, [&] {
		mutex_lock(&m);
		got = true;
		wait_for_completion(&release);
		mutex_unlock(&m);
	});
	ASSERT_TRUE(wait_until([&] { return owner_word(&m) & MUTEX_FLAG_WAITERS; }));
	// What the first waiter asks for once it has slept first in line.
	atomic_long_or(MUTEX_FLAG_HANDOFF, &m.owner);
	EXPECT_TRUE(owner.finish());
	EXPECT_EQ(owner.after_unlock.load() & ~(unsigned long)MUTEX_FLAGS, (unsigned long)waiter.task());
	EXPECT_EQ(owner.retake.load(), 0);
	ASSERT_TRUE(wait_until([&] { return got.load(); }));
	// Picked up: the waiter owns it, and all flags went with the last waiter.
	EXPECT_EQ(owner_word(&m), (unsigned long)waiter.task());
	complete(&release);
	EXPECT_TRUE(waiter.finish());
	EXPECT_EQ(owner_word(&m), 0u);
	EXPECT_TRUE(list_empty(&m.wait_list));
}

// A waiter that wakes first in line and still finds the lock taken asks for it to be handed
// over, so that lockers arriving later cannot keep taking it from under it. A wake-up with
// nothing behind it (no unlock) is enough to make it ask.
TEST(Mutex, FirstWaiterWokenForNothingRequestsHandOff)
{
	DEFINE_MUTEX(m);
	mutex_holder owner;
	owner.start(1, &m);
	std::atomic<bool> got{false};
	sim_task waiter;
	waiter.start(2, [&] {
		mutex_lock(&m);
		got = true;
		mutex_unlock(&m);
	});
	ASSERT_TRUE(wait_until([&] { return owner_word(&m) & MUTEX_FLAG_WAITERS; }));
	EXPECT_EQ(owner_word(&m) & MUTEX_FLAG_HANDOFF, 0u);
	// Woken until it has seen its wake-up (one that comes before it sleeps is lost).
	EXPECT_TRUE(wait_until([&] {
		wake_up_process(waiter.task());
		settle();
		return owner_word(&m) & MUTEX_FLAG_HANDOFF;
	}));
	EXPECT_FALSE(got.load());
	EXPECT_EQ(owner_word(&m) & ~(unsigned long)MUTEX_FLAGS, (unsigned long)owner.task.task());
	EXPECT_TRUE(owner.finish());
	EXPECT_EQ(owner.after_unlock.load() & ~(unsigned long)MUTEX_FLAGS, (unsigned long)waiter.task());
	EXPECT_EQ(owner.retake.load(), 0);
	EXPECT_TRUE(waiter.finish());
	EXPECT_TRUE(got.load());
	EXPECT_EQ(owner_word(&m), 0u);
}

TEST(Mutex, SignalEndsAnInterruptibleWaitAndTheLastWaiterClearsTheFlags)
{
	DEFINE_MUTEX(m);
	// Uncontended, a pending signal does not matter.
	{
		pending_signal sig;
		EXPECT_EQ(mutex_lock_interruptible(&m), 0);
		mutex_unlock(&m);
	}
	mutex_holder owner;
	owner.start(1, &m);
	std::atomic<int> ret{1};
	sim_task waiter;
	waiter.start(2, [&] { ret = mutex_lock_interruptible(&m); });
	ASSERT_TRUE(wait_until([&] { return owner_word(&m) & MUTEX_FLAG_WAITERS; }));
	set_ti_thread_flag(&waiter.task()->thread_info, TIF_SIGPENDING);
	wake_up_process(waiter.task());
	EXPECT_TRUE(waiter.finish());
	EXPECT_EQ(ret.load(), -EINTR);
	EXPECT_EQ(owner_word(&m), (unsigned long)owner.task.task());
	EXPECT_TRUE(list_empty(&m.wait_list));
	EXPECT_TRUE(owner.finish());
	EXPECT_EQ(owner_word(&m), 0u);
}

// Eight tasks, two on each of four CPUs, increment one counter. A locker spins while the
// holder runs; a holder now and then yields its CPU inside the section, so lockers on other
// CPUs stop spinning and sleep, and its CPU sibling runs meanwhile.
// Whether a run spins at all depends on how the host schedules the CPUs' threads, so a run
// that saw no spinner is repeated a few times; every run must count exactly.
void mutex_stress_run(std::atomic<bool> &saw_spinner, std::atomic<bool> &saw_sleeper)
{
	constexpr int TASKS = 8, ROUNDS = 3000;
	static DEFINE_MUTEX(m);
	static long counter;
	counter = 0;
	std::atomic<int> finished{0};
	// Everybody starts together: a task woken on CPU 0 would otherwise run alone first,
	// as the test itself only runs there when the CPU's tasks sleep.
	DECLARE_COMPLETION(go);

	// The monitor shares CPU 0 with the test itself, which runs only when the CPU's tasks
	// sleep: so it ends by itself, with the lockers.
	sim_task monitor;
	monitor.start(0, [&] {
		wait_for_completion(&go);
		while (finished < TASKS) {
			if (osq_is_locked(&m.osq))
				saw_spinner = true;
			if (owner_word(&m) & MUTEX_FLAG_WAITERS)
				saw_sleeper = true;
			// Without a tick nothing preempts this loop: give the CPU's lockers their turn.
			yield();
		}
	});

	sim_task tasks[TASKS];
	for (int t = 0; t < TASKS; t++) {
		tasks[t].start((unsigned)(t % 4), [&finished, &go, &saw_spinner, &saw_sleeper] {
			wait_for_completion(&go);
			for (int i = 0; i < ROUNDS; i++) {
				mutex_lock(&m);
				long v = counter;
				if (i % 64 == 0)
					yield();
				// Long enough a section for the others to line up and spin.
				for (volatile int k = 0; k < 300; k = k + 1)
					;
				// The holder looks too: lockers on the other CPUs spin or sleep during its
				// section, and it runs far more often than the monitor on a busy host.
				if (osq_is_locked(&m.osq))
					saw_spinner = true;
				if (owner_word(&m) & MUTEX_FLAG_WAITERS)
					saw_sleeper = true;
				counter = v + 1;
				mutex_unlock(&m);
			}
			finished++;
		});
	}
	ASSERT_TRUE(wait_until([&] { return queued_on(&go.wait) == TASKS + 1; }));
	complete_all(&go);
	for (auto &t : tasks)
		EXPECT_TRUE(t.finish());
	EXPECT_TRUE(monitor.finish());

	EXPECT_EQ(counter, (long)TASKS * ROUNDS);
	EXPECT_EQ(owner_word(&m), 0u);
	EXPECT_TRUE(list_empty(&m.wait_list));
	EXPECT_FALSE(osq_is_locked(&m.osq));
}

TEST(MutexStress, CounterIsExactWithSpinnersAndSleepers)
{
	std::atomic<bool> saw_spinner{false}, saw_sleeper{false};
	for (int run = 0; run < 5 && !(saw_spinner && saw_sleeper) && !HasFailure(); run++)
		mutex_stress_run(saw_spinner, saw_sleeper);
	EXPECT_TRUE(saw_spinner.load());
	EXPECT_TRUE(saw_sleeper.load());
}

} // namespace
