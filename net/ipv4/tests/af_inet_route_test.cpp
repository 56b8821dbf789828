// A connecting inet socket's route rebuilt after its source address left: under ip_dynaddr
// it takes the address a fresh route gives and moves in the tables with it.
#include <gtest/gtest.h>

#include "route_fixture.h"
#include "inet_stream_fixture.h"

namespace {

using route_test::client;

TEST(AfInetRoute, ADynamicAddressMovesAConnectingSocket)
{
	route_test::run([](calls_test::user_memory &um) {
		inet_stream::up();
		client c(um);
		struct net_device *t = ipv4_test::make_dev("t9", ipv4_test::t_setup);
		ASSERT_EQ(ipv4_test::add_addr(c, t, "10.0.0.1", 24), 0);
		const __be32 peer = ipv4_test::ip("10.0.0.5");

		inet_stream::sock_handle l;
		inet_stream::ssk(l.sk())->hold = true;
		ASSERT_EQ(inet_stream::bind(l.sk(), peer, 80), 0);
		ASSERT_EQ(inet_stream::listen(l.sk(), 8), 0);
		struct socket *sock;
		ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, inet_stream::PROTO, &sock), 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = peer;
		a.sin_port = cpu_to_be16(80);
		ASSERT_EQ(sock->ops->connect(sock, (struct sockaddr *)&a, sizeof(a), O_NONBLOCK), -EINPROGRESS);
		struct sock *sk = sock->sk;
		ASSERT_EQ(sk->sk_state, TCP_SYN_SENT);
		EXPECT_EQ(inet_sk(sk)->inet_saddr, ipv4_test::ip("10.0.0.1"));

		ASSERT_EQ(ipv4_test::del_addr(c, t, "10.0.0.1", 24), 0);
		ASSERT_EQ(ipv4_test::add_addr(c, t, "10.0.0.2", 24), 0);
		// Without ip_dynaddr the rebuild fails and the socket keeps its address.
		lock_sock(sk);
		init_net.ipv4.sysctl_ip_dynaddr = 0;
		EXPECT_LT(inet_sk_rebuild_header(sk), 0);
		EXPECT_GT(sk->sk_err_soft, 0);
		EXPECT_EQ(inet_sk(sk)->inet_saddr, ipv4_test::ip("10.0.0.1"));
		init_net.ipv4.sysctl_ip_dynaddr = 2;
		std::string log = sock_test::log_of([&] { EXPECT_EQ(inet_sk_rebuild_header(sk), 0); });
		init_net.ipv4.sysctl_ip_dynaddr = 0;
		release_sock(sk);
		EXPECT_EQ(log, "IPv4: inet_sk_reselect_saddr(): shifting inet->saddr from 10.0.0.1 to 10.0.0.2\n");
		EXPECT_EQ(inet_sk(sk)->inet_saddr, ipv4_test::ip("10.0.0.2"));
		EXPECT_EQ(inet_sk(sk)->inet_rcv_saddr, ipv4_test::ip("10.0.0.2"));
		// Found in the established table by its new four-tuple.
		struct sock *found = __inet_lookup_established(&init_net, &inet_stream::hashinfo, peer, cpu_to_be16(80),
							       ipv4_test::ip("10.0.0.2"), inet_sk(sk)->inet_num, 0, 0);
		EXPECT_EQ(found, sk);
		if (found)
			sock_gen_put(found);
		// A route that stays valid is not rebuilt.
		EXPECT_EQ(inet_sk_rebuild_header(sk), 0);
		sock_release(sock);
		ipv4_test::drop_dev(t);
	});
}

// A "fragmentation needed" report about a connected socket's own packet: the socket's
// cached route is replaced by one that knows the new MTU; a socket that ignores path MTU
// learns nothing, and while a user owns the socket only the exception is learnt.
TEST(AfInetRoute, PathMtuReportsReachTheSocketsRoute)
{
	route_test::run([](calls_test::user_memory &um) {
		inet_stream::up();
		client c(um);
		struct net_device *t = ipv4_test::make_dev("t8", ipv4_test::t_setup);
		ASSERT_EQ(ipv4_test::add_addr(c, t, "10.0.0.1", 24), 0);
		const __be32 peer = ipv4_test::ip("10.0.0.5");
		inet_stream::sock_handle l;
		inet_stream::ssk(l.sk())->hold = true;
		ASSERT_EQ(inet_stream::bind(l.sk(), peer, 80), 0);
		ASSERT_EQ(inet_stream::listen(l.sk(), 8), 0);
		struct socket *sock;
		ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, inet_stream::PROTO, &sock), 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = peer;
		a.sin_port = cpu_to_be16(80);
		ASSERT_EQ(sock->ops->connect(sock, (struct sockaddr *)&a, sizeof(a), O_NONBLOCK), -EINPROGRESS);
		struct sock *sk = sock->sk;
		auto cached_mtu = [&] {
			struct dst_entry *dst = __sk_dst_get(sk);
			return dst ? dst->ops->mtu(dst) : 0u;
		};
		auto path_mtu = [] {
			struct rtable *rt = route_test::route_out("10.0.0.5");
			EXPECT_FALSE(IS_ERR(rt));
			u32 mtu = IS_ERR(rt) ? 0 : rt->dst.ops->mtu(&rt->dst);
			if (!IS_ERR(rt))
				ip_rt_put(rt);
			return mtu;
		};
		auto report = [&](u32 mtu) {
			struct sk_buff *skb = route_test::ip_packet(t, "10.0.0.1", "10.0.0.5", (u8)sk->sk_protocol);
			ipv4_sk_update_pmtu(skb, sk, mtu);
			kfree_skb(skb);
		};
		// The route a transport caches at connect.
		struct rtable *rt = route_test::route_out("10.0.0.5", "10.0.0.1");
		ASSERT_FALSE(IS_ERR(rt));
		sk_dst_set(sk, &rt->dst);
		ASSERT_EQ(cached_mtu(), 1500u);
		struct dst_entry *before = __sk_dst_get(sk);
		report(1400);
		EXPECT_EQ(path_mtu(), 1400u);
		EXPECT_NE(__sk_dst_get(sk), before);
		EXPECT_EQ(cached_mtu(), 1400u);
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_OMIT;
		report(1300);
		EXPECT_EQ(path_mtu(), 1400u);
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
		lock_sock(sk);
		before = __sk_dst_get(sk);
		report(1200);
		EXPECT_EQ(path_mtu(), 1200u);
		EXPECT_EQ(__sk_dst_get(sk), before);
		release_sock(sk);
		sock_release(sock);
		ipv4_test::drop_dev(t);
	});
}

} // namespace
