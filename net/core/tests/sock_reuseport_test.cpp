// SO_REUSEPORT groups on the host: growth past 128 members keeping order and id, the
// refusal of a socket already shared, the 32,768-member ceiling, freeing with the id given
// back, hash selection skipping connected members, and program attach and detach rules.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../../mm/tests/page_alloc_fixture.h"
#include <ombri/sock.h>
#include <ombri/sock_reuseport.h>

namespace {

// Groups only read a member's group pointer, state, hash link and option flag, so plain
// zeroed records stand in for sockets.
struct socks {
	std::vector<std::unique_ptr<struct sock>> v;
	explicit socks(size_t n)
	{
		for (size_t i = 0; i < n; i++)
			v.emplace_back(new struct sock());
	}
	struct sock *operator[](size_t i) { return v[i].get(); }
};

struct sock_reuseport *group(struct sock *sk) { return (struct sock_reuseport *)sk->sk_reuseport_cb; }

class Reuseport : public page_alloc_test::slab_boot {};

TEST_F(Reuseport, GrowthKeepsOrderAndId)
{
	socks s(129);
	ASSERT_EQ(reuseport_alloc(s[0], false), 0);
	for (int i = 1; i < 128; i++)
		ASSERT_EQ(reuseport_add_sock(s[i], s[0], false), 0);
	struct sock_reuseport *before = group(s[0]);
	EXPECT_EQ(before->max_socks, 128);
	spin_lock_bh(&reuseport_lock);
	int id = reuseport_get_id(before);
	spin_unlock_bh(&reuseport_lock);
	EXPECT_GE(id, 1);
	ASSERT_EQ(reuseport_add_sock(s[128], s[0], false), 0);
	struct sock_reuseport *after = group(s[0]);
	EXPECT_NE(after, before);
	EXPECT_EQ(after->max_socks, 256);
	EXPECT_EQ(after->num_socks, 129);
	EXPECT_EQ((int)after->reuseport_id, id);
	for (int i = 0; i < 129; i++) {
		EXPECT_EQ(after->socks[i], s[i]) << i;
		EXPECT_EQ(group(s[i]), after) << i;
	}
	for (int i = 0; i < 129; i++)
		reuseport_detach_sock(s[i]);
	rcu_barrier();
}

TEST_F(Reuseport, SharedSocketIsBusyAndTheCeilingHolds)
{
	socks s(4);
	ASSERT_EQ(reuseport_add_sock(s[1], s[0], false), 0); // makes s[0]'s group on the way
	ASSERT_EQ(reuseport_add_sock(s[3], s[2], false), 0);
	EXPECT_EQ(reuseport_add_sock(s[1], s[2], false), -EBUSY);
	EXPECT_EQ(group(s[1]), group(s[0]));
	// A socket alone in its own group moves, and that group goes.
	socks t(1);
	ASSERT_EQ(reuseport_alloc(t[0], true), 0);
	ASSERT_EQ(reuseport_add_sock(t[0], s[2], false), 0);
	EXPECT_EQ(group(s[2])->num_socks, 3);
	for (int i = 0; i < 4; i++)
		reuseport_detach_sock(s[i]);
	reuseport_detach_sock(t[0]);
	rcu_barrier();

	socks many(32769);
	ASSERT_EQ(reuseport_alloc(many[0], false), 0);
	for (int i = 1; i < 32768; i++)
		ASSERT_EQ(reuseport_add_sock(many[i], many[0], false), 0) << i;
	EXPECT_EQ(group(many[0])->max_socks, 32768);
	EXPECT_EQ(reuseport_add_sock(many[32768], many[0], false), -ENOMEM);
	EXPECT_EQ(group(many[32768]), nullptr);
	for (int i = 0; i < 32768; i++)
		reuseport_detach_sock(many[i]);
	rcu_barrier();
}

TEST_F(Reuseport, LastMemberFreesTheGroupAndItsId)
{
	socks s(3);
	ASSERT_EQ(reuseport_add_sock(s[1], s[0], false), 0);
	spin_lock_bh(&reuseport_lock);
	EXPECT_EQ(reuseport_get_id(group(s[0])), 1);
	EXPECT_EQ(reuseport_get_id(group(s[0])), 1);
	spin_unlock_bh(&reuseport_lock);
	reuseport_detach_sock(s[0]);
	EXPECT_EQ(group(s[0]), nullptr);
	EXPECT_EQ(group(s[1])->socks[0], s[1]);
	reuseport_detach_sock(s[1]);
	rcu_barrier();
	// The id came back: the next group asking gets 1 again.
	ASSERT_EQ(reuseport_alloc(s[2], false), 0);
	spin_lock_bh(&reuseport_lock);
	EXPECT_EQ(reuseport_get_id(group(s[2])), 1);
	spin_unlock_bh(&reuseport_lock);
	reuseport_detach_sock(s[2]);
	rcu_barrier();
}

TEST_F(Reuseport, HashSelectionSkipsConnectedMembers)
{
	socks s(4);
	ASSERT_EQ(reuseport_alloc(s[0], false), 0);
	for (int i = 1; i < 4; i++)
		ASSERT_EQ(reuseport_add_sock(s[i], s[0], false), 0);
	for (int i = 0; i < 4; i++)
		s[i]->sk_state = TCP_CLOSE;
	// (hash * 4) >> 32: quarters of the hash space.
	EXPECT_EQ(reuseport_select_sock(s[0], 0x00000000u, nullptr, 0), s[0]);
	EXPECT_EQ(reuseport_select_sock(s[0], 0x40000000u, nullptr, 0), s[1]);
	EXPECT_EQ(reuseport_select_sock(s[0], 0xffffffffu, nullptr, 0), s[3]);
	s[3]->sk_state = TCP_ESTABLISHED;
	EXPECT_EQ(reuseport_select_sock(s[0], 0xffffffffu, nullptr, 0), s[0]); // wraps around
	for (int i = 0; i < 4; i++)
		s[i]->sk_state = TCP_ESTABLISHED;
	EXPECT_EQ(reuseport_select_sock(s[0], 0x40000000u, nullptr, 0), nullptr);
	EXPECT_FALSE(reuseport_has_conns(s[0], false));
	EXPECT_TRUE(reuseport_has_conns(s[0], true));
	EXPECT_TRUE(reuseport_has_conns(s[1], false));
	for (int i = 0; i < 4; i++)
		reuseport_detach_sock(s[i]);
	rcu_barrier();
	EXPECT_EQ(reuseport_select_sock(s[0], 0, nullptr, 0), nullptr);
}

TEST_F(Reuseport, ProgramDetachRules)
{
	socks s(1);
	EXPECT_EQ(reuseport_detach_prog(s[0]), -EINVAL);
	s[0]->sk_reuseport = 1;
	EXPECT_EQ(reuseport_detach_prog(s[0]), -ENOENT);
	EXPECT_EQ(reuseport_alloc(s[0], false), 0);
	EXPECT_EQ(reuseport_detach_prog(s[0]), -ENOENT);
	reuseport_detach_sock(s[0]);
	rcu_barrier();
}

} // namespace
