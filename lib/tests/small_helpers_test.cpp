/*
 * Exercises three small helpers: the lock-free list, the error cursor that reports an error once
 * to each sampler, and the rate limiter. The list tests cover order and emptiness on one thread,
 * then many adders against one remover. The error test is a single sequence in which each step
 * depends on the value left by the one before. The rate-limit tests move jiffies_64 by hand to
 * open new intervals, so they do not wait for real time.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <ombri/llist.h>
#include <ombri/errseq.h>
#include <ombri/ratelimit.h>
#include <asm/host.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct work {
	int id;
	struct llist_node node;
};

TEST(Llist, AddReportsEmptinessAndDelAllReverses)
{
	LLIST_HEAD(head);
	work w[4] = { { 0, {} }, { 1, {} }, { 2, {} }, { 3, {} } };
	EXPECT_TRUE(llist_add(&w[0].node, &head));
	EXPECT_FALSE(llist_add(&w[1].node, &head));
	// A pre-linked batch goes on in one step.
	w[2].node.next = &w[3].node;
	// The list is now 2, 3, 1, 0, newest first. Taking the first removes 2, and reversing the rest
	// gives 0, 1, 3, the order of adding.
	EXPECT_FALSE(llist_add_batch(&w[2].node, &w[3].node, &head));

	EXPECT_EQ(llist_entry(llist_del_first(&head), work, node)->id, 2);
	std::vector<int> order;
	struct llist_node *pos;
	llist_for_each(pos, llist_reverse_order(llist_del_all(&head)))
		order.push_back(llist_entry(pos, work, node)->id);
	EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(llist_del_first(&head), nullptr);
}

TEST(Llist, ConcurrentAddersLoseNothing)
{
	// Static storage lets the lambda use the list and the items without capturing them.
	static LLIST_HEAD(head);
	constexpr int cpus = 6, per = 5000;
	static std::vector<work> items(cpus * per);
	std::vector<std::thread> threads;
	for (int c = 0; c < cpus; c++)
		threads.emplace_back([c] {
			for (int i = 0; i < per; i++)
				llist_add(&items[c * per + i].node, &head);
		});
	int taken = 0;
	// Removes entries while the adders are still running. This thread is the only one that
	// removes, which llist_del_first needs when no lock is held. Finding the list empty just means
	// trying again: 30000 entries are coming and the loop wants 15000.
	while (taken < cpus * per / 2)
		if (llist_del_first(&head))
			taken++;
	// The adders must be finished before the final llist_del_all, or entries added after it would
	// be missing from the count.
	for (auto &t : threads)
		t.join();
	struct llist_node *pos;
	llist_for_each(pos, llist_del_all(&head))
		taken++;
	EXPECT_EQ(taken, cpus * per);
}

TEST(Errseq, EachSamplerSeesAnErrorOnce)
{
	errseq_t e = 0;
	CaptureStderr();
	EXPECT_EQ(errseq_set(&e, 0), 0u);
	// -4096 is outside the errno range, which ends at 4095, so it is reported and the stored value
	// stays unchanged.
	EXPECT_EQ(errseq_set(&e, -4096), 0u);
	EXPECT_NE(GetCapturedStderr().find("err = -4096"), std::string::npos);
	EXPECT_EQ(e, 0u);

	errseq_t since = errseq_sample(&e);
	EXPECT_EQ(since, 0u);
	errseq_set(&e, -EIO);
	errseq_t after_one = e;
	errseq_set(&e, -ENOSPC);
	// The low 12 bits hold the error code, so masking them off compares the rest: the seen flag
	// and the counter.
	EXPECT_EQ(e & ~0xfffu, after_one & ~0xfffu) << "no reader in between: counter unchanged";
	// Sampling 0 while the error is unseen means that a new sampler will still get it at its first
	// check.
	EXPECT_EQ(errseq_sample(&e), 0u) << "nobody has seen it yet";
	EXPECT_EQ(errseq_check(&e, since), -ENOSPC);

	errseq_t mine = since, other = since;
	// Returns the error, marks it as seen and moves this cursor up to it, so the same cursor gets
	// 0 the next time. The other cursor has not moved and still gets the error.
	EXPECT_EQ(errseq_check_and_advance(&e, &mine), -ENOSPC);
	EXPECT_EQ(errseq_check_and_advance(&e, &mine), 0);
	EXPECT_EQ(errseq_check_and_advance(&e, &other), -ENOSPC) << "a second opener sees it too";
	errseq_t seen = e;
	EXPECT_EQ(errseq_sample(&e), seen);

	EXPECT_EQ(errseq_set(&e, -EIO), seen);
	// Bit 12 is the seen flag and the counter starts at bit 13, so one step adds 0x2000. Without
	// that step, an error with the same code as a seen one could not be told from it.
	EXPECT_EQ(e & ~0x1fffu, (seen & ~0x1fffu) + 0x2000) << "an error after a seen one moves the counter";
	EXPECT_EQ(errseq_check(&e, mine), -EIO);
	EXPECT_EQ(errseq_set(&e, -EIO), e) << "nothing to change";
}

// jiffies_64 is a global, so each test starts from a fixed time and the initial value is put back
// for whatever runs next.
struct RatelimitTest : testing::Test {
	void SetUp() override { jiffies_64 = 1000; }
	void TearDown() override { jiffies_64 = INITIAL_JIFFIES; }
};

TEST_F(RatelimitTest, BurstThenSuppressedCountReportedNextInterval)
{
	DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	int allowed = 0;
	// Of 12 calls in one interval, the burst lets 10 through and the other 2 are counted as
	// missed.
	for (int i = 0; i < 12; i++)
		allowed += ___ratelimit(&rs, "chatty");
	EXPECT_EQ(allowed, 10);
	EXPECT_EQ(rs.missed, 2);

	// One tick past the interval, the next call opens a new one: it reports the 2 missed calls,
	// clears that count and is itself the first of the new burst.
	jiffies_64 += 5 * HZ + 1;
	CaptureStderr();
	EXPECT_EQ(___ratelimit(&rs, "chatty"), 1);
	EXPECT_NE(GetCapturedStderr().find("chatty: 2 callbacks suppressed\n"), std::string::npos);
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(rs.printed, 1);
}

TEST_F(RatelimitTest, BurstZeroReleaseFlagDisabledAndBusy)
{
	DEFINE_RATELIMIT_STATE(none, HZ, 0);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(___ratelimit(&none, "f"), 0);
	EXPECT_EQ(none.missed, 5);

	DEFINE_RATELIMIT_STATE(quiet, HZ, 1);
	ratelimit_set_flags(&quiet, RATELIMIT_MSG_ON_RELEASE);
	// In each interval the burst of 1 lets the first call through and the second is missed, so two
	// intervals add up to 2.
	___ratelimit(&quiet, "q");
	___ratelimit(&quiet, "q");
	jiffies_64 += 2 * HZ;
	CaptureStderr();
	___ratelimit(&quiet, "q");
	___ratelimit(&quiet, "q");
	EXPECT_EQ(GetCapturedStderr(), "");
	EXPECT_EQ(quiet.missed, 2) << "the owner reports, so the count keeps growing";

	// An interval of 0 turns limiting off, and this takes precedence over the burst of 0.
	DEFINE_RATELIMIT_STATE(off, 0, 0);
	EXPECT_EQ(___ratelimit(&off, "f"), 1);

	DEFINE_RATELIMIT_STATE(busy, HZ, 10);
	// While the lock is held here, the call from the other thread must refuse at once and leave
	// the state untouched. If it waited for the lock, the join below would not return.
	raw_spin_lock(&busy.lock);
	std::thread t([&] {
		host_play_cpu(1);
		EXPECT_EQ(___ratelimit(&busy, "f"), 0);
	});
	t.join();
	raw_spin_unlock(&busy.lock);
	EXPECT_EQ(busy.printed, 0);
	EXPECT_EQ(busy.missed, 0);
	EXPECT_EQ(busy.begin, 0u);
}

} // namespace
