// Scalable bitmaps: word layout, deferred clearing, shallow allocation, the resize bound,
// the wake batch, and batched wake-ups of waiters.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <thread>

#include "../../mm/tests/page_alloc_fixture.h"
#include <ombri/sbitmap.h>

using namespace page_alloc_test;

namespace {

// Adds nothing to slab_boot; the empty subclass only gives these tests a suite name of their own.
class Sbitmap : public slab_boot {};

TEST_F(Sbitmap, WordLayout)
{
	// A shift of -1 lets the init pick the word size. The last word holds the remainder: 100 bits
	// at shift 4 make six words of 16 (96 bits) and a seventh of 4, and 1000 bits at shift 6 make
	// fifteen words of 64 (960) and one of 40.
	struct Case {
		unsigned depth;
		unsigned shift, map_nr, last_depth;
	} cases[] = {
		{ 64, 4, 4, 16 }, { 3, 6, 1, 3 }, { 4, 0, 4, 1 }, { 7, 0, 7, 1 }, { 8, 1, 4, 2 },
		{ 256, 6, 4, 64 }, { 100, 4, 7, 4 }, { 1000, 6, 16, 40 },
	};
	for (const auto &c : cases) {
		struct sbitmap sb;
		ASSERT_EQ(0, sbitmap_init_node(&sb, c.depth, -1, GFP_KERNEL, -1)) << c.depth;
		EXPECT_EQ(c.shift, sb.shift) << c.depth;
		EXPECT_EQ(c.map_nr, sb.map_nr) << c.depth;
		EXPECT_EQ(c.last_depth, sb.map[sb.map_nr - 1].depth) << c.depth;
		sbitmap_free(&sb);
	}
	struct sbitmap sb;
	// Depth 0 is a valid empty map: the init succeeds without a word array, and a get reports -1
	// instead of touching the null pointer.
	ASSERT_EQ(0, sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, -1));
	EXPECT_EQ(nullptr, sb.map);
	EXPECT_EQ(-1, sbitmap_get(&sb, 0, false));
	// Shift 7 would put 128 bits in a word, more than an unsigned long holds; shift 6, 64 bits, is
	// the largest accepted.
	EXPECT_EQ(-EINVAL, sbitmap_init_node(&sb, 128, 7, GFP_KERNEL, -1));
	ASSERT_EQ(0, sbitmap_init_node(&sb, 128, 6, GFP_KERNEL, -1));
	sbitmap_free(&sb);
}

TEST_F(Sbitmap, FreedBitWaitsForTheDeferredClear)
{
	struct sbitmap sb;
	ASSERT_EQ(0, sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, -1));
	EXPECT_EQ(0, sbitmap_get(&sb, 0, false));
	// The bit is only noted in the word's cleared mask. It stays set in the word itself, so the
	// next get passes over it.
	sbitmap_deferred_clear_bit(&sb, 0);
	EXPECT_FALSE(sbitmap_any_bit_set(&sb)) << "counts as free";
	EXPECT_EQ(1, sbitmap_get(&sb, 0, false)) << "but is not handed out yet";
	for (int i = 2; i < 16; i++)
		EXPECT_EQ(i, sbitmap_get(&sb, 0, false));
	// All 16 bits of word 0 have been handed out, and bit 0, waiting in the cleared mask, is not
	// counted as busy.
	EXPECT_EQ(15u, sbitmap_weight_busy(&sb));
	// Word 0 now looks full: its cleared bit comes back before moving on to word 1.
	EXPECT_EQ(0, sbitmap_get(&sb, 0, false));
	EXPECT_EQ(0u, sb.map[0].cleared);
	EXPECT_EQ(16, sbitmap_get(&sb, 0, false)) << "then the next word";
	// Hint 5 falls in word 0 (5 >> 4), which is full, so the search goes on to word 1. Bit 16 is
	// already taken there, which leaves 17.
	EXPECT_EQ(16, sbitmap_get(&sb, 5, false) - 1) << "a hint names its word, not a bit";

	// Shallow: at most 4 bits of each word.
	struct sbitmap sh;
	ASSERT_EQ(0, sbitmap_init_node(&sh, 64, -1, GFP_KERNEL, -1));
	std::set<int> got;
	for (int i = 0; i < 16; i++)
		got.insert(sbitmap_get_shallow(&sh, 0, 4));
	EXPECT_EQ((std::set<int>{ 0, 1, 2, 3, 16, 17, 18, 19, 32, 33, 34, 35, 48, 49, 50, 51 }), got);
	// Each of the four words has reached its limit of 4, so a shallow get fails although 48 bits
	// are still clear.
	EXPECT_EQ(-1, sbitmap_get_shallow(&sh, 0, 4));
	EXPECT_TRUE(sbitmap_any_bit_clear(&sh));
	sbitmap_free(&sh);
	sbitmap_free(&sb);
}

