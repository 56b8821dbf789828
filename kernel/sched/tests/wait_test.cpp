// Wait queues: the wake-up walk's exclusive budget and chunks, the prepare/finish protocol,
// woken-flag sleeps, bit and variable waits.
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../locking/tests/sleepers.h"
#include "../../../lib/tests/console_text.h"

#include <ombri/wait.h>
#include <ombri/wait_bit.h>
#include <ombri/jiffies.h>

namespace {


// An entry that records that the walk called it, and answers as a woken task would.
struct probe {
	struct wait_queue_entry wq;
	int id;
	std::vector<int> *calls;
};

int probe_wake(struct wait_queue_entry *wq_entry, unsigned int, int, void *)
{
	auto *p = container_of(wq_entry, probe, wq);
	p->calls->push_back(p->id);
	return 1;
}

void init_probe(probe *p, int id, std::vector<int> *calls)
{
	init_waitqueue_func_entry(&p->wq, probe_wake);
	p->id = id;
	p->calls = calls;
}

TEST(WakeUpWalk, OneExclusiveWakesThePlainWaitersAndOneTaker)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::vector<int> calls;
	probe p[5];
	for (int i = 0; i < 5; i++)
		init_probe(&p[i], i, &calls);
	// Plain waiters go to the front, exclusive ones to the tail.
	add_wait_queue_exclusive(&wq, &p[0].wq);
	add_wait_queue(&wq, &p[1].wq);
	add_wait_queue_exclusive(&wq, &p[2].wq);
	add_wait_queue(&wq, &p[3].wq);
	add_wait_queue_exclusive(&wq, &p[4].wq);

	wake_up_nr(&wq, 1);
	EXPECT_EQ(calls, (std::vector<int>{3, 1, 0}));

	calls.clear();
	wake_up_nr(&wq, 2);
	EXPECT_EQ(calls, (std::vector<int>{3, 1, 0, 2}));

	calls.clear();
	wake_up_all(&wq);
	EXPECT_EQ(calls, (std::vector<int>{3, 1, 0, 2, 4}));
}

// The same budget with sleeping tasks: each queues once (plain or exclusive), sleeps, and
// records that it was woken.
TEST(WakeUpWalk, SleepingTasksOneExclusiveWake)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	constexpr int N = 5;
	const bool exclusive[N] = {true, false, true, false, true};
	std::atomic<bool> woken[N] = {};
	sim_task tasks[N];
	for (int i = 0; i < N; i++) {
		tasks[i].start((unsigned)(1 + i % 3), [&, i] {
			DEFINE_WAIT(wait);
			if (exclusive[i])
				prepare_to_wait_exclusive(&wq, &wait, TASK_UNINTERRUPTIBLE);
			else
				prepare_to_wait(&wq, &wait, TASK_UNINTERRUPTIBLE);
			schedule();
			finish_wait(&wq, &wait);
			woken[i] = true;
		});
		ASSERT_TRUE(wait_until([&] { return queued_on(&wq) == i + 1; }));
	}
	settle();
	wake_up_nr(&wq, 1);
	ASSERT_TRUE(wait_until([&] { return woken[1] && woken[3] && woken[0]; }));
	settle();
	EXPECT_FALSE(woken[2].load());
	EXPECT_FALSE(woken[4].load());
	EXPECT_EQ(queued_on(&wq), 2);
	wake_up_all(&wq);
	for (auto &t : tasks)
		EXPECT_TRUE(t.finish());
	EXPECT_FALSE(waitqueue_active(&wq));
}

// Two hundred sleeping tasks are all woken by one chunked wake-up.
TEST(WakeUpWalk, TwoHundredSleepersAllWake)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	constexpr int N = 200;
	std::atomic<int> woken{0};
	// On the heap and reaped at the end of the test, not at exit, when the machine is gone.
	std::unique_ptr<sim_task[]> tasks(new sim_task[N]);
	for (int i = 0; i < N; i++)
		tasks[i].start((unsigned)(1 + i % 3), [&] {
			DEFINE_WAIT(wait);
			prepare_to_wait(&wq, &wait, TASK_UNINTERRUPTIBLE);
			schedule();
			finish_wait(&wq, &wait);
			woken++;
		});
	ASSERT_TRUE(wait_until([&] { return queued_on(&wq) == N; }));
	wake_up_all(&wq);
	for (int i = 0; i < N; i++)
		EXPECT_TRUE(tasks[i].finish());
	EXPECT_EQ(woken.load(), N);
	EXPECT_FALSE(waitqueue_active(&wq));
}

