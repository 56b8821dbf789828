// Read-write semaphores and their per-CPU form: hand-off, who a wake-up lets in, and
// exclusion under load.
#include <gtest/gtest.h>
#include <atomic>

#include "sleepers.h"

#include <ombri/completion.h>
#include <ombri/jiffies.h>
#include <ombri/percpu-rwsem.h>
#include <ombri/rwsem.h>

namespace {

unsigned long count_of(struct rw_semaphore *sem) { return (unsigned long)atomic_long_read(&sem->count); }

size_t waiters(struct rw_semaphore *sem)
{
	size_t n = 0;
	struct list_head *pos;
	raw_spin_lock_irq(&sem->wait_lock);
	list_for_each(pos, &sem->wait_list)
		n++;
	raw_spin_unlock_irq(&sem->wait_lock);
	return n;
}

// A task that takes the semaphore, says so, and sleeps holding it until told to let go;
// `then`, when given, runs with the hold instead of the plain release.
struct holder {
	sim_task task;
	std::atomic<bool> got{false};
	struct completion release;

	void start(unsigned int cpu, struct rw_semaphore *sem, bool write)
	{
		init_completion(&release);
		task.start(cpu, [this, sem, write] {
			if (write)
				down_write(sem);
			else
				down_read(sem);
			got = true;
			wait_for_completion(&release);
			if (write)
				up_write(sem);
			else
				up_read(sem);
		});
	}
	bool finish()
	{
		complete(&release);
		return task.finish();
	}
};

// A writer first in line for more than a tick claims the lock when it next runs:
// newcomers are turned away although only readers hold it, and it gets the lock when they
// leave.
TEST(Rwsem, WriterWaitingMoreThanATickClaimsHandOff)
{
	DECLARE_RWSEM(sem);
	holder reader, writer;
	reader.start(3, &sem, false);
	ASSERT_TRUE(wait_until([&] { return reader.got.load(); }));
	writer.start(1, &sem, true);
	ASSERT_TRUE(wait_until([&] { return count_of(&sem) & RWSEM_FLAG_WAITERS; }));
	settle();
	EXPECT_EQ(count_of(&sem) & RWSEM_FLAG_HANDOFF, 0u);
	// Queued waiters already keep new readers out.
	EXPECT_EQ(down_read_trylock(&sem), 0);

	jiffies_advance(2);
	// Anything that wakes the writer now (here a bare wake-up) lets it see its wait.
	wake_up_process(writer.task.task());
	ASSERT_TRUE(wait_until([&] { return count_of(&sem) & RWSEM_FLAG_HANDOFF; }));
	EXPECT_EQ(count_of(&sem) & 0x4, 0x4u);
	EXPECT_EQ(down_read_trylock(&sem), 0);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	EXPECT_FALSE(writer.got.load());

	EXPECT_TRUE(reader.finish());
	ASSERT_TRUE(wait_until([&] { return writer.got.load(); }));
	// The claim and the waiters bit went with the acquisition.
	EXPECT_EQ(count_of(&sem), RWSEM_WRITER_LOCKED);
	EXPECT_TRUE(writer.finish());
	EXPECT_EQ(count_of(&sem), 0u);
}

// A reader first in line lets in every queued reader, even those behind a writer, which
// keeps its place.
TEST(Rwsem, ReaderWakeUpGrantsEveryQueuedReader)
{
	DECLARE_RWSEM(sem);
	holder w0, r1, w, r2;
	w0.start(3, &sem, true);
	ASSERT_TRUE(wait_until([&] { return w0.got.load(); }));
	r1.start(1, &sem, false);
	ASSERT_TRUE(wait_until([&] { return waiters(&sem) == 1; }));
	w.start(2, &sem, true);
	ASSERT_TRUE(wait_until([&] { return waiters(&sem) == 2; }));
	r2.start(1, &sem, false);
	ASSERT_TRUE(wait_until([&] { return waiters(&sem) == 3; }));

	EXPECT_TRUE(w0.finish());
	ASSERT_TRUE(wait_until([&] { return r1.got.load() && r2.got.load(); }));
	settle();
	EXPECT_FALSE(w.got.load());
	EXPECT_EQ(waiters(&sem), 1u);
	EXPECT_EQ(count_of(&sem) & RWSEM_READER_MASK, 2 * RWSEM_READER_BIAS);

	EXPECT_TRUE(r1.finish());
	EXPECT_TRUE(r2.finish());
	ASSERT_TRUE(wait_until([&] { return w.got.load(); }));
	EXPECT_TRUE(w.finish());
	EXPECT_EQ(count_of(&sem), 0u);
}

TEST(Rwsem, DowngradeLetsQueuedReadersInButNoWriter)
{
	DECLARE_RWSEM(sem);
	struct completion downgrade, release;
	init_completion(&downgrade);
	init_completion(&release);
	std::atomic<bool> writing{false};
	sim_task d;
	d.start(3, [&] {
		down_write(&sem);
		writing = true;
		wait_for_completion(&downgrade);
		downgrade_write(&sem);
		wait_for_completion(&release);
		up_read(&sem);
	});
	ASSERT_TRUE(wait_until([&] { return writing.load(); }));
	holder r, w;
	r.start(1, &sem, false);
	ASSERT_TRUE(wait_until([&] { return waiters(&sem) == 1; }));
	w.start(2, &sem, true);
	ASSERT_TRUE(wait_until([&] { return waiters(&sem) == 2; }));

	complete(&downgrade);
	ASSERT_TRUE(wait_until([&] { return r.got.load(); }));
	settle();
	EXPECT_FALSE(w.got.load());
	complete(&release);
	EXPECT_TRUE(d.finish());
	EXPECT_TRUE(r.finish());
	ASSERT_TRUE(wait_until([&] { return w.got.load(); }));
	EXPECT_TRUE(w.finish());
	EXPECT_EQ(count_of(&sem), 0u);
}

// Readers and writers on four CPUs: a writer's two halves are never seen apart.
TEST(RwsemStress, WritersExcludeReaders)
{
	static DECLARE_RWSEM(sem);
	static long a, b;
	a = b = 0;
	std::atomic<bool> torn{false};
	sim_task tasks[4];
	for (int t = 0; t < 4; t++) {
		bool writer = t < 2;
		tasks[t].start((unsigned)t, [&, writer] {
			for (int i = 0; i < 30000; i++) {
				if (writer) {
					down_write(&sem);
					a++;
					for (volatile int k = 0; k < 50; k = k + 1)
						;
					b++;
					up_write(&sem);
				} else {
					down_read(&sem);
					if (__atomic_load_n(&a, __ATOMIC_RELAXED) != __atomic_load_n(&b, __ATOMIC_RELAXED))
						torn = true;
					up_read(&sem);
				}
			}
		});
	}
	for (auto &t : tasks)
		EXPECT_TRUE(t.finish());
	EXPECT_FALSE(torn.load());
	EXPECT_EQ(a, 60000);
	EXPECT_EQ(count_of(&sem), 0u);
	EXPECT_TRUE(list_empty(&sem.wait_list));
}

TEST(PercpuRwsem, TryReadDuringAWriteHoldFailsAndLeavesTheCounts)
{
	struct percpu_rw_semaphore sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	EXPECT_TRUE(percpu_down_read_trylock(&sem));
	percpu_up_read(&sem);
	percpu_down_write(&sem);
	EXPECT_FALSE(percpu_down_read_trylock(&sem));
	unsigned int sum = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		sum += *per_cpu_ptr(sem.read_count, cpu);
	EXPECT_EQ(sum, 0u);
	percpu_up_write(&sem);
	// The fast path is back.
	EXPECT_TRUE(percpu_down_read_trylock(&sem));
	percpu_up_read(&sem);
	percpu_free_rwsem(&sem);
	percpu_free_rwsem(&sem);
	EXPECT_EQ(sem.read_count, nullptr);
}

TEST(PercpuRwsem, WriterWaitsForReadersAndBlocksNewOnes)
{
	struct percpu_rw_semaphore sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	percpu_down_read(&sem);
	std::atomic<bool> wrote{false};
	struct completion release;
	init_completion(&release);
	sim_task writer;
	writer.start(1, [&] {
		percpu_down_write(&sem);
		wrote = true;
		wait_for_completion(&release);
		percpu_up_write(&sem);
	});
	ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&sem.writer.task, __ATOMIC_ACQUIRE) != nullptr; }));
	settle();
	EXPECT_FALSE(wrote.load());
	percpu_up_read(&sem);
	ASSERT_TRUE(wait_until([&] { return wrote.load(); }));

	std::atomic<bool> read{false};
	sim_task reader;
	reader.start(2, [&] {
		percpu_down_read(&sem);
		read = true;
		percpu_up_read(&sem);
	});
	settle();
	EXPECT_FALSE(read.load());
	complete(&release);
	EXPECT_TRUE(writer.finish());
	EXPECT_TRUE(reader.finish());
	EXPECT_TRUE(read.load());
	percpu_free_rwsem(&sem);
}

} // namespace
