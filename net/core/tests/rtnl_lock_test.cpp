// The RTNL: packets whose free was deferred while it was held, the conditional takes, and
// the assertion that code requiring it makes.
#include <string>
#include <vector>

#include "skb_fixture.h"

#include <gtest/gtest.h>

#include <ombri/refcount.h>
#include <ombri/rtnetlink.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct freed {
	int id;
	bool rtnl_held;
};
std::vector<freed> frees;

void note_free(struct sk_buff *skb)
{
	// The id travels in the first byte of the packet's control area, so it has to fit a char. The
	// lock is sampled inside the destructor, at the moment of the free.
	frees.push_back({(int)(unsigned long)skb->cb[0], rtnl_is_locked() != 0});
}

class RtnlLock : public skb_test::skb_fixture {
protected:
	void SetUp() override
	{
		skb_fixture::SetUp();
		frees.clear();
	}
	struct sk_buff *packet(int id)
	{
		struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
		EXPECT_NE(skb, nullptr);
		skb->cb[0] = (char)id;
		skb->destructor = note_free;
		return skb;
	}
};

TEST_F(RtnlLock, DeferredPacketsAreFreedAfterTheReleaseInListOrder)
{
	rtnl_lock();
	struct sk_buff *a = packet(1), *b = packet(2), *c = packet(3);
	a->next = b;
	// The call takes the head and tail of a chain already linked through next, so a and b are
	// joined first; c alone is passed as both ends.
	rtnl_kfree_skbs(a, b);
	// A later chain goes in front of the earlier one.
	rtnl_kfree_skbs(c, c);
	// Half a chain is not taken.
	struct sk_buff *d = packet(4);
	rtnl_kfree_skbs(d, nullptr);
	rtnl_kfree_skbs(nullptr, d);
	EXPECT_TRUE(frees.empty());
	rtnl_unlock();
	ASSERT_EQ(frees.size(), 3u);
	// The first call leaves 1, 2 on the list and the second puts 3 in front.
	const int order[] = {3, 1, 2};
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(frees[i].id, order[i]);
		EXPECT_FALSE(frees[i].rtnl_held);
	}
	EXPECT_FALSE(rtnl_is_locked());
	// Refused twice, d still belongs to the test. Its free adds a fourth record, which the next
	// clear removes.
	kfree_skb(d);

	// The plain release frees them too, and the list starts empty again.
	frees.clear();
	rtnl_lock();
	struct sk_buff *e = packet(5);
	rtnl_kfree_skbs(e, e);
	__rtnl_unlock();
	ASSERT_EQ(frees.size(), 1u);
	EXPECT_EQ(frees[0].id, 5);
	EXPECT_FALSE(frees[0].rtnl_held);
	frees.clear();
	rtnl_lock();
	rtnl_unlock();
	EXPECT_TRUE(frees.empty());
}

TEST_F(RtnlLock, ConditionalTakes)
{
	EXPECT_FALSE(rtnl_is_locked());
	ASSERT_EQ(rtnl_trylock(), 1);
	EXPECT_TRUE(rtnl_is_locked());
	EXPECT_EQ(rtnl_trylock(), 0);
	rtnl_unlock();
	ASSERT_EQ(rtnl_lock_killable(), 0);
	EXPECT_TRUE(rtnl_is_locked());
	rtnl_unlock();

	refcount_t r;
	refcount_set(&r, 2);
	// From 2 to 1 the lock is left alone; from 1 to 0 the call returns true with the lock held,
	// and the caller has to release it.
	EXPECT_FALSE(refcount_dec_and_rtnl_lock(&r));
	EXPECT_FALSE(rtnl_is_locked());
	EXPECT_TRUE(refcount_dec_and_rtnl_lock(&r));
	EXPECT_TRUE(rtnl_is_locked());
	EXPECT_EQ(refcount_read(&r), 0u);
	rtnl_unlock();
}

int assertion_lines(const std::string &log)
{
	int n = 0;
	for (size_t at = 0; (at = log.find("RTNL: assertion failed at ", at)) != std::string::npos; at++)
		n++;
	return n;
}

void needs_rtnl_here() { ASSERT_RTNL(); }
void needs_rtnl_there() { ASSERT_RTNL(); }

TEST_F(RtnlLock, AssertionWarnsOncePerCallSite)
{
	CaptureStderr();
	rtnl_lock();
	needs_rtnl_here();
	rtnl_unlock();
	EXPECT_EQ(assertion_lines(GetCapturedStderr()), 0);

	CaptureStderr();
	needs_rtnl_here();
	needs_rtnl_here();
	std::string log = GetCapturedStderr();
	EXPECT_EQ(assertion_lines(log), 1);
	// The number in parentheses is where ASSERT_RTNL stands in needs_rtnl_here, so an edit that
	// moves that function up or down has to change it too.
	EXPECT_NE(log.find("rtnl_lock_test.cpp (113)\n"), std::string::npos) << log;

	CaptureStderr();
	needs_rtnl_there();
	EXPECT_EQ(assertion_lines(GetCapturedStderr()), 1);
}

} // namespace
