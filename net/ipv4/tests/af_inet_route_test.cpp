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

} // namespace
