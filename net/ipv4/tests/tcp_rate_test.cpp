// Delivery-rate samples and RACK: a flight's send and acknowledgment phases and the longer
// one as the interval, samples refused (no prior, reneging, shorter than the minimum RTT),
// application-limited samples kept only when faster, the application-limited mark; the
// reordering window with and without reordering seen and its growth by D-SACK rounds, a
// buffer's remaining time, and the reference that ambiguous retransmissions do not move.
#include <gtest/gtest.h>

#include "tcp_fixture.h"

namespace {

using namespace tcp_test;
using tcp_test::run;

struct sk_buff *sent(struct sock *sk, u32 seq, u64 at_us)
{
	struct sk_buff *skb = segment(TCPHDR_ACK, {}, 100);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + 100;
	skb->skb_mstamp_ns = at_us * 1000;
	tcp_rate_skb_sent(sk, skb);
	tcp_sk(sk)->packets_out++;
	return skb;
}

TEST(TcpRate, SamplesTakeTheLongerPhase)
{
	run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		// Ten buffers sent over 20 ms from an empty flight.
		std::vector<struct sk_buff *> flight;
		for (u32 i = 0; i < 10; i++)
			flight.push_back(sent(sk, 1 + 100 * i, 1000000 + 2000 * i));
		EXPECT_EQ(tp->first_tx_mstamp, 1000000u);
		EXPECT_EQ(TCP_SKB_CB(flight[9])->tx.first_tx_mstamp, 1000000u);
		EXPECT_EQ(TCP_SKB_CB(flight[9])->tx.delivered, 0u);

		// All acknowledged 100 ms after the first send: the ACK phase is longer.
		tp->tcp_mstamp = 1100000;
		tp->delivered = 10;
		struct rate_sample rs = {};
		for (auto *skb : flight)
			tcp_rate_skb_delivered(sk, skb, &rs);
		tcp_rate_gen(sk, 10, 0, false, &rs);
		EXPECT_EQ(rs.delivered, 10);
		// The newest buffer of those delivered gives the sample: sent 18 ms into its flight.
		EXPECT_EQ(rs.snd_interval_us, 18000u);
		EXPECT_EQ(rs.rcv_interval_us, 100000u);
		EXPECT_EQ(rs.interval_us, 100000);
		EXPECT_EQ(tp->rate_delivered, 10u);
		EXPECT_EQ(tp->rate_interval_us, 100000u);
		EXPECT_EQ(tp->delivered_mstamp, 1100000u);
		EXPECT_EQ(tp->first_tx_mstamp, 1018000u);

		// The next buffers go out while the flight is still counted out: their send phase
		// runs from the newest delivered buffer's send time.
		tp->packets_out = 4;
		struct sk_buff *a = sent(sk, 1001, 1100000);
		struct sk_buff *b = sent(sk, 1101, 1250000);
		EXPECT_EQ(TCP_SKB_CB(b)->tx.first_tx_mstamp, 1018000u);
		EXPECT_EQ(TCP_SKB_CB(b)->tx.delivered, 10u);
		tp->tcp_mstamp = 1260000;
		tp->delivered = 12;
		rs = {};
		tcp_rate_skb_delivered(sk, a, &rs);
		tcp_rate_skb_delivered(sk, b, &rs);
		tcp_rate_gen(sk, 2, 0, false, &rs);
		EXPECT_EQ(rs.delivered, 2);
		// Both carry one record (10 delivered); the first delivered gives the sample.
		EXPECT_EQ(rs.prior_delivered, 10u);
		EXPECT_EQ(rs.snd_interval_us, 82000u);
		EXPECT_EQ(rs.rcv_interval_us, 160000u);
		EXPECT_EQ(rs.interval_us, 160000);

		// Refused: no prior, reneging, shorter than the minimum RTT.
		struct rate_sample none = {};
		tcp_rate_gen(sk, 1, 0, false, &none);
		EXPECT_EQ(none.delivered, -1);
		EXPECT_EQ(none.interval_us, -1);
		struct rate_sample reneg = rs;
		tcp_rate_gen(sk, 1, 0, true, &reneg);
		EXPECT_EQ(reneg.interval_us, -1);
		minmax_reset(&tp->rtt_min, tcp_jiffies32, 300000);
		struct rate_sample fast = {};
		tcp_rate_skb_delivered(sk, b, &fast);
		tcp_rate_gen(sk, 1, 0, false, &fast);
		EXPECT_EQ(fast.snd_interval_us, 232000u);
		EXPECT_EQ(fast.interval_us, -1); // 232 ms against a minimum of 300
		// A SACKed buffer gives its record once.
		TCP_SKB_CB(b)->sacked = TCPCB_SACKED_ACKED;
		struct rate_sample once = {};
		tcp_rate_skb_delivered(sk, b, &once);
		EXPECT_EQ(once.prior_delivered, 10u);
		EXPECT_EQ(TCP_SKB_CB(b)->tx.delivered_mstamp, 0u);
		struct rate_sample again = {};
		tcp_rate_skb_delivered(sk, b, &again);
		EXPECT_EQ(again.prior_mstamp, 0u);
		for (auto *skb : flight)
			kfree_skb(skb);
		kfree_skb(a);
		kfree_skb(b);
	});
}

