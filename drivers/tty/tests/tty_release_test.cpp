// The last close of a line with somebody still asleep on it: the sleeper is woken and the
// close waits 0, 1, 3, 7 ... jiffies between tries until nobody is left, warning once.
#include <vector>

// The host's headers (through the machine's) before the kernel's.
#include "../../../kernel/locking/tests/sleepers.h"

#include "loop_tty.h"

namespace {

struct workers : testing::Environment {
	void SetUp() override { ASSERT_EQ(workqueue_init(), 0); }
};
testing::Environment *const workers_env = testing::AddGlobalTestEnvironment(new workers);

// A sleeper that stays on the queue through three wake-ups and leaves at the fourth.
struct stubborn_sleeper {
	struct wait_queue_entry entry;
	std::vector<unsigned long> woken_at;

	static int wake(struct wait_queue_entry *e, unsigned int, int, void *)
	{
		auto *self = container_of(e, stubborn_sleeper, entry);
		self->woken_at.push_back(jiffies);
		if (self->woken_at.size() == 4)
			list_del_init(&e->entry);
		return 1;
	}
};

class TtyRelease : public loop_tty::Line {
protected:
	void TearDown() override
	{
		// The close released the line; its destruction runs on a worker.
		sim_task flusher;
		flusher.start(1, [] { flush_workqueue(system_wq); });
		ASSERT_TRUE(flusher.finish());
		tty_port_destroy(&port);
		tty_driver_kref_put(driver);
		wq_online = false;
	}
};

TEST_F(TtyRelease, LastCloseWaitsForSleepersWithGrowingPauses)
{
	stubborn_sleeper s;
	init_waitqueue_func_entry(&s.entry, stubborn_sleeper::wake);
	add_wait_queue(&tty->read_wait, &s.entry);

	auto *filp = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
	filp->f_inode = &inode;
	filp->f_op = &loop_tty::loop_file_ops;
	ASSERT_EQ(tty_alloc_file(filp), 0);
	tty_add_file(tty, filp);

	unsigned long start = jiffies;
	std::atomic<unsigned long> end{0};
	sim_task closer;
	closer.start(2, [&] {
		tty_release(&inode, filp);
		end = jiffies;
	});
	// The clock moves only while the closer is off its run queue, asleep with its timer
	// armed, so every pause is counted exactly.
	for (int i = 0; i < 100 && !closer.done(); i++) {
		ASSERT_TRUE(wait_until([&] { return closer.done() || !READ_ONCE(closer.task()->on_rq); }));
		if (!closer.done())
			jiffy_passes();
	}
	ASSERT_TRUE(closer.finish());
	kfree(filp);

	ASSERT_EQ(s.woken_at.size(), 4u);
	std::vector<unsigned long> after;
	for (unsigned long j : s.woken_at)
		after.push_back(j - start);
	// A pause of 0 jiffies lasts until the next tick at the latest.
	EXPECT_LE(after[1] - after[0], 1u);
	EXPECT_EQ(after[2] - after[1], 1u);
	EXPECT_EQ(after[3] - after[2], 3u);
	EXPECT_EQ(end - start - after[3], 7u) << "the pause after the last wake-up";
	std::string log = loop_tty::kernel_log();
	const std::string warning = "ttyLP ttyLP0: read/write wait queue active!\n";
	size_t first = log.find(warning);
	EXPECT_NE(first, std::string::npos);
	EXPECT_EQ(log.find(warning, first + warning.size()), std::string::npos) << "warned once";
	EXPECT_EQ(driver->ttys[0], nullptr) << "the slot is free";
}

} // namespace
