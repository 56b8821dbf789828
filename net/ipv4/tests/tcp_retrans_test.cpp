// The tail-loss probe's time-out: two smoothed RTTs plus a minimum RTO for a lone segment
// or two ticks, never past the RTO, and when no probe is armed.
#include <gtest/gtest.h>

#include "tcp_fixture.h"

using namespace tcp_test;

namespace {

TEST(TcpRetrans, LossProbeWaitsTwoRtts)
{
	tcp_test::run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		struct inet_connection_sock *icsk = s.icsk();
		init_net.ipv4.sysctl_tcp_early_retrans = 3;
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tp->srtt_us = 800000; // 100 ms
		icsk->icsk_rto = 75;
		tp->tcp_mstamp = 700000000ULL;
		tp->tcp_clock_cache = tp->tcp_mstamp * 1000;
		struct sk_buff *head = segment(TCPHDR_ACK, {}, 1000);
		TCP_SKB_CB(head)->seq = 1;
		head->skb_mstamp_ns = tp->tcp_clock_cache;
		rtx_queue_add(s.sk(), head);

		const struct {
			const char *what;
			u32 packets_out;
			u32 srtt_us;
			u32 rto;
			bool advancing;
			u64 sent_us_ago;
			unsigned long timeout;
		} cases[] = {
			// 200 ms and two ticks: not half an RTT, which would fire before the ACK.
			{"four out", 4, 800000, 75, true, 0, 52},
			{"one out, capped by the RTO", 1, 800000, 75, true, 0, 75},
			{"one out", 1, 800000, 200, true, 0, 100},
			{"no RTT sample", 4, 0, 400, true, 0, 250},
			{"head sent 100 ms ago", 4, 800000, 75, false, 100000, 50},
			{"head sent at once", 4, 800000, 75, false, 0, 52},
		};
		for (auto &c : cases) {
			tp->packets_out = c.packets_out;
			tp->srtt_us = c.srtt_us;
			icsk->icsk_rto = c.rto;
			head->skb_mstamp_ns = (tp->tcp_mstamp - c.sent_us_ago) * 1000;
			icsk->icsk_pending = 0;
			EXPECT_TRUE(tcp_schedule_loss_probe(s.sk(), c.advancing)) << c.what;
			EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_LOSS_PROBE) << c.what;
			EXPECT_EQ(icsk->icsk_timeout, jiffies + c.timeout) << c.what;
		}

		// No probe without SACK, outside Open and CWR, with nothing out, or with early
		// retransmission off.
		tp->packets_out = 4;
		tp->rx_opt.sack_ok = 0;
		EXPECT_FALSE(tcp_schedule_loss_probe(s.sk(), true));
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		icsk->icsk_ca_state = TCP_CA_Recovery;
		EXPECT_FALSE(tcp_schedule_loss_probe(s.sk(), true));
		icsk->icsk_ca_state = TCP_CA_CWR;
		EXPECT_TRUE(tcp_schedule_loss_probe(s.sk(), true));
		icsk->icsk_ca_state = TCP_CA_Open;
		init_net.ipv4.sysctl_tcp_early_retrans = 2;
		EXPECT_FALSE(tcp_schedule_loss_probe(s.sk(), true));
		init_net.ipv4.sysctl_tcp_early_retrans = 4;
		tp->packets_out = 0;
		EXPECT_FALSE(tcp_schedule_loss_probe(s.sk(), true));
		init_net.ipv4.sysctl_tcp_early_retrans = 0;
	});
}

} // namespace