TEST(TcpRate, ApplicationLimitedSamples)
{
	run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->rate_delivered = 10;
		tp->rate_interval_us = 100000;
		const struct {
			u32 delivered;
			bool kept;
		} cases[] = {{5, false}, {10, true}, {20, true}};
		for (auto &c : cases) {
			tp->rate_delivered = 10;
			tp->rate_interval_us = 100000;
			tp->tcp_mstamp = 2100000;
			tp->delivered = 100 + c.delivered;
			struct rate_sample rs = {};
			rs.prior_delivered = 100;
			rs.prior_mstamp = 2000000;
			rs.interval_us = 0;
			rs.is_app_limited = true;
			tcp_rate_gen(sk, c.delivered, 0, false, &rs);
			EXPECT_EQ(tp->rate_delivered, c.kept ? c.delivered : 10u) << c.delivered;
			EXPECT_EQ(tp->rate_app_limited, c.kept ? 1 : 0) << c.delivered;
		}

		// The mark: set when the application leaves the window unused, cleared once the
		// flight it covered is delivered.
		tp->mss_cache = 1000;
		tp->snd_cwnd = 10;
		tp->packets_out = 3;
		tp->delivered = 50;
		tp->write_seq = tp->snd_nxt + 999;
		tp->app_limited = 0;
		tcp_rate_check_app_limited(sk);
		EXPECT_EQ(tp->app_limited, 53u);
		tp->app_limited = 0;
		tp->write_seq = tp->snd_nxt + 1000;
		tcp_rate_check_app_limited(sk);
		EXPECT_EQ(tp->app_limited, 0u);
		tp->write_seq = tp->snd_nxt;
		tp->packets_out = 10;
		tcp_rate_check_app_limited(sk);
		EXPECT_EQ(tp->app_limited, 0u);
		tp->packets_out = 0;
		tp->delivered = 0;
		tcp_rate_check_app_limited(sk);
		EXPECT_EQ(tp->app_limited, 1u);
		tp->delivered = 2;
		struct rate_sample rs = {};
		tcp_rate_gen(sk, 0, 0, false, &rs);
		EXPECT_EQ(tp->app_limited, 0u);
	});
}

