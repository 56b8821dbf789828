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

namespace {

TEST(TcpTimer, ProbeIntervalsAndUserTimeouts)
{
	tcp_test::run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		struct inet_connection_sock *icsk = s.icsk();
		// Zero-window probes 50, 100, 200 ... ticks apart, up to 120 s.
		icsk->icsk_rto = 20; // below the minimum: the minimum counts
		const unsigned long expect[] = {50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000};
		for (u8 backoff = 0; backoff < 12; backoff++) {
			icsk->icsk_backoff = backoff;
			EXPECT_EQ(tcp_probe0_when(sk, TCP_RTO_MAX), expect[backoff]) << (int)backoff;
		}
		icsk->icsk_rto = 75;
		icsk->icsk_backoff = 1;
		EXPECT_EQ(tcp_probe0_when(sk, TCP_RTO_MAX), 150u);
		icsk->icsk_backoff = 40; // beyond 32 bits of shift room
		EXPECT_EQ(tcp_probe0_when(sk, TCP_RTO_MAX), 30000u);

		// A user time-out of 2 s: a probe started 1.5 s ago waits at most 0.5 s more, and
		// never less than 2 ticks.
		icsk->icsk_user_timeout = 2000;
		icsk->icsk_probes_tstamp = tcp_jiffies32;
		ticks(375);
		EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(sk, 3200), 125u);
		EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(sk, 100), 100u);
		ticks(200);
		EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(sk, 3200), 2u);
		icsk->icsk_probes_tstamp = 0;
		EXPECT_EQ(tcp_clamp_probe0_to_user_timeout(sk, 3200), 3200u);

		// Retransmissions: what is left of the user time-out since the first one.
		struct tcp_sock *tp = s.tp();
		tp->tcp_mstamp = 10000000; // 10 s
		tp->retrans_stamp = 9000;
		icsk->icsk_rto = 1000;
		EXPECT_EQ(tcp_clamp_rto_to_user_timeout(sk), 250u); // 1 s left
		tp->retrans_stamp = 8000;
		EXPECT_EQ(tcp_clamp_rto_to_user_timeout(sk), 1u);
		icsk->icsk_user_timeout = 0;
		EXPECT_EQ(tcp_clamp_rto_to_user_timeout(sk), 1000u);

		// Silence counts from the newer of the last data and the last ACK.
		icsk->icsk_ack.lrcvtime = tcp_jiffies32 - 100;
		tp->rcv_tstamp = tcp_jiffies32 - 40;
		EXPECT_EQ(keepalive_time_elapsed(tp), 40u);
		tp->rcv_tstamp = tcp_jiffies32 - 400;
		EXPECT_EQ(keepalive_time_elapsed(tp), 100u);
	});
}

} // namespace
