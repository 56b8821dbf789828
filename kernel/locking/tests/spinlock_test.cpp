/*
 * Checks the queued spinlock at two levels: the lock word and the per-CPU queue nodes, read
 * directly, and the entry points, judged by the preempt count and interrupt flag they leave
 * behind. Tests of waiting take the lock on the test's own thread, start contenders with
 * run_on_cpu and give them time to arrive before releasing it. The qnodes records outlive a test,
 * so one that raises a nesting count sets it back to 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lock_cpus.h"

#include <ombri/spinlock.h>
#include <ombri/preempt.h>
#include <ombri/string.h>
#include <ombri/percpu.h>

namespace {

u32 lock_word(raw_spinlock_t *l) { return __atomic_load_n(&l->raw_lock.val, __ATOMIC_SEQ_CST); }

TEST(QueuedSpinlock, KeepsCounterExactUnderContention)
{
	static DEFINE_SPINLOCK(lock);
	static unsigned long counter;
	constexpr int cpus = 8, rounds = 40000;
	counter = 0;
	std::vector<std::thread> threads;
	for (int c = 1; c <= cpus; c++)
		threads.push_back(run_on_cpu(c, [] {
			for (int i = 0; i < rounds; i++) {
				spin_lock(&lock);
				// The read and the store are split so that two holders at once would lose an
				// update; full exclusion gives 8 * 40000 = 320000.
				unsigned long v = counter;
				cpu_relax();
				counter = v + 1;
				spin_unlock(&lock);
			}
			EXPECT_EQ(preempt_count(), 0);
		}));
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(counter, (unsigned long)cpus * rounds);
	EXPECT_EQ(lock_word(&lock.rlock), 0u);
}

TEST(QueuedSpinlock, SingleContenderWaitsPendingWithoutQueueNode)
{
	DEFINE_RAW_SPINLOCK(lock);
	constexpr unsigned int cpu = 5;
	struct qnode_set before;
	// A recognisable fill makes a write to this CPU's nodes show in the comparison at the end. The
	// nesting count must still be 0, meaning no node is in use, so it is set before the snapshot.
	memset(&per_cpu(qnodes, cpu), 0xa5, sizeof(per_cpu(qnodes, cpu)));
	per_cpu(qnodes, cpu).node[0].count = 0;
	memcpy(&before, &per_cpu(qnodes, cpu), sizeof(before));

	raw_spin_lock(&lock);
	std::atomic<bool> got{false};
	std::thread t = run_on_cpu(cpu, [&] {
		raw_spin_lock(&lock);
		got = true;
		raw_spin_unlock(&lock);
	});
	ASSERT_TRUE(wait_until([&] { return lock_word(&lock) & _Q_PENDING_VAL; }));
	EXPECT_EQ(lock_word(&lock), _Q_PENDING_VAL | _Q_LOCKED_VAL) << "no tail while one waits";
	EXPECT_FALSE(got);
	raw_spin_unlock(&lock);
	t.join();
	EXPECT_TRUE(got);
	EXPECT_EQ(0, memcmp(&before, &per_cpu(qnodes, cpu), sizeof(before)));
}

TEST(QueuedSpinlock, GrantsInQueueOrderAndReleaseLeavesTail)
{
	DEFINE_RAW_SPINLOCK(lock);
	// Filled only under the lock and read after the joins, so it needs no locking of its own.
	std::vector<unsigned int> order;
	std::vector<std::thread> threads;
	raw_spin_lock(&lock);
	for (unsigned int cpu = 1; cpu <= 4; cpu++) {
		threads.push_back(run_on_cpu(cpu, [&, cpu] {
			raw_spin_lock(&lock);
			order.push_back(cpu);
			raw_spin_unlock(&lock);
		}));
		// Let each contender reach its place before the next one starts: the first
		// goes pending, the others are queued and become the tail in turn.
		if (cpu == 1)
			ASSERT_TRUE(wait_until([&] { return lock_word(&lock) & _Q_PENDING_VAL; }));
		else
			ASSERT_TRUE(wait_until([&] {
				// The tail stores the CPU number plus one, so that 0 can mean an empty queue: CPU
				// 2 shows as 3.
				return (lock_word(&lock) >> _Q_TAIL_CPU_OFFSET) == cpu + 1;
			}));
	}
	u32 tail = lock_word(&lock) & _Q_TAIL_MASK;
	raw_spin_unlock(&lock);
	EXPECT_EQ(lock_word(&lock) & _Q_TAIL_MASK, tail) << "the unlock store touches only the locked byte";
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(order, (std::vector<unsigned int>{1, 2, 3, 4}));
	EXPECT_EQ(lock_word(&lock), 0u);
}

TEST(QueuedSpinlock, NestingBeyondFourNodesFallsBackToTrylock)
{
	DEFINE_RAW_SPINLOCK(lock);
	constexpr unsigned int cpu = 7;
	raw_spin_lock(&lock);
	std::thread t = run_on_cpu(cpu, [&] {
		// As if interrupted four times while queued on other locks.
		per_cpu(qnodes, cpu).node[0].count = MAX_NODES;
		raw_spin_lock(&lock);
		raw_spin_unlock(&lock);
		EXPECT_EQ(per_cpu(qnodes, cpu).node[0].count, MAX_NODES);
		per_cpu(qnodes, cpu).node[0].count = 0;
	});
	// Gives the thread time to meet the lock while it is still held; released sooner, it could be
	// taken uncontended.
	settle();
	raw_spin_unlock(&lock);
	t.join();
}

TEST(SpinlockEntry, TrylockOnHeldLockLeavesPreemptCount)
{
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	EXPECT_EQ(preempt_count(), 1);
	std::thread t = run_on_cpu(2, [&] {
		EXPECT_EQ(spin_trylock(&lock), 0);
		EXPECT_EQ(preempt_count(), 0);
		// The bh form has a softirq offset to take back as well when it fails.
		EXPECT_EQ(spin_trylock_bh(&lock), 0);
		EXPECT_EQ(preempt_count(), 0);
	});
	t.join();
	spin_unlock(&lock);
	EXPECT_EQ(preempt_count(), 0);
	ASSERT_EQ(spin_trylock(&lock), 1);
	spin_unlock(&lock);
}

TEST(SpinlockEntry, IrqFormsMaskAndRestoreTheInterruptFlag)
{
	DEFINE_SPINLOCK(lock);
	unsigned long flags;

	local_irq_enable();
	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(irqs_disabled());
	// The saved flags describe the state before the lock, so they read as enabled while the CPU
	// itself is masked.
	EXPECT_FALSE(irqs_disabled_flags(flags));
	EXPECT_EQ(preempt_count(), 1);
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(preempt_count(), 0);

	// Already masked: stays masked after the restore.
	local_irq_disable();
	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(irqs_disabled_flags(flags));
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_TRUE(irqs_disabled());
	local_irq_enable();

	spin_lock_irq(&lock);
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irq(&lock);
	EXPECT_FALSE(irqs_disabled());

	spin_lock_bh(&lock);
	EXPECT_EQ(preempt_count(), SOFTIRQ_LOCK_OFFSET);
	EXPECT_TRUE(in_softirq());
	spin_unlock_bh(&lock);
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_FALSE(spin_is_locked(&lock));
}

TEST(SpinlockEntry, GuardsReleaseAndRestoreAtEndOfBlock)
{
	DEFINE_SPINLOCK(lock);
	local_irq_enable();
	{
		spin_lock_irqsave_guard g(&lock);
		EXPECT_TRUE(spin_is_locked(&lock));
		EXPECT_TRUE(irqs_disabled());
		{
			preempt_guard p;
			// One count comes from the lock and one from the guard.
			EXPECT_EQ(preempt_count(), 2);
		}
	}
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(preempt_count(), 0);
	{
		spin_lock_guard g(&lock);
		EXPECT_TRUE(spin_is_locked(&lock));
	}
	EXPECT_FALSE(spin_is_locked(&lock));
}

TEST(SpinlockEntry, LockFunctionsLieInTheLockText)
{
	// The entry points must test as inside the lock text, while ordinary code and the slow path
	// must not.
	EXPECT_TRUE(in_lock_functions((unsigned long)&_raw_spin_lock));
	EXPECT_TRUE(in_lock_functions((unsigned long)&_raw_write_unlock_irqrestore));
	EXPECT_FALSE(in_lock_functions((unsigned long)&in_lock_functions));
	EXPECT_FALSE(in_lock_functions((unsigned long)&queued_spin_lock_slowpath));
}

} // namespace
