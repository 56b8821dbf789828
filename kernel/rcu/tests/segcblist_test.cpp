// RCU's segmented callback lists and grace-period numbers: numbering callbacks with the
// grace period they wait for, retiring them when it ends, the barrier marker, moving a
// dead CPU's callbacks, and the wrap-around arithmetic all of it rests on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../rcu.h"
#include "../rcu_segcblist.h"

namespace {

// Drives the list operations by hand with grace-period numbers the tests choose, so no real grace
// period has to run. Each callback carries a letter, and the fixture prints a list as letters
// split by bars, so that one string checks both order and segment. The usual path is to enqueue,
// accelerate to number the newest callbacks, then advance to retire those whose number has been
// reached. The last test works on bare sequence counters, where the low two bits hold the phase
// and the rest hold the count.
struct cb {
	struct rcu_head head;
	char name;
};

class Segcblist : public ::testing::Test {
protected:
	struct rcu_segcblist l;
	cb cbs[26];
	void SetUp() override
	{
		rcu_segcblist_init(&l);
		for (int i = 0; i < 26; i++)
			cbs[i].name = (char)('a' + i);
	}
	// Takes 'a' to 'z' only, since the letter is the array index. A node has a single next
	// pointer, so a letter can be queued in just one place at a time, even when a test uses a
	// second list.
	struct rcu_head *h(char c) { return &cbs[c - 'a'].head; }
	void enqueue(const char *names, bool lazy = false)
	{
		for (; *names; names++)
			rcu_segcblist_enqueue(&l, h(*names), lazy);
	}
	// The segments as "done|wait|next_ready|next", from the list itself.
	static std::string segs(struct rcu_segcblist *rsclp)
	{
		std::string out;
		// A tail is the address of the last next pointer in its segment, or equals the tail before
		// it when the segment is empty. Walking by link address rather than by node lets an empty
		// segment match its tail before any step is taken.
		struct rcu_head **pp = &rsclp->head;
		for (int seg = 0; seg < RCU_CBLIST_NSEGS; seg++) {
			if (seg)
				out += '|';
			while (pp != rsclp->tails[seg]) {
				EXPECT_NE(nullptr, *pp) << "a tail past the end of the list";
				// Stops before a null link is followed; the '!' keeps the result from matching any
				// expected string.
				if (!*pp)
					return out + "!";
				out += container_of(*pp, cb, head)->name;
				pp = &(*pp)->next;
			}
		}
		EXPECT_EQ(nullptr, *pp) << "callbacks beyond the last tail";
		return out;
	}
	std::string segs() { return segs(&l); }
};

TEST_F(Segcblist, AccelerateNumbersAndAdvanceRetires)
{
	EXPECT_FALSE(rcu_segcblist_accelerate(&l, 8)) << "nothing to number";
	enqueue("abc");
	EXPECT_EQ("|||abc", segs());
	EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
	EXPECT_TRUE(rcu_segcblist_pend_cbs(&l));
	EXPECT_EQ(3, rcu_segcblist_n_cbs(&l));

	ASSERT_TRUE(rcu_segcblist_accelerate(&l, 8));
	EXPECT_EQ("|abc||", segs());
	unsigned long next = 0;
	ASSERT_TRUE(rcu_segcblist_nextgp(&l, &next));
	EXPECT_EQ(8u, next);

	// Later callbacks wait for a later grace period in the next segment ...
	enqueue("d");
	ASSERT_TRUE(rcu_segcblist_accelerate(&l, 12));
	EXPECT_EQ("|abc|d|", segs());
	// ... one with the same number joins it ...
	enqueue("e");
	ASSERT_TRUE(rcu_segcblist_accelerate(&l, 12));
	EXPECT_EQ("|abc|de|", segs());
	EXPECT_EQ(12u, l.gp_seq[RCU_NEXT_READY_TAIL]);
	// ... and an earlier snapshot folds them all into the waiting segment.
	enqueue("f");
	// Number 8 is enough for f, the newest callback, so it is enough for the older d and e as
	// well, and they need not wait until 12.
	ASSERT_TRUE(rcu_segcblist_accelerate(&l, 8));
	EXPECT_EQ("|abcdef||", segs());
	EXPECT_EQ(8u, l.gp_seq[RCU_WAIT_TAIL]);

	enqueue("g");
	ASSERT_TRUE(rcu_segcblist_accelerate(&l, 12));
	EXPECT_EQ("|abcdef|g|", segs());
	rcu_segcblist_advance(&l, 4);
	EXPECT_EQ("|abcdef|g|", segs()) << "grace period 8 has not ended";
	rcu_segcblist_advance(&l, 8);
	EXPECT_EQ("abcdef|g||", segs()) << "the later segment moves down";
	EXPECT_EQ(12u, l.gp_seq[RCU_WAIT_TAIL]);
	EXPECT_TRUE(rcu_segcblist_ready_cbs(&l));
	rcu_segcblist_advance(&l, 16);
	EXPECT_EQ("abcdefg|||", segs());
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
	EXPECT_FALSE(rcu_segcblist_nextgp(&l, &next));
}

TEST_F(Segcblist, NumbersCompareInWrapAroundOrder)
{
	unsigned long near_end = 0UL - 8; // a count just before the counter wraps
	enqueue("ab");
	rcu_segcblist_accelerate(&l, near_end);
	enqueue("c");
	rcu_segcblist_accelerate(&l, near_end + 8); // wraps to 0
	EXPECT_EQ("|ab|c|", segs());
	// Here ab waits for minus 8 and c for 0. Minus 4 is past the first but still four short of the
	// second; a plain unsigned compare would rank it above 0 and retire c too early.
	rcu_segcblist_advance(&l, near_end + 4);
	EXPECT_EQ("ab|c||", segs());
	rcu_segcblist_advance(&l, 4);
	EXPECT_EQ("abc|||", segs());
}

TEST_F(Segcblist, ExtractInvokeAndPutBack)
{
	enqueue("abc");
	rcu_segcblist_accelerate(&l, 4);
	enqueue("d", true);
	rcu_segcblist_advance(&l, 4);
	ASSERT_EQ("abc|||d", segs());

	struct rcu_cblist done;
	rcu_cblist_init(&done);
	rcu_segcblist_extract_done_cbs(&l, &done);
	EXPECT_EQ("|||d", segs());
	std::string got;
	for (struct rcu_head *p = done.head; p; p = p->next)
		got += container_of(p, cb, head)->name;
	EXPECT_EQ("abc", got);
	EXPECT_EQ(&cbs[2].head.next, done.tail);

	// An invocation that ran one callback gives the count back as -1 and returns the
	// rest to the front.
	EXPECT_EQ(h('a'), rcu_cblist_dequeue(&done));
	// Extraction left the list's own count at 4, so adding -1 leaves 3: b, c and d.
	done.len = -1;
	rcu_segcblist_insert_count(&l, &done);
	rcu_segcblist_insert_done_cbs(&l, &done);
	EXPECT_EQ("bc|||d", segs());
	EXPECT_EQ(3, rcu_segcblist_n_cbs(&l));
	EXPECT_EQ(nullptr, done.head);
	EXPECT_EQ(0, done.len);

	struct rcu_cblist pend;
	rcu_cblist_init(&pend);
	rcu_segcblist_extract_pend_cbs(&l, &pend);
	EXPECT_EQ("bc|||", segs());
	EXPECT_EQ(h('d'), pend.head);
	enqueue("e");
	// Pending callbacks go back at the tail, so d ends up behind e although it was queued first.
	rcu_segcblist_insert_pend_cbs(&l, &pend);
	EXPECT_EQ("bc|||ed", segs());
}

TEST_F(Segcblist, EntrainQueuesBehindEverything)
{
	EXPECT_FALSE(rcu_segcblist_entrain(&l, h('x'), false)) << "an empty list needs no marker";
	EXPECT_EQ(0, rcu_segcblist_n_cbs(&l));

	struct Case {
		const char *before;
		const char *after;
	} cases[] = {
		{ "a|||", "ax|||" },       { "a|b||", "a|bx||" },   { "a|b|c|", "a|b|cx|" },
		{ "a|b|c|d", "a|b|c|dx" }, { "|b|c|", "|b|cx|" },   { "|||d", "|||dx" },
	};
	for (const Case &c : cases) {
		rcu_segcblist_init(&l);
		// Build the segments: each letter enqueued, then numbered into its place.
		std::string spec = c.before;
		int seg = 0;
		std::vector<std::string> parts(4);
		for (char ch : spec)
			ch == '|' ? (void)seg++ : parts[seg].push_back(ch);
		// For "a|b|c|d", a is numbered 4 and retired at once, b gets 8, c gets 12 and d stays
		// unnumbered. An empty part leaves its segment empty. The letter x is kept for the marker
		// and must not appear in a spec.
		enqueue(parts[0].c_str());
		rcu_segcblist_accelerate(&l, 4);
		rcu_segcblist_advance(&l, 4);
		enqueue(parts[1].c_str());
		rcu_segcblist_accelerate(&l, 8);
		enqueue(parts[2].c_str());
		rcu_segcblist_accelerate(&l, 12);
		enqueue(parts[3].c_str());
		ASSERT_EQ(c.before, segs()) << c.before;
		long n = rcu_segcblist_n_cbs(&l);
		// The marker joins the last segment that holds a callback, not always the final one, so it
		// waits for the same grace period as the callbacks just ahead of it.
		EXPECT_TRUE(rcu_segcblist_entrain(&l, h('x'), false));
		EXPECT_EQ(c.after, segs()) << c.before;
		EXPECT_EQ(n + 1, rcu_segcblist_n_cbs(&l));
	}
}

TEST_F(Segcblist, MergeMovesADeadCpusCallbacks)
{
	struct rcu_segcblist dst;
	rcu_segcblist_init(&dst);
	rcu_segcblist_enqueue(&dst, h('c'), false);
	rcu_segcblist_accelerate(&dst, 4);
	rcu_segcblist_advance(&dst, 4);
	rcu_segcblist_enqueue(&dst, h('d'), false);
	ASSERT_EQ("c|||d", segs(&dst));

	enqueue("a");
	rcu_segcblist_accelerate(&l, 4);
	rcu_segcblist_advance(&l, 4);
	enqueue("b", true);
	rcu_segcblist_accelerate(&l, 8);
	ASSERT_EQ("a|b||", segs());

	// b loses its number 8 in the move and lands behind d, so it must be accelerated again before
	// an advance can retire it.
	rcu_segcblist_merge(&dst, &l);
	EXPECT_EQ("ca|||db", segs(&dst)) << "done stays done; the rest waits to be numbered";
	EXPECT_EQ(4, rcu_segcblist_n_cbs(&dst));
	EXPECT_EQ(1, rcu_segcblist_n_lazy_cbs(&dst));
	EXPECT_EQ("|||", segs());
	EXPECT_EQ(0, rcu_segcblist_n_cbs(&l));
	rcu_segcblist_disable(&l);
	EXPECT_FALSE(rcu_segcblist_is_enabled(&l));
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
}

TEST(RcuSeq, PhaseAndCountArithmetic)
{
	struct Case {
		unsigned long seq, snap;
	} snaps[] = { { 0, 4 }, { 1, 8 }, { 2, 8 }, { 4, 8 }, { 5, 12 }, { 0UL - 4, 0 }, { 0UL - 3, 4 } };
	// From 4, which is idle, the next grace period ends at 8. At 5 one is already running and may
	// have begun too early to cover the caller, so its end at 8 is skipped and the answer is 12.
	for (auto &c : snaps) {
		unsigned long s = c.seq;
		EXPECT_EQ(c.snap, rcu_seq_snap(&s)) << c.seq;
	}

	unsigned long seq = 0;
	unsigned long s = rcu_seq_snap(&seq);
	EXPECT_FALSE(rcu_seq_started(&seq, s)) << "idle is not started";
	EXPECT_FALSE(rcu_seq_done(&seq, s));
	rcu_seq_start(&seq);
	EXPECT_EQ(1u, seq);
	EXPECT_EQ(1, rcu_seq_state(seq));
	EXPECT_TRUE(rcu_seq_started(&seq, s));
	EXPECT_FALSE(rcu_seq_done(&seq, s));
	rcu_seq_set_state(&seq, 2);
	EXPECT_EQ(2u, seq);
	// Ending goes to the next multiple of four, here from 2 to 4, which clears the phase and
	// raises the count together.
	rcu_seq_end(&seq);
	EXPECT_EQ(4u, seq);
	EXPECT_EQ(1u, rcu_seq_ctr(seq));
	EXPECT_TRUE(rcu_seq_done(&seq, s));
	// A snapshot taken mid-grace-period needs the next one too.
	rcu_seq_start(&seq);
	s = rcu_seq_snap(&seq);
	EXPECT_EQ(12u, s);
	rcu_seq_end(&seq);
	// The counter is now 8, idle again, and the grace period that ends at 12 has yet to start.
	EXPECT_FALSE(rcu_seq_done(&seq, s));
	EXPECT_FALSE(rcu_seq_started(&seq, s));

	// Across the wrap.
	seq = 0UL - 4;
	s = rcu_seq_snap(&seq);
	EXPECT_EQ(0u, s);
	rcu_seq_start(&seq);
	rcu_seq_end(&seq);
	EXPECT_EQ(0u, seq);
	EXPECT_TRUE(rcu_seq_done(&seq, s));
	// As plain unsigned values these two would compare the other way round, since minus 4 is close
	// to the maximum.
	EXPECT_TRUE(ULONG_CMP_LT(0UL - 4, 0UL));
	EXPECT_TRUE(ULONG_CMP_GE(4UL, 0UL - 4));
}

} // namespace