TEST_F(Sbitmap, ResizeStaysWithinTheWords)
{
	struct sbitmap sb;
	ASSERT_EQ(0, sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, -1));
	sbitmap_get(&sb, 0, false);
	// Leaves a pending clear in word 0, so that the resize has something to apply.
	sbitmap_deferred_clear_bit(&sb, 0);
	// 20 bits need a full word of 16 and a second word of 4. The words past those drop out of
	// map_nr, but a later resize can bring them back.
	sbitmap_resize(&sb, 20);
	EXPECT_EQ(0u, sb.map[0].cleared) << "clears are applied first";
	EXPECT_EQ(20u, sb.depth);
	EXPECT_EQ(2u, sb.map_nr);
	EXPECT_EQ(4u, sb.map[1].depth);
	sbitmap_resize(&sb, 64);
	EXPECT_EQ(4u, sb.map_nr) << "the full capacity is allowed";
	testing::internal::CaptureStderr();
	// A 65th bit would need a fifth word. The resize warns and keeps to the four words allocated
	// at init.
	sbitmap_resize(&sb, 65);
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("WARNING"));
	EXPECT_EQ(64u, sb.depth) << "clamped to the words that exist";
	EXPECT_EQ(4u, sb.map_nr);
	EXPECT_EQ(16u, sb.map[3].depth);
	sbitmap_free(&sb);
}

TEST_F(Sbitmap, WakeBatch)
{
	struct sbitmap_queue q;
	ASSERT_EQ(0, sbitmap_queue_init_node(&q, 16, 4, false, GFP_KERNEL, -1));
	EXPECT_EQ(2u, q.wake_batch) << "16 / 8";
	// With shallow gets limited to 4 bits of the single word, a batch of 2 is too large: 4 / 8
	// rounds down to 0 and is raised to 1. Each wait queue's running count has to follow the new
	// batch.
	sbitmap_queue_min_shallow_depth(&q, 4);
	EXPECT_EQ(1u, q.wake_batch) << "clamp(4 / 8, 1, 8)";
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		EXPECT_EQ(1, atomic_read(&q.ws[i].wait_cnt));
	sbitmap_queue_free(&q);
	ASSERT_EQ(0, sbitmap_queue_init_node(&q, 1024, -1, false, GFP_KERNEL, -1));
	// 1024 / 8 would be 128; the batch is capped at 8.
	EXPECT_EQ(8u, q.wake_batch);
	// The division rounds down: 63 / 8 gives 7, and 64 is the smallest depth that reaches the cap
	// of 8.
	sbitmap_queue_resize(&q, 63);
	EXPECT_EQ(7u, q.wake_batch);
	sbitmap_queue_resize(&q, 64);
	EXPECT_EQ(8u, q.wake_batch);
	sbitmap_queue_free(&q);
}

int woken;
// Stands in for the usual wake function, so a wake-up can be counted without a sleeping thread.
// The 1 it returns reports the waiter as woken.
int count_wake(struct wait_queue_entry *, unsigned, int, void *)
{
	woken++;
	return 1;
}

