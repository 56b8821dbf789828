// The line-discipline semaphore on simulated CPUs: fairness to a waiting writer, hand-over
// when readers leave, and a writer's timed wait giving up without stranding readers.
#include <gtest/gtest.h>
#include <atomic>

#include "../../../kernel/locking/tests/sleepers.h"

#include <ombri/tty_ldisc.h>

namespace {

size_t listed(struct ld_semaphore *sem, struct list_head *head)
{
	size_t n = 0;
	struct list_head *pos;
	raw_spin_lock_irq(&sem->wait_lock);
	list_for_each(pos, head)
		n++;
	raw_spin_unlock_irq(&sem->wait_lock);
	return n;
}

TEST(Ldsem, ReadTrylockFailsWhileAWriterWaits)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);
	ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);

	std::atomic<int> got{-1};
	sim_task writer;
	writer.start(1, [&] {
		got = ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT);
		ldsem_up_write(&sem);
	});
	ASSERT_TRUE(wait_until([&] { return listed(&sem, &sem.write_wait) == 1; }));
	// Only a reader holds it, but the waiting writer turns new readers away.
	EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
	settle();
	EXPECT_EQ(got.load(), -1);

	ldsem_up_read(&sem);
	ASSERT_TRUE(writer.finish());
	EXPECT_EQ(got.load(), 1);
	EXPECT_EQ(atomic_long_read(&sem.count), 0);
	EXPECT_EQ(ldsem_down_read_trylock(&sem), 1);
	ldsem_up_read(&sem);
}

TEST(Ldsem, ReadersQueuedBehindAWriterGetInTogether)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);
	ASSERT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);

	std::atomic<int> readers_in{0};
	std::atomic<bool> leave{false};
	sim_task r1, r2;
	auto reader = [&] {
		if (ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT)) {
			readers_in++;
			while (!leave)
				schedule_timeout_uninterruptible(1);
			ldsem_up_read(&sem);
		}
	};
	r1.start(2, reader);
	r2.start(3, reader);
	ASSERT_TRUE(wait_until([&] { return sem.wait_readers == 2; }));
	EXPECT_EQ(readers_in.load(), 0);
	ldsem_up_write(&sem);
	ASSERT_TRUE(wait_until([&] { return readers_in.load() == 2; }));
	EXPECT_EQ(atomic_long_read(&sem.count), 2);
	EXPECT_EQ(sem.wait_readers, 0u);
	leave = true;
	ASSERT_TRUE(r1.finish_ticking());
	ASSERT_TRUE(r2.finish_ticking());
	EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

// A writer whose wait expires leaves the count as it found it and lets the readers that
// queued behind it in, although a reader still holds the lock.
TEST(Ldsem, AnExpiredWriterLetsQueuedReadersIn)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);
	ASSERT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);

	std::atomic<int> wrote{-1}, read{-1};
	sim_task writer, reader;
	writer.start(1, [&] { wrote = ldsem_down_write(&sem, 3); });
	ASSERT_TRUE(wait_until([&] { return listed(&sem, &sem.write_wait) == 1; }));
	reader.start(2, [&] {
		read = ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT);
		ldsem_up_read(&sem);
	});
	ASSERT_TRUE(wait_until([&] { return sem.wait_readers == 1; }));

	ASSERT_TRUE(writer.finish_ticking());
	EXPECT_EQ(wrote.load(), 0);
	ASSERT_TRUE(reader.finish());
	EXPECT_EQ(read.load(), 1);
	EXPECT_EQ(atomic_long_read(&sem.count), 1) << "only the first reader's hold is left";
	ldsem_up_read(&sem);
	EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

} // namespace