// A walk that the wake function stops, and one whose exclusive entry did not wake.
TEST(WakeUpWalk, NegativeResultStopsAndUnwokenExclusiveCostsNothing)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::vector<int> calls;
	probe p[3];
	for (int i = 0; i < 3; i++) {
		init_probe(&p[i], i, &calls);
		add_wait_queue_exclusive(&wq, &p[i].wq);
	}
	p[0].wq.func = [](struct wait_queue_entry *e, unsigned int, int, void *) {
		container_of(e, probe, wq)->calls->push_back(0);
		return 0;
	};
	wake_up(&wq);
	EXPECT_EQ(calls, (std::vector<int>{0, 1}));

	calls.clear();
	p[1].wq.func = [](struct wait_queue_entry *e, unsigned int, int, void *) {
		container_of(e, probe, wq)->calls->push_back(1);
		return -1;
	};
	wake_up_all(&wq);
	EXPECT_EQ(calls, (std::vector<int>{0, 1}));
}

TEST(WakeUpWalk, LongQueueIsWalkedInChunksOfSixtyFive)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::vector<int> calls;
	static probe p[200];
	for (int i = 0; i < 200; i++) {
		init_probe(&p[i], i, &calls);
		add_wait_queue(&wq, &p[i].wq);
	}

	struct wait_queue_entry bookmark;
	bookmark.flags = 0;
	bookmark.private_ = nullptr;
	bookmark.func = nullptr;
	INIT_LIST_HEAD(&bookmark.entry);
	std::vector<size_t> chunks;
	do {
		size_t before = calls.size();
		spin_lock_irq(&wq.lock);
		__wake_up_locked_key_bookmark(&wq, TASK_NORMAL, nullptr, &bookmark);
		spin_unlock_irq(&wq.lock);
		chunks.push_back(calls.size() - before);
	} while (bookmark.flags & WQ_FLAG_BOOKMARK);
	EXPECT_EQ(chunks, (std::vector<size_t>{65, 65, 65, 5}));
	EXPECT_EQ(bookmark.flags, 0u);

	// The chunked wake-up reaches every waiter exactly once, in queue order.
	calls.clear();
	wake_up_all(&wq);
	ASSERT_EQ(calls.size(), 200u);
	for (int i = 0; i < 200; i++)
		EXPECT_EQ(calls[i], 199 - i);
	for (auto &e : p)
		remove_wait_queue(&wq, &e.wq);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(PrepareToWaitEvent, SignalEndsOnlyTheSleepsThatAdmitIt)
{
	struct signal_case {
		int state;
		long result;
	} cases[] = {
		{TASK_INTERRUPTIBLE, -ERESTARTSYS},
		{TASK_KILLABLE, 0}, // an ordinary signal is not fatal
		{TASK_UNINTERRUPTIBLE, 0},
		{TASK_IDLE, 0},
	};
	for (auto &c : cases) {
		DECLARE_WAIT_QUEUE_HEAD(wq);
		struct wait_queue_entry e;
		init_wait_entry(&e, 0);
		prepare_to_wait(&wq, &e, TASK_UNINTERRUPTIBLE);
		__set_current_state(TASK_RUNNING);
		{
			pending_signal sig;
			EXPECT_EQ(prepare_to_wait_event(&wq, &e, c.state), c.result) << c.state;
		}
		if (c.result) {
			// Off the queue, including the earlier queueing, and still running.
			EXPECT_TRUE(list_empty(&e.entry));
			EXPECT_FALSE(waitqueue_active(&wq));
			EXPECT_EQ(current->state, TASK_RUNNING);
		} else {
			EXPECT_TRUE(waitqueue_active(&wq)) << c.state;
			EXPECT_EQ(current->state, c.state);
		}
		finish_wait(&wq, &e);
		EXPECT_EQ(current->state, TASK_RUNNING);
		EXPECT_FALSE(waitqueue_active(&wq));
	}
}

