// The timers' time model: the span of a given number of back-offs from the minimum RTO and
// from the handshake's initial time-out, the moment it runs out, an orphan's retries, and
// the keepalive settings a socket falls back on.
#include <gtest/gtest.h>

#include "tcp_fixture.h"

namespace {

using namespace tcp_test;
using tcp_test::run;

TEST(TcpTimer, BackoffSpans)
{
	run([] {
		tcp_handle s;
		const struct {
			unsigned int boundary, base, ms;
		} cases[] = {
			{0, 50, 200},        {1, 50, 600},       {3, 50, 3000},     {9, 50, 204600},
			{10, 50, 324600},    {15, 50, 924600},   {6, 250, 127000},  {5, 250, 63000},
			{7, 250, 247000},    {0, 250, 1000},
		};
		for (auto &c : cases)
			EXPECT_EQ(tcp_model_timeout(s.sk(), c.boundary, c.base), c.ms) << c.boundary << " " << c.base;
	});
}

TEST(TcpTimer, RetransmissionsRunOut)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		struct inet_connection_sock *icsk = s.icsk();
		tp->retrans_stamp = 1000;
		tp->tcp_mstamp = (1000ULL + 924599) * 1000;
		s.sk()->sk_state = TCP_ESTABLISHED;
		// Nothing retransmitted: never.
		EXPECT_FALSE(tcp_retrans_time_model(s.sk(), 15, 0));
		icsk->icsk_retransmits = 16;
		EXPECT_FALSE(tcp_retrans_time_model(s.sk(), 15, 0));
		tp->tcp_mstamp += 1000;
		EXPECT_TRUE(tcp_retrans_time_model(s.sk(), 15, 0));
		// A handshake backs off from one second: six retries take 127 s.
		s.sk()->sk_state = TCP_SYN_SENT;
		tp->tcp_mstamp = (1000ULL + 126999) * 1000;
		EXPECT_FALSE(tcp_retrans_time_model(s.sk(), 6, 0));
		tp->tcp_mstamp += 1000;
		EXPECT_TRUE(tcp_retrans_time_model(s.sk(), 6, 0));
		// A user time-out (ms) replaces the model.
		EXPECT_TRUE(tcp_retrans_time_model(s.sk(), 6, 127000));
		EXPECT_FALSE(tcp_retrans_time_model(s.sk(), 6, 127001));
		// Timestamps wrap.
		tp->retrans_stamp = 0xfffffff0;
		tp->tcp_mstamp = (0x100000000ULL + 200 - 16) * 1000;
		s.sk()->sk_state = TCP_ESTABLISHED;
		EXPECT_TRUE(tcp_retrans_time_model(s.sk(), 0, 0));
		tp->tcp_mstamp -= 1000;
		EXPECT_FALSE(tcp_retrans_time_model(s.sk(), 0, 0));
	});
}

TEST(TcpTimer, OrphanRetriesAndKeepaliveSettings)
{
	run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		init_net.ipv4.sysctl_tcp_orphan_retries = 0;
		EXPECT_EQ(tcp_orphan_retry_limit(sk, true), 8);
		EXPECT_EQ(tcp_orphan_retry_limit(sk, false), 0);
		init_net.ipv4.sysctl_tcp_orphan_retries = 3;
		EXPECT_EQ(tcp_orphan_retry_limit(sk, false), 3);
		sk->sk_err_soft = ETIMEDOUT;
		EXPECT_EQ(tcp_orphan_retry_limit(sk, false), 0);
		EXPECT_EQ(tcp_orphan_retry_limit(sk, true), 3);
		sk->sk_err_soft = 0;
		init_net.ipv4.sysctl_tcp_orphan_retries = 0;

		init_net.ipv4.sysctl_tcp_keepalive_time = 1800000;
		init_net.ipv4.sysctl_tcp_keepalive_intvl = 18750;
		init_net.ipv4.sysctl_tcp_keepalive_probes = 9;
		struct tcp_sock *tp = s.tp();
		EXPECT_EQ(keepalive_time_when(tp), 1800000);
		EXPECT_EQ(keepalive_intvl_when(tp), 18750);
		EXPECT_EQ(keepalive_probes(tp), 9);
		tp->keepalive_time = 250;
		tp->keepalive_intvl = 25;
		tp->keepalive_probes = 2;
		EXPECT_EQ(keepalive_time_when(tp), 250);
		EXPECT_EQ(keepalive_intvl_when(tp), 25);
		EXPECT_EQ(keepalive_probes(tp), 2);
	});
}

} // namespace