TEST(TcpRack, ReorderingWindow)
{
	run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		init_net.ipv4.sysctl_tcp_recovery = TCP_RACK_LOSS_DETECTION;
		tp->reordering = 3;
		tp->srtt_us = 800000; // 100 ms
		minmax_reset(&tp->rtt_min, tcp_jiffies32, 40000);
		tp->rack.reo_wnd_steps = 1;
		// No reordering seen: with three SACKed the duplicate threshold rules.
		tp->sacked_out = 3;
		EXPECT_EQ(tcp_rack_reo_wnd(sk), 0u);
		tp->sacked_out = 2;
		EXPECT_EQ(tcp_rack_reo_wnd(sk), 10000u);
		s.icsk()->icsk_ca_state = TCP_CA_Recovery;
		EXPECT_EQ(tcp_rack_reo_wnd(sk), 0u);
		s.icsk()->icsk_ca_state = TCP_CA_Open;
		tp->sacked_out = 3;
		init_net.ipv4.sysctl_tcp_recovery = TCP_RACK_LOSS_DETECTION | TCP_RACK_NO_DUPTHRESH;
		EXPECT_EQ(tcp_rack_reo_wnd(sk), 10000u);
		init_net.ipv4.sysctl_tcp_recovery = TCP_RACK_LOSS_DETECTION;

		// Each round with a D-SACK adds a quarter of the minimum RTT, up to the SRTT.
		tp->reord_seen = 1;
		struct rate_sample rs = {};
		u32 expect[] = {20000, 30000, 40000, 50000, 60000, 70000, 80000, 90000, 100000, 100000};
		for (u32 round = 0; round < 10; round++) {
			tp->delivered += 10;
			rs.prior_delivered = tp->delivered - 5;
			tp->rack.dsack_seen = 1;
			tcp_rack_update_reo_wnd(sk, &rs);
			EXPECT_EQ(tcp_rack_reo_wnd(sk), expect[round]) << round;
			EXPECT_EQ(tp->rack.reo_wnd_persist, 16);
		}
		// A second D-SACK within one round trip is forgotten.
		u8 steps = tp->rack.reo_wnd_steps;
		rs.prior_delivered = tp->rack.last_delivered - 1;
		tp->rack.dsack_seen = 1;
		tcp_rack_update_reo_wnd(sk, &rs);
		EXPECT_EQ(tp->rack.reo_wnd_steps, steps);
		EXPECT_EQ(tp->rack.dsack_seen, 0);
		// Without D-SACKs the window falls back to one step once its persistence ran out.
		rs.prior_delivered = tp->delivered;
		tp->rack.reo_wnd_persist = 1;
		tcp_rack_update_reo_wnd(sk, &rs);
		EXPECT_EQ(tp->rack.reo_wnd_steps, steps);
		tp->rack.reo_wnd_persist = 0;
		tcp_rack_update_reo_wnd(sk, &rs);
		EXPECT_EQ(tp->rack.reo_wnd_steps, 1);
		// A static window never adapts.
		init_net.ipv4.sysctl_tcp_recovery = TCP_RACK_LOSS_DETECTION | TCP_RACK_STATIC_REO_WND;
		tp->rack.dsack_seen = 1;
		tcp_rack_update_reo_wnd(sk, &rs);
		EXPECT_EQ(tp->rack.reo_wnd_steps, 1);
		init_net.ipv4.sysctl_tcp_recovery = 0;
	});
}