TEST(PrepareToWait, ExclusiveReportsTheFirstWaiter)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct wait_queue_entry a, b;
	init_wait_entry(&a, 0);
	init_wait_entry(&b, 0);
	EXPECT_TRUE(prepare_to_wait_exclusive(&wq, &a, TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &b, TASK_UNINTERRUPTIBLE));
	// A second prepare does not queue it twice.
	EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &a, TASK_UNINTERRUPTIBLE));
	EXPECT_TRUE(a.flags & WQ_FLAG_EXCLUSIVE);
	finish_wait(&wq, &a);
	finish_wait(&wq, &b);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitWoken, AlreadyWokenReturnsAtOnceAndClearsTheFlag)
{
	struct wait_queue_entry e;
	init_waitqueue_func_entry(&e, woken_wake_function);
	e.private_ = current;
	e.flags = WQ_FLAG_WOKEN;
	EXPECT_EQ(wait_woken(&e, TASK_INTERRUPTIBLE, 17), 17);
	EXPECT_EQ(e.flags & WQ_FLAG_WOKEN, 0u);
	EXPECT_EQ(current->state, TASK_RUNNING);
}

TEST(WaitEvent, SleeperRunsOnWhenTheConditionIsMadeTrue)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<bool> ready{false};
	std::atomic<int> woke{0};
	sim_task waiters[3];
	for (unsigned i = 0; i < 3; i++)
		waiters[i].start(i + 1, [&] {
			wait_event(wq, ready.load());
			woke++;
		});
	ASSERT_TRUE(wait_until([&] { return !list_empty(&wq.head); }));
	settle();
	EXPECT_EQ(woke.load(), 0);
	ready = true;
	wake_up_all(&wq);
	for (auto &w : waiters)
		EXPECT_TRUE(w.finish());
	EXPECT_EQ(woke.load(), 3);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitEvent, TimedFormsReportTimeLeft)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	// Already true: the whole timeout is left.
	EXPECT_EQ(wait_event_timeout(wq, true, 9), 9);
	// Never true: time runs out.
	long ret = 1;
	sim_task waiter;
	waiter.start(1, [&] { ret = wait_event_timeout(wq, false, 3); });
	ASSERT_TRUE(wait_until([&] { return !list_empty(&wq.head); }));
	// The clock moves on until the waiter gives up.
	EXPECT_TRUE(wait_until([&] {
		jiffy_passes();
		return waiter.done();
	}));
	EXPECT_EQ(ret, 0);
	EXPECT_FALSE(waitqueue_active(&wq));

	pending_signal sig;
	EXPECT_EQ(wait_event_interruptible(wq, false), -ERESTARTSYS);
	EXPECT_EQ(wait_event_interruptible_timeout(wq, false, 5), -ERESTARTSYS);
	EXPECT_EQ(wait_event_interruptible(wq, true), 0);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitBit, TimedActionAtTheDeadlineDoesNotSleep)
{
	unsigned long word = 1;
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(&word, 0);
	key.timeout = jiffies;
	EXPECT_EQ(bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
	key.timeout = jiffies - 1;
	EXPECT_EQ(bit_wait_io_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
	EXPECT_EQ(current->state, TASK_RUNNING);
}

TEST(WaitBit, LockWaiterGetsTheBitWhenItsOwnerClearsIt)
{
	unsigned long word = 0;
	EXPECT_EQ(wait_on_bit_lock(&word, 3, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_EQ(word, 1UL << 3);

	sim_task waiter;
	std::atomic<int> ret{-1};
	waiter.start(1, [&] { ret = wait_on_bit_lock(&word, 3, TASK_UNINTERRUPTIBLE); });
	struct wait_queue_head *wq = bit_waitqueue(&word, 3);
	ASSERT_TRUE(wait_until([&] { return waitqueue_active(wq); }));
	settle();
	EXPECT_EQ(ret.load(), -1);
	clear_and_wake_up_bit(3, &word);
	EXPECT_TRUE(waiter.finish());
	EXPECT_EQ(ret.load(), 0);
	EXPECT_EQ(word, 1UL << 3); // the waiter owns it now
	EXPECT_FALSE(waitqueue_active(wq));
}

TEST(WaitBit, FailedActionLeavesTheQueueWithItsError)
{
	unsigned long word = 1UL << 5;
	pending_signal sig;
	EXPECT_EQ(wait_on_bit_lock(&word, 5, TASK_INTERRUPTIBLE), -EINTR);
	EXPECT_EQ(wait_on_bit(&word, 5, TASK_INTERRUPTIBLE), -EINTR);
	EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 5)));
	EXPECT_EQ(word, 1UL << 5);
	// A clear bit needs no wait at all, signal or not.
	word = 0;
	EXPECT_EQ(wait_on_bit(&word, 5, TASK_INTERRUPTIBLE), 0);
}

TEST(WaitBit, HashedQueuesAreSharedAndKeyed)
{
	unsigned long word = 0;
	// The bits of one word spread over the table: a hash that dropped the bit number (or
	// most of the table) would put them on a few queues, each waking all its sleepers.
	std::set<struct wait_queue_head *> queues;
	for (int bit = 0; bit < 64; bit++)
		queues.insert(bit_waitqueue(&word, bit));
	EXPECT_GE(queues.size(), 48u);

	// A wake-up for another bit of the same word passes this waiter by.
	struct wait_bit_queue_entry e;
	e.key = __WAIT_BIT_KEY_INITIALIZER(&word, 3);
	init_wait_entry(&e.wq_entry, 0);
	e.wq_entry.func = wake_bit_function;
	struct wait_bit_key other = __WAIT_BIT_KEY_INITIALIZER(&word, 4);
	EXPECT_EQ(wake_bit_function(&e.wq_entry, TASK_NORMAL, 0, &other), 0);
	// The right bit, still set: not yet.
	word = 1UL << 3;
	struct wait_bit_key mine = __WAIT_BIT_KEY_INITIALIZER(&word, 3);
	EXPECT_EQ(wake_bit_function(&e.wq_entry, TASK_NORMAL, 0, &mine), 0);
}

// A sleeper on bit 3 hears a wake of bit 3 only: with bit 3 already clear, a wake of bit 4
// of the same word leaves it asleep (it would return at once if woken), a wake of bit 3 ends
// its wait.
TEST(WaitBit, SleeperOnABitIsWokenByThatBitAlone)
{
	unsigned long word = 1UL << 3;
	sim_task waiter;
	std::atomic<int> ret{-1};
	waiter.start(1, [&] { ret = wait_on_bit(&word, 3, TASK_UNINTERRUPTIBLE); });
	// Queued is not enough: the waiter tests the bit after queueing, and would find it clear.
	ASSERT_TRUE(wait_until([&] { return waiter.asleep(); }));
	clear_bit(3, &word);
	smp_mb__after_atomic();
	wake_up_bit(&word, 4);
	settle();
	EXPECT_FALSE(waiter.done()) << "woken by another bit's wake";
	wake_up_bit(&word, 3);
	EXPECT_TRUE(waiter.finish());
	EXPECT_EQ(ret.load(), 0);
}

TEST(WaitVar, WaiterSeesTheNewValue)
{
	std::atomic<int> var{0};
	sim_task waiter;
	waiter.start(2, [&] { wait_var_event(&var, var.load() == 2); });
	ASSERT_TRUE(wait_until([&] { return waitqueue_active(__var_waitqueue(&var)); }));
	var = 1;
	wake_up_var(&var);
	settle();
	EXPECT_FALSE(waiter.done());
	var = 2;
	wake_up_var(&var);
	EXPECT_TRUE(waiter.finish());
}

int stays_queued(struct wait_queue_entry *, unsigned int, int, void *key)
{
	EXPECT_EQ((unsigned long)key, 0x4010UL);
	return 1;
}

TEST(WakeUpPollfree, WarnsWhenAWaiterStaysQueued)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct wait_queue_entry e;
	init_waitqueue_func_entry(&e, stays_queued);
	add_wait_queue(&wq, &e);
	testing::internal::CaptureStderr();
	wake_up_pollfree(&wq);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
	remove_wait_queue(&wq, &e);
}

} // namespace