TEST_F(Sbitmap, QueueAllocatesAndWakesInBatches)
{
	struct sbitmap_queue q;
	ASSERT_EQ(0, sbitmap_queue_init_node(&q, 16, 4, false, GFP_KERNEL, -1));
	std::set<int> got;
	// A set drops duplicates, so a size of 16 proves that each get returned a different bit.
	for (int i = 0; i < 16; i++)
		got.insert(__sbitmap_queue_get(&q));
	EXPECT_EQ(16u, got.size());
	EXPECT_EQ(-1, __sbitmap_queue_get(&q));
	EXPECT_EQ(0u, *this_cpu_ptr(q.alloc_hint)) << "a full map resets the hint";

	struct sbq_wait w = {};
	init_waitqueue_func_entry(&w.wait, count_wake);
	sbitmap_add_wait_queue(&q, &q.ws[0], &w);
	EXPECT_EQ(1, atomic_read(&q.ws_active));
	woken = 0;
	sbitmap_queue_clear(&q, 5, 0);
	EXPECT_EQ(0, woken) << "the first of a batch of 2";
	EXPECT_EQ(5u, *per_cpu_ptr(q.alloc_hint, 0)) << "the freed bit becomes the hint";
	// The second clear takes the count of queue 0 from 1 to 0. That wakes the waiter, refills the
	// count to the batch of 2 and moves the wake index on to queue 1.
	sbitmap_queue_clear(&q, 6, 0);
	EXPECT_EQ(1, woken);
	EXPECT_EQ(1, atomic_read(&q.wake_index));
	EXPECT_EQ(2, atomic_read(&q.ws[0].wait_cnt));
	EXPECT_EQ(5, __sbitmap_queue_get(&q)) << "the hinted bit, once its word is cleared";
	sbitmap_del_wait_queue(&w);
	EXPECT_EQ(0, atomic_read(&q.ws_active));
	sbitmap_queue_free(&q);
}

std::atomic<int> woken_on[2];
// private_ carries the queue's index itself, cast to a pointer; it is not an address and must not
// be dereferenced. The counters are atomic because both threads may run this at the same time.
int count_wake_on(struct wait_queue_entry *wait, unsigned, int, void *)
{
	woken_on[(uintptr_t)wait->private_]++;
	return 1;
}

// Two CPUs free a bit each while every waited-on queue is one short of its batch (1): both
// may reach the first queue's final decrement at once. The one whose reset wins wakes it;
// the other's decrement is not lost but goes round again, to the next queue or (when it
// still reads the old wake index) to the first one's fresh batch. Either way two wake-ups
// happen, the first queue gets one, and every count is back at the batch.
TEST_F(Sbitmap, RacingFinalDecrementsWakeEachQueueOnce)
{
	struct sbitmap_queue q;
	// 8 bits / 8 give a batch of 1, so a single wake-up call is already the final decrement.
	ASSERT_EQ(0, sbitmap_queue_init_node(&q, 8, 3, false, GFP_KERNEL, -1));
	ASSERT_EQ(1u, q.wake_batch);
	struct sbq_wait w[2] = {};
	// One waiter on each of the first two queues. count_wake_on does not unlink its entry, so the
	// same registration serves all the rounds.
	for (uintptr_t k = 0; k < 2; k++) {
		init_waitqueue_func_entry(&w[k].wait, count_wake_on);
		w[k].wait.private_ = (void *)k;
		sbitmap_add_wait_queue(&q, &q.ws[k], &w[k]);
	}
	constexpr int kRounds = 20000;
	std::atomic<int> round{0}, through{0};
	auto cpu = [&](unsigned int id) {
		host_play_cpu(id);
		for (int r = 1; r <= kRounds; r++) {
			// The acquire load pairs with the release store of round below: a thread that sees the
			// new number also sees the counts and the wake index reset for it. Spinning releases
			// both threads close together, which makes the race likely.
			while (round.load(std::memory_order_acquire) != r)
				;
			sbitmap_queue_wake_up(&q);
			through++;
		}
	};
	std::thread a(cpu, 1), b(cpu, 2);
	int bad = 0;
	for (int r = 1; r <= kRounds; r++) {
		// Both threads are done with the previous round here, so the state can be reset without
		// racing them. It must be complete before round is stored.
		woken_on[0] = woken_on[1] = 0;
		atomic_set(&q.wake_index, 0);
		for (int k = 0; k < SBQ_WAIT_QUEUES; k++)
			atomic_set(&q.ws[k].wait_cnt, 1);
		round.store(r, std::memory_order_release);
		// through is not reset between rounds, so after round r it has to reach 2 * r.
		while (through.load() != 2 * r)
			;
		// Both wake-ups may land on queue 0, or one on each queue; both on queue 1 would mean that
		// queue 0 was skipped.
		if (woken_on[0] + woken_on[1] != 2 || !woken_on[0] || atomic_read(&q.ws[0].wait_cnt) != 1 ||
		    atomic_read(&q.ws[1].wait_cnt) != 1) {
			bad++;
		}
	}
	a.join();
	b.join();
	EXPECT_EQ(0, bad) << "rounds where a decrement was lost or a count left off its batch";
	sbitmap_del_wait_queue(&w[0]);
	sbitmap_del_wait_queue(&w[1]);
	sbitmap_queue_free(&q);
}

} // namespace