TEST(TcpRack, ReferenceAndTimeouts)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		minmax_reset(&tp->rtt_min, tcp_jiffies32, 40000);
		tp->tcp_mstamp = 5000000;
		tcp_rack_advance(tp, 0, 2000, 4950000);
		EXPECT_EQ(tp->rack.advanced, 1);
		EXPECT_EQ(tp->rack.rtt_us, 50000u);
		EXPECT_EQ(tp->rack.mstamp, 4950000u);
		EXPECT_EQ(tp->rack.end_seq, 2000u);
		// An older send does not move the reference, but its RTT is taken.
		tcp_rack_advance(tp, 0, 1000, 4900000);
		EXPECT_EQ(tp->rack.rtt_us, 100000u);
		EXPECT_EQ(tp->rack.mstamp, 4950000u);
		// Same time, later end: it does.
		tcp_rack_advance(tp, 0, 3000, 4950000);
		EXPECT_EQ(tp->rack.end_seq, 3000u);
		// A retransmission answered faster than the minimum RTT is ambiguous.
		tp->rack.advanced = 0;
		tcp_rack_advance(tp, TCPCB_SACKED_RETRANS, 9000, 4990000);
		EXPECT_EQ(tp->rack.advanced, 0);
		EXPECT_EQ(tp->rack.end_seq, 3000u);
		tcp_rack_advance(tp, TCPCB_SACKED_RETRANS, 9000, 4960000);
		EXPECT_EQ(tp->rack.advanced, 1);
		EXPECT_EQ(tp->rack.end_seq, 9000u);

		// Time left of a buffer: the reference RTT and window minus its age.
		tp->rack.rtt_us = 50000;
		struct sk_buff *skb = segment(TCPHDR_ACK, {}, 10);
		skb->skb_mstamp_ns = 4940000ULL * 1000;
		EXPECT_EQ(tcp_rack_skb_timeout(tp, skb, 10000), 0);
		EXPECT_EQ(tcp_rack_skb_timeout(tp, skb, 10001), 1);
		skb->skb_mstamp_ns = 4900000ULL * 1000;
		EXPECT_EQ(tcp_rack_skb_timeout(tp, skb, 10000), -40000);
		kfree_skb(skb);
	});
}

} // namespace

namespace {

TEST(TcpRack, LossesFromSendTimes)
{
	tcp_test::run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		INIT_LIST_HEAD(&tp->tsorted_sent_queue);
		tp->reord_seen = 1;
		tp->srtt_us = 8 * 20000;
		minmax_reset(&tp->rtt_min, tcp_jiffies32, 20000);
		tp->rack.reo_wnd_steps = 1; // a window of 5 ms
		s.icsk()->icsk_rto = 50;
		std::vector<struct sk_buff *> sent_bufs;
		for (u32 i = 0; i < 4; i++) {
			struct sk_buff *skb = segment(TCPHDR_ACK, {}, 100);
			TCP_SKB_CB(skb)->seq = 1 + 100 * i;
			TCP_SKB_CB(skb)->end_seq = 101 + 100 * i;
			TCP_SKB_CB(skb)->tcp_gso_segs = 1;
			skb->skb_mstamp_ns = (100000ULL + 10000 * i) * 1000;
			rtx_queue_add(sk, skb);
			list_add_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
			sent_bufs.push_back(skb);
		}
		tp->packets_out = 4;
		// The last one was SACKed 20 ms after its send; at 140 ms the first two are past
		// 20 + 5 ms, the third has 5 ms left.
		tp->tcp_mstamp = 150000;
		tcp_rack_advance(tp, 0, 401, 130000);
		EXPECT_EQ(tp->rack.rtt_us, 20000u);
		tp->tcp_mstamp = 140000;
		EXPECT_TRUE(tcp_rack_mark_lost(sk));
		EXPECT_EQ(tp->lost_out, 2u);
		EXPECT_TRUE(TCP_SKB_CB(sent_bufs[0])->sacked & TCPCB_LOST);
		EXPECT_TRUE(TCP_SKB_CB(sent_bufs[1])->sacked & TCPCB_LOST);
		EXPECT_FALSE(TCP_SKB_CB(sent_bufs[2])->sacked & TCPCB_LOST);
		EXPECT_EQ(s.icsk()->icsk_pending, ICSK_TIME_REO_TIMEOUT);
		EXPECT_EQ(s.icsk()->icsk_timeout, jiffies + 4); // 5 ms as 2 ticks, and 2 more
		EXPECT_TRUE(list_empty(&sent_bufs[0]->tcp_tsorted_anchor));
		// Nothing new delivered: no second look.
		EXPECT_FALSE(tcp_rack_mark_lost(sk));
		// Once the third is past its time, it goes too and no timer is needed.
		tp->rack.advanced = 1;
		tp->tcp_mstamp = 146000;
		EXPECT_FALSE(tcp_rack_mark_lost(sk));
		EXPECT_EQ(tp->lost_out, 3u);
	});
}

} // namespace
