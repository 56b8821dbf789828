// Kthread workers on the host's machine of four CPUs and its virtual clock: queueing order,
// delayed items in the order their timers fire, re-timing, flushes, cancellation of a
// running item, freezing and teardown.
#include <gtest/gtest.h>
#include <atomic>
#include <string>

#include "../locking/tests/sleepers.h"

#include <ombri/freezer.h>
#include <ombri/kthread.h>

namespace {

// What the items ran, in order, as a string of their names.
struct run_log {
	std::atomic<int> n{0};
	char names[64] = {};
	void add(char c) { names[n++] = c; }
	std::string str() const { return std::string(names, (size_t)n.load()); }
};

struct item {
	struct kthread_delayed_work dwork;
	char name;
	run_log *log;
	std::atomic<bool> *gate;
	std::atomic<bool> running{false};
};

void run_item(struct kthread_work *work)
{
	item *it = container_of(container_of(work, struct kthread_delayed_work, work), item, dwork);
	it->running = true;
	while (it->gate && !it->gate->load())
		host_yield();
	it->log->add(it->name);
	it->running = false;
}

struct WorkerTest : testing::Test {
	run_log log;
	struct kthread_worker *worker = nullptr;
	void SetUp() override
	{
		worker = kthread_create_worker_on_cpu(2, 0, "kw/%d", 2);
		ASSERT_FALSE(IS_ERR(worker));
	}
	void TearDown() override
	{
		// Flushes sleep, which the test's own thread, an idle task, may not.
		if (worker)
			on_cpu1([&] { kthread_destroy_worker(worker); });
	}
	void init(item &it, char name, std::atomic<bool> *gate = nullptr)
	{
		kthread_init_delayed_work(&it.dwork, run_item);
		it.name = name;
		it.log = &log;
		it.gate = gate;
	}
	// Runs fn in a task on CPU 1, whose timers the clock's ticks run.
	void on_cpu1(std::function<void()> fn)
	{
		sim_task t;
		t.start(1, std::move(fn));
		ASSERT_TRUE(t.finish());
	}
};

TEST_F(WorkerTest, ItemsRunInQueueingOrderAndAQueuedItemIsNotMoved)
{
	EXPECT_STREQ(worker->task->comm, "kw/2");
	EXPECT_EQ(task_cpu(worker->task), 2u);
	// An idle worker's flush returns once its own record has run.
	on_cpu1([&] { kthread_flush_worker(worker); });
	std::atomic<bool> gate{false};
	item a, b, c;
	init(a, 'a', &gate);
	init(b, 'b');
	init(c, 'c');
	EXPECT_TRUE(kthread_queue_work(worker, &a.dwork.work));
	ASSERT_TRUE(wait_until([&] { return a.running.load(); }));
	EXPECT_TRUE(kthread_queue_work(worker, &b.dwork.work));
	EXPECT_TRUE(kthread_queue_work(worker, &c.dwork.work));
	// b is queued already: false, and it keeps its place ahead of c.
	EXPECT_FALSE(kthread_queue_work(worker, &b.dwork.work));
	// A running item may be queued again.
	EXPECT_TRUE(kthread_queue_work(worker, &a.dwork.work));
	gate = true;
	sim_task flusher;
	flusher.start(1, [&] { kthread_flush_worker(worker); });
	ASSERT_TRUE(flusher.finish());
	EXPECT_EQ(log.str(), "abca");
}

TEST_F(WorkerTest, DelayedItemsRunAsTheirTimersFire)
{
	item a, b, c, now;
	init(a, 'a');
	init(b, 'b');
	init(c, 'c');
	init(now, '0');
	on_cpu1([&] {
		EXPECT_TRUE(kthread_queue_delayed_work(worker, &a.dwork, 5));
		EXPECT_TRUE(kthread_queue_delayed_work(worker, &b.dwork, 2));
		EXPECT_TRUE(kthread_queue_delayed_work(worker, &c.dwork, 3));
		// Pending on its timer: queued already.
		EXPECT_FALSE(kthread_queue_delayed_work(worker, &b.dwork, 1));
		EXPECT_FALSE(kthread_queue_work(worker, &b.dwork.work));
		// No delay: queued at once.
		EXPECT_TRUE(kthread_queue_delayed_work(worker, &now.dwork, 0));
	});
	ASSERT_TRUE(wait_until([&] { return log.n.load() == 1; }));
	// The log after each jiffy: b's timer is due after two, c's after three, a's after five.
	const char *after[] = {"0", "0b", "0bc", "0bc", "0bca"};
	for (const char *expected : after) {
		jiffy_passes();
		ASSERT_TRUE(wait_until([&] { return log.n.load() == (int)strlen(expected); })) << expected;
		settle();
		EXPECT_EQ(log.str(), expected);
	}
}

TEST_F(WorkerTest, ModifyingQueuesANewItemAndRetimesAPendingOne)
{
	item a, b;
	init(a, 'a');
	init(b, 'b');
	on_cpu1([&] {
		// Never queued: false, and queued now.
		EXPECT_FALSE(kthread_mod_delayed_work(worker, &a.dwork, 10));
		EXPECT_TRUE(kthread_queue_delayed_work(worker, &b.dwork, 10));
		// Pending: true, and due after one jiffy instead of ten.
		EXPECT_TRUE(kthread_mod_delayed_work(worker, &b.dwork, 1));
	});
	jiffy_passes();
	ASSERT_TRUE(wait_until([&] { return log.n.load() == 1; }));
	EXPECT_EQ(log.str(), "b");
	// Pending still: re-timed to now, it runs without another tick.
	on_cpu1([&] { EXPECT_TRUE(kthread_mod_delayed_work(worker, &a.dwork, 0)); });
	ASSERT_TRUE(wait_until([&] { return log.n.load() == 2; }));
	EXPECT_EQ(log.str(), "ba");
	// Idle again: false.
	on_cpu1([&] { EXPECT_FALSE(kthread_mod_delayed_work(worker, &a.dwork, 0)); });
	ASSERT_TRUE(wait_until([&] { return log.n.load() == 3; }));
}

TEST_F(WorkerTest, CancellingARunningItemWaitsForItAndRefusesQueueingMeanwhile)
{
	std::atomic<bool> gate{false};
	item a;
	init(a, 'a', &gate);
	ASSERT_TRUE(kthread_queue_work(worker, &a.dwork.work));
	ASSERT_TRUE(wait_until([&] { return a.running.load(); }));
	std::atomic<int> cancelled{-1};
	sim_task canceller;
	canceller.start(1, [&] { cancelled = kthread_cancel_work_sync(&a.dwork.work); });
	ASSERT_TRUE(wait_until([&] { return a.dwork.work.canceling == 1; }));
	settle();
	EXPECT_FALSE(canceller.done());
	EXPECT_FALSE(kthread_queue_work(worker, &a.dwork.work));
	on_cpu1([&] { EXPECT_FALSE(kthread_queue_delayed_work(worker, &a.dwork, 1)); });
	gate = true;
	ASSERT_TRUE(canceller.finish());
	// It was running, not pending.
	EXPECT_EQ(cancelled.load(), 0);
	EXPECT_EQ(log.str(), "a");
	// Queueable again afterwards.
	EXPECT_TRUE(kthread_queue_work(worker, &a.dwork.work));
	ASSERT_TRUE(wait_until([&] { return log.n.load() == 2; }));
}

TEST_F(WorkerTest, CancellingPendingItemsKeepsThemFromRunning)
{
	std::atomic<bool> gate{false};
	item blocker, queued, timed, idle;
	init(blocker, 'x', &gate);
	init(queued, 'q');
	init(timed, 't');
	init(idle, 'i');
	ASSERT_TRUE(kthread_queue_work(worker, &blocker.dwork.work));
	ASSERT_TRUE(wait_until([&] { return blocker.running.load(); }));
	on_cpu1([&] {
		EXPECT_TRUE(kthread_queue_work(worker, &queued.dwork.work));
		EXPECT_TRUE(kthread_queue_delayed_work(worker, &timed.dwork, 1));
		EXPECT_TRUE(kthread_cancel_work_sync(&queued.dwork.work));
		EXPECT_TRUE(kthread_cancel_delayed_work_sync(&timed.dwork));
		// Never queued, or queued and cancelled: nothing pending.
		EXPECT_FALSE(kthread_cancel_work_sync(&idle.dwork.work));
		EXPECT_FALSE(kthread_cancel_delayed_work_sync(&timed.dwork));
	});
	gate = true;
	jiffy_passes();
	jiffy_passes();
	on_cpu1([&] { kthread_flush_worker(worker); });
	EXPECT_EQ(log.str(), "x");
}

TEST_F(WorkerTest, FlushingADelayedItemWaitsForItsTimerAndItsRun)
{
	item a, b;
	init(a, 'a');
	init(b, 'b');
	on_cpu1([&] {
		EXPECT_TRUE(kthread_queue_delayed_work(worker, &a.dwork, 2));
		EXPECT_TRUE(kthread_queue_delayed_work(worker, &b.dwork, 2));
	});
	sim_task flush_a, flush_b;
	flush_a.start(3, [&] { kthread_flush_work(&a.dwork.work); });
	flush_b.start(3, [&] { kthread_flush_work(&b.dwork.work); });
	settle();
	EXPECT_FALSE(flush_a.done());
	EXPECT_FALSE(flush_b.done());
	// b is cancelled before its timer: its flusher has nothing left to wait for.
	on_cpu1([&] { EXPECT_TRUE(kthread_cancel_delayed_work_sync(&b.dwork)); });
	ASSERT_TRUE(flush_b.finish());
	EXPECT_FALSE(flush_a.done());
	// a's flusher returns once a has run.
	ASSERT_TRUE(flush_a.finish_ticking());
	EXPECT_EQ(log.str(), "a");
}

TEST_F(WorkerTest, AFreezableWorkerFreezesWhenIdleAndRunsNothingWhileFrozen)
{
	struct kthread_worker *freezable = kthread_create_worker(KTW_FREEZABLE, "kwf");
	ASSERT_FALSE(IS_ERR(freezable));
	struct task_struct *ft = freezable->task;
	struct task_struct *t = worker->task;
	auto idle = [](struct task_struct *p) { return p->state == TASK_INTERRUPTIBLE && !p->on_cpu; };
	ASSERT_TRUE(wait_until([&] { return idle(ft) && idle(t); }));
	atomic_inc(&system_freezing_cnt);
	pm_freezing = pm_nosig_freezing = true;
	EXPECT_TRUE(freeze_task(ft));
	EXPECT_FALSE(freeze_task(t));
	ASSERT_TRUE(wait_until([&] { return frozen(ft) && ft->state == TASK_UNINTERRUPTIBLE && !ft->on_cpu; }));
	item a, b;
	init(a, 'a');
	init(b, 'b');
	EXPECT_TRUE(kthread_queue_work(freezable, &a.dwork.work));
	// The non-freezable worker goes on working.
	EXPECT_TRUE(kthread_queue_work(worker, &b.dwork.work));
	ASSERT_TRUE(wait_until([&] { return log.n.load() == 1; }));
	settle();
	EXPECT_EQ(log.str(), "b");
	EXPECT_TRUE(frozen(ft));
	pm_freezing = pm_nosig_freezing = false;
	atomic_dec(&system_freezing_cnt);
	__thaw_task(ft);
	ASSERT_TRUE(wait_until([&] { return log.n.load() == 2; }));
	EXPECT_EQ(log.str(), "ba");
	on_cpu1([&] { kthread_destroy_worker(freezable); });
}

} // namespace
