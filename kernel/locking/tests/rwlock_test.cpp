/*
 * Runs the queued read-write lock and the sequence lock on threads given a CPU by run_on_cpu, and
 * checks them two ways: the protected data stays consistent, and the raw count holds exact values.
 * Where the order of arrival matters, the test's own thread holds the lock and polls the lock word
 * until one contender has visibly arrived before it starts the next. Each test of the read-write
 * lock ends with a count of 0, so no hold or waiting mark is left over.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lock_cpus.h"

#include <ombri/spinlock.h>
#include <ombri/seqlock.h>
#include <ombri/preempt.h>

namespace {

u32 cnts(rwlock_t *l) { return __atomic_load_n(&l->raw_lock.cnts, __ATOMIC_SEQ_CST); }
u32 wait_word(rwlock_t *l) { return __atomic_load_n(&l->raw_lock.wait_lock.val, __ATOMIC_SEQ_CST); }

TEST(QueuedRwlock, WritersStayExclusiveAgainstReaders)
{
	// Static, so the captureless lambdas can reach them; the values are cleared below because they
	// would outlive one run of the test.
	static DEFINE_RWLOCK(lock);
	static unsigned long a, b;
	static std::atomic<int> torn;
	constexpr int writers = 4, readers = 4, rounds = 20000;
	a = b = 0;
	torn = 0;
	std::vector<std::thread> threads;
	for (int c = 0; c < writers; c++)
		threads.push_back(run_on_cpu(1 + c, [] {
			for (int i = 0; i < rounds; i++) {
				write_lock(&lock);
				a++;
				// Widens the moment when a is ahead of b, so a reader let in beside a writer is
				// likely to count a tear.
				cpu_relax();
				b++;
				write_unlock(&lock);
			}
		}));
	for (int c = 0; c < readers; c++)
		threads.push_back(run_on_cpu(1 + writers + c, [] {
			for (int i = 0; i < rounds; i++) {
				read_lock(&lock);
				if (READ_ONCE(a) != READ_ONCE(b))
					torn++;
				read_unlock(&lock);
			}
		}));
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(a, (unsigned long)writers * rounds);
	EXPECT_EQ(b, a);
	EXPECT_EQ(torn, 0);
	EXPECT_EQ(cnts(&lock), 0u);
}

TEST(QueuedRwlock, TrylocksFailWithoutChangingTheCount)
{
	DEFINE_RWLOCK(lock);
	read_lock(&lock);
	EXPECT_EQ(write_trylock(&lock), 0);
	// Only the read lock held here counts; a failed trylock that kept preemption off would leave
	// 2.
	EXPECT_EQ(preempt_count(), 1);
	EXPECT_EQ(read_trylock(&lock), 1);
	EXPECT_EQ(cnts(&lock), 2 * _QR_BIAS);
	read_unlock(&lock);
	read_unlock(&lock);
	EXPECT_EQ(preempt_count(), 0);

	EXPECT_EQ(write_trylock(&lock), 1);
	EXPECT_EQ(cnts(&lock), _QW_LOCKED);
	EXPECT_EQ(read_trylock(&lock), 0);
	EXPECT_EQ(cnts(&lock), _QW_LOCKED);
	write_unlock(&lock);
	EXPECT_EQ(cnts(&lock), 0u);
	EXPECT_EQ(preempt_count(), 0);
}

// A writer waits for an early reader. A task-context reader then queues behind the writer;
// an interrupt-context reader passes it; the writer gets in once the readers before it
// have left, and the queued reader only after the writer.
TEST(QueuedRwlock, WaitingWriterOrdersTaskReadersButNotInterruptReaders)
{
	DEFINE_RWLOCK(lock);
	std::atomic<int> step{0};
	// A plain vector is enough: entries are added under the lock, and the check before the joins
	// runs while the interrupt reader still holds it and shuts the writer out.
	std::vector<int> order;
	read_lock(&lock);

	std::thread writer = run_on_cpu(2, [&] {
		write_lock(&lock);
		order.push_back(2);
		write_unlock(&lock);
	});
	ASSERT_TRUE(wait_until([&] { return cnts(&lock) & _QW_WAITING; }));

	// While a writer waits, a read trylock fails and leaves the count alone.
	std::thread trier = run_on_cpu(5, [&] { EXPECT_EQ(read_trylock(&lock), 0); });
	trier.join();
	EXPECT_EQ(cnts(&lock), _QR_BIAS | _QW_WAITING);

	std::thread task_reader = run_on_cpu(3, [&] {
		read_lock(&lock);
		order.push_back(3);
		read_unlock(&lock);
	});
	// The writer holds the wait lock; the reader waits on it (as its pending waiter).
	ASSERT_TRUE(wait_until([&] { return wait_word(&lock) & _Q_PENDING_VAL; }));

	std::thread irq_reader = run_on_cpu(4, [&] {
		// Raising the hardirq part of the preempt count makes this thread look like an interrupt
		// handler to the lock; it is taken off again after the unlock.
		preempt_count_add(HARDIRQ_OFFSET);
		read_lock(&lock);
		step = 1;
		wait_until([&] { return step == 2; });
		read_unlock(&lock);
		preempt_count_sub(HARDIRQ_OFFSET);
	});
	ASSERT_TRUE(wait_until([&] { return step == 1; })) << "interrupt reader must not queue";
	// The two shares are this thread's and the interrupt reader's; the queued task reader holds
	// none.
	EXPECT_EQ(cnts(&lock), 2 * _QR_BIAS | _QW_WAITING);

	read_unlock(&lock);
	settle();
	EXPECT_TRUE(order.empty()) << "the writer waits for every reader that got in";
	step = 2;
	writer.join();
	task_reader.join();
	irq_reader.join();
	EXPECT_EQ(order, (std::vector<int>{2, 3}));
	EXPECT_EQ(cnts(&lock), 0u);
}

TEST(QueuedRwlock, ContextFormsPairUp)
{
	DEFINE_RWLOCK(lock);
	unsigned long flags;
	local_irq_enable();
	write_lock_irqsave(&lock, flags);
	EXPECT_TRUE(irqs_disabled());
	write_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
	read_lock_bh(&lock);
	EXPECT_EQ(preempt_count(), SOFTIRQ_LOCK_OFFSET);
	read_unlock_bh(&lock);
	{
		read_lock_irqsave_guard g(&lock);
		EXPECT_TRUE(irqs_disabled());
		EXPECT_EQ(cnts(&lock), _QR_BIAS);
	}
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_EQ(cnts(&lock), 0u);
}

TEST(Seqlock, ReaderRetriesAcrossAWriteAndSeesAConsistentPair)
{
	static DEFINE_SEQLOCK(sl);
	static unsigned long x, y;
	unsigned seq = read_seqbegin(&sl);
	EXPECT_FALSE(read_seqretry(&sl, seq));
	write_seqlock(&sl);
	x = 1;
	y = 1;
	write_sequnlock(&sl);
	EXPECT_TRUE(read_seqretry(&sl, seq));

	std::atomic<bool> stop{false};
	std::thread w = run_on_cpu(1, [&] {
		for (unsigned long i = 2; !stop; i++) {
			write_seqlock(&sl);
			WRITE_ONCE(x, i);
			cpu_relax();
			WRITE_ONCE(y, i);
			write_sequnlock(&sl);
		}
	});
	int mismatches = 0;
	for (int i = 0; i < 20000; i++) {
		unsigned long a, b;
		// A torn pair may be read inside the loop, but the retry throws it away; only a pair whose
		// sequence held still is compared.
		do {
			seq = read_seqbegin(&sl);
			a = READ_ONCE(x);
			b = READ_ONCE(y);
		} while (read_seqretry(&sl, seq));
		mismatches += a != b;
	}
	stop = true;
	w.join();
	EXPECT_EQ(mismatches, 0);
}

} // namespace
