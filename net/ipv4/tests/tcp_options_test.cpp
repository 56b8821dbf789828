// Received options, the replay checks on timestamps, and the path delay: the option walk
// with its malformed and ignored cases, the window-scale log line, PAWS, the RTT estimator
// and the RTO it gives, Karn's rule with the timestamp fallback, the minimum-RTT filter,
// re-arming the retransmission timer, the receiver's MSS hint and RTT estimate.
#include <gtest/gtest.h>

#include "tcp_fixture.h"
#include "../../../fs/tests/vfs_fixture.h"

#include <string>

namespace {

using namespace tcp_test;
using tcp_test::run;

struct parsed {
	struct tcp_options_received rx;
	struct tcp_fastopen_cookie foc;
	u8 sack_offset;
};

parsed parse(u8 flags, const std::vector<u8> &opts, int estab, struct tcp_options_received start = {})
{
	parsed p = {};
	p.rx = start;
	p.foc.len = 99; // untouched
	struct sk_buff *skb = segment(flags, opts);
	tcp_parse_options(&init_net, skb, &p.rx, estab, &p.foc);
	p.sack_offset = TCP_SKB_CB(skb)->sacked;
	kfree_skb(skb);
	return p;
}

constexpr u8 SYN = TCPHDR_SYN, ACK = TCPHDR_ACK;

TEST(TcpOptions, ASynsFullSetParses)
{
	run([] {
		// MSS 1460, SACK permitted, timestamps 0x01020304/0, NOP, window scale 7: the order
		// our SYNs use.
		parsed p = parse(SYN, {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 7}, 0);
		EXPECT_EQ(p.rx.mss_clamp, 1460);
		EXPECT_EQ(p.rx.sack_ok, TCP_SACK_SEEN);
		EXPECT_EQ(p.rx.saw_tstamp, 1);
		EXPECT_EQ(p.rx.rcv_tsval, 0x01020304u);
		EXPECT_EQ(p.rx.rcv_tsecr, 0u);
		EXPECT_EQ(p.rx.wscale_ok, 1);
		EXPECT_EQ(p.rx.snd_wscale, 7);
		EXPECT_EQ(p.foc.len, 99);

		// The namespace's switches turn the SYN options off.
		init_net.ipv4.sysctl_tcp_window_scaling = 0;
		init_net.ipv4.sysctl_tcp_sack = 0;
		init_net.ipv4.sysctl_tcp_timestamps = 0;
		p = parse(SYN, {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 3, 3, 7}, 0);
		EXPECT_EQ(p.rx.mss_clamp, 1460);
		EXPECT_EQ(p.rx.sack_ok, 0);
		EXPECT_EQ(p.rx.saw_tstamp, 0);
		EXPECT_EQ(p.rx.wscale_ok, 0);
	});
}

TEST(TcpOptions, IgnoredAndMalformedOptions)
{
	run([] {
		struct tcp_options_received clamp = {};
		clamp.mss_clamp = 536;
		struct tcp_options_received sack_on = {};
		sack_on.sack_ok = TCP_SACK_SEEN;
		sack_on.tstamp_ok = 1;
		struct tcp_options_received user = {};
		user.user_mss = 1000;
		const struct {
			const char *what;
			u8 flags;
			std::vector<u8> opts;
			int estab;
			struct tcp_options_received start;
			u16 mss_clamp;
			int saw_tstamp;
			u8 sack_offset;
			int wscale_ok;
		} cases[] = {
			{"MSS 0", SYN, {2, 4, 0, 0}, 0, clamp, 536, 0, 0, 0},
			{"MSS outside a SYN", ACK, {2, 4, 5, 0xb4}, 0, clamp, 536, 0, 0, 0},
			{"MSS when established", SYN, {2, 4, 5, 0xb4}, 1, clamp, 536, 0, 0, 0},
			{"MSS of length 5", SYN, {2, 5, 5, 0xb4, 0}, 0, clamp, 536, 0, 0, 0},
			{"MSS above the user's", SYN, {2, 4, 5, 0xb4}, 0, user, 1000, 0, 0, 0},
			{"MSS below the user's", SYN, {2, 4, 3, 0xe8 - 0xe8 + 0x20}, 0, user, 800, 0, 0, 0},
			{"window scale outside a SYN", ACK, {3, 3, 7}, 0, {}, 0, 0, 0, 0},
			{"timestamps of length 12", ACK, {8, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, sack_on, 0, 0, 0, 0},
			{"timestamps established without tstamp_ok", ACK, {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 1, {}, 0, 0,
			 0, 0},
			{"timestamps established", ACK, {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 1, sack_on, 0, 1, 0, 0},
			{"SACK of 11 bytes", ACK, {5, 11, 0, 0, 0, 1, 0, 0, 0, 2, 0}, 1, sack_on, 0, 0, 0, 0},
			{"SACK of one block", ACK, {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 1, sack_on, 0, 0, 22, 0},
			{"SACK without sack_ok", ACK, {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 1, {}, 0, 0, 0, 0},
			// Walks that stop: an option running past the header, a length of 1, the end.
			{"MSS past the header", SYN, {1, 1, 1, 1, 2, 6, 5, 0xb4}, 0, clamp, 536, 0, 0, 0},
			{"length 1", SYN, {2, 1, 2, 4, 5, 0xb4}, 0, clamp, 536, 0, 0, 0},
			{"after the end", SYN, {0, 2, 4, 5, 0xb4}, 0, clamp, 536, 0, 0, 0},
			{"unknown kinds are skipped", SYN, {99, 3, 0, 2, 4, 5, 0xb4}, 0, clamp, 1460, 0, 0, 0},
		};
		for (auto &c : cases) {
			parsed p = parse(c.flags, c.opts, c.estab, c.start);
			EXPECT_EQ(p.rx.mss_clamp, c.mss_clamp) << c.what;
			EXPECT_EQ(p.rx.saw_tstamp, c.saw_tstamp) << c.what;
			EXPECT_EQ(p.sack_offset, c.sack_offset) << c.what;
			EXPECT_EQ(p.rx.wscale_ok, c.wscale_ok) << c.what;
		}
	});
}

TEST(TcpOptions, IllegalWindowScaleIsLoggedAndTakenAs14)
{
	run([] {
		parsed p;
		std::string log = vfs_test::captured([&] { p = parse(SYN, {1, 3, 3, 15}, 0); });
		EXPECT_NE(log.find("TCP: tcp_parse_options: Illegal window scaling value 15 > 14 received\n"),
			  std::string::npos)
			<< log;
		EXPECT_EQ(p.rx.snd_wscale, 14);
		log = vfs_test::captured([&] { p = parse(SYN, {1, 3, 3, 14}, 0); });
		EXPECT_EQ(log.find("Illegal"), std::string::npos) << log;
		EXPECT_EQ(p.rx.snd_wscale, 14);
	});
}

TEST(TcpOptions, FastOpenCookies)
{
	run([] {
		const struct {
			const char *what;
			u8 flags;
			std::vector<u8> opts;
			int len;
			bool exp;
		} cases[] = {
			{"8-byte cookie", SYN, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 8, false},
			{"request", SYN, {34, 2}, 0, false},
			{"2-byte cookie", SYN, {34, 4, 1, 2}, -1, false},
			{"odd length", SYN, {34, 7, 1, 2, 3, 4, 5}, 99, false},
			{"18-byte cookie", SYN,
			 {34, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, -1, false},
			{"outside a SYN", ACK, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 99, false},
			{"experimental", SYN, {254, 8, 0xf9, 0x89, 9, 8, 7, 6}, 4, true},
			{"experimental, other magic", SYN, {254, 8, 0xf9, 0x88, 9, 8, 7, 6}, 99, false},
		};
		for (auto &c : cases) {
			parsed p = parse(c.flags, c.opts, 0);
			EXPECT_EQ(p.foc.len, c.len) << c.what;
			if (c.len != 99)
				EXPECT_EQ(p.foc.exp, c.exp) << c.what;
		}
		parsed p = parse(SYN, {254, 8, 0xf9, 0x89, 9, 8, 7, 6}, 0);
		EXPECT_EQ(memcmp(p.foc.val, "\x09\x08\x07\x06", 4), 0);
		// Without a cookie record the option is skipped.
		struct tcp_options_received rx = {};
		struct sk_buff *skb = segment(SYN, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 5, 0xb4});
		tcp_parse_options(&init_net, skb, &rx, 0, nullptr);
		EXPECT_EQ(rx.mss_clamp, 1460);
		kfree_skb(skb);
	});
}

TEST(TcpOptions, PawsChecks)
{
	run([] {
		struct tcp_options_received rx = {};
		u32 now = tcp_seconds();
		rx.ts_recent = 1000;
		rx.ts_recent_stamp = (int)now;
		const struct {
			u32 tsval;
			int win;
			bool passes;
		} cases[] = {
			{1000, 0, true}, {1001, 0, true}, {999, 0, false}, {999, 1, true}, {998, 1, false},
			{1000 + 0x80000000u, 0, true}, {1000 + 0x80000001u, 0, false},
		};
		for (auto &c : cases) {
			rx.rcv_tsval = c.tsval;
			EXPECT_EQ(tcp_paws_check(&rx, c.win), c.passes) << c.tsval << " " << c.win;
		}
		// A stored value 24 days old, or 0, passes anything.
		rx.rcv_tsval = 10;
		rx.ts_recent_stamp = (int)(now - TCP_PAWS_24DAYS);
		EXPECT_TRUE(tcp_paws_check(&rx, 0));
		rx.ts_recent_stamp = (int)(now - TCP_PAWS_24DAYS + 1);
		EXPECT_FALSE(tcp_paws_check(&rx, 0));
		rx.ts_recent = 0;
		EXPECT_TRUE(tcp_paws_check(&rx, 0));
		// A reset is taken once 60 s passed since the stored value.
		rx.ts_recent = 1000;
		rx.ts_recent_stamp = (int)(now - TCP_PAWS_MSL);
		EXPECT_FALSE(tcp_paws_reject(&rx, 1));
		EXPECT_TRUE(tcp_paws_reject(&rx, 0));
		rx.ts_recent_stamp = (int)(now - TCP_PAWS_MSL + 1);
		EXPECT_TRUE(tcp_paws_reject(&rx, 1));
	});
}

TEST(TcpRtt, EstimatorAndRto)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		struct rate_sample rs = {};
		tp->snd_una = tp->snd_nxt = 5000;
		s.icsk()->icsk_backoff = 3;
		ASSERT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, 100000, -1, 100000, &rs));
		EXPECT_EQ(tp->srtt_us, 800000u);
		EXPECT_EQ(tp->mdev_us, 200000u);
		EXPECT_EQ(tp->rttvar_us, 200000u);
		EXPECT_EQ(tp->mdev_max_us, 200000u);
		EXPECT_EQ(tp->rtt_seq, 5000u);
		EXPECT_EQ(s.icsk()->icsk_rto, 75u);
		EXPECT_EQ(s.icsk()->icsk_backoff, 0);
		EXPECT_EQ(rs.rtt_us, 100000);
		EXPECT_EQ(tcp_min_rtt(tp), 100000u);

		// A falling RTT moves mdev by 1/32 of the excess over its quarter, here not at all.
		ASSERT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, 60000, -1, 60000, &rs));
		EXPECT_EQ(tp->srtt_us, 760000u);
		EXPECT_EQ(tp->mdev_us, 190000u);
		EXPECT_EQ(tp->rttvar_us, 200000u);
		EXPECT_EQ(s.icsk()->icsk_rto, 74u); // 295 ms, rounded up
		// A rising one raises mdev by a quarter and the variance with it.
		ASSERT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, 300000, -1, 300000, &rs));
		EXPECT_EQ(tp->srtt_us, 965000u);
		EXPECT_EQ(tp->mdev_us, 347500u);
		EXPECT_EQ(tp->mdev_max_us, 347500u);
		EXPECT_EQ(tp->rttvar_us, 347500u);
		EXPECT_EQ(s.icsk()->icsk_rto, 118u); // 120625 + 347500 us, rounded up
		// A steady sample after a window of data starts the next window's maximum at the
		// floor.
		tp->snd_una = 5001;
		tp->snd_nxt = 9000;
		ASSERT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, 120625, -1, 120625, &rs));
		EXPECT_EQ(tp->srtt_us, 965000u);
		EXPECT_EQ(tp->mdev_us, 260625u);
		EXPECT_EQ(tp->rttvar_us, 347500u);
		EXPECT_EQ(tp->mdev_max_us, 200000u);
		EXPECT_EQ(tp->rtt_seq, 9000u);
		// At the end of that window the variance decays a quarter toward its maximum.
		tp->snd_una = 9001;
		tp->snd_nxt = 12000;
		ASSERT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, 120625, -1, 120625, &rs));
		EXPECT_EQ(tp->mdev_us, 195469u);
		EXPECT_EQ(tp->rttvar_us, 310625u);
		EXPECT_EQ(s.icsk()->icsk_rto, 108u); // 120625 + 310625 us
		EXPECT_EQ(tcp_min_rtt(tp), 60000u);
		// A huge sample is capped at 120 s.
		ASSERT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, 2000000000, -1, 2000000000, &rs));
		EXPECT_EQ(s.icsk()->icsk_rto, 30000u);
	});
}

TEST(TcpRtt, KarnsRuleAndTimestamps)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		struct rate_sample rs = {};
		tp->tcp_mstamp = 1000000000ULL; // 1000000 ms
		// Nothing but retransmitted data acked: no sample.
		EXPECT_FALSE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, -1, -1, -1, &rs));
		EXPECT_EQ(tp->srtt_us, 0u);
		EXPECT_EQ(rs.rtt_us, -1);
		// A SACKed original gives one.
		EXPECT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, -1, 40000, 40000, &rs));
		EXPECT_EQ(tp->srtt_us, 320000u);
		// The echoed timestamp, when data was acked: 25 ms ago.
		tp->srtt_us = 0;
		tp->rx_opt.saw_tstamp = 1;
		tp->rx_opt.rcv_tsecr = 1000000 - 25;
		EXPECT_FALSE(tcp_update_rtt(s.sk(), TCP_ACKF_WIN_UPDATE, -1, -1, -1, &rs));
		EXPECT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, -1, -1, -1, &rs));
		EXPECT_EQ(tp->srtt_us, 200000u);
		EXPECT_EQ(rs.rtt_us, 25000);
		// An echo of now counts as 1 ms; one from the future gives nothing.
		tp->srtt_us = 0;
		tp->rx_opt.rcv_tsecr = 1000000;
		EXPECT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_SYN_ACKED, -1, -1, -1, &rs));
		EXPECT_EQ(tp->srtt_us, 8000u);
		tp->rx_opt.rcv_tsecr = 1000001;
		EXPECT_FALSE(tcp_update_rtt(s.sk(), TCP_ACKF_SYN_ACKED, -1, -1, -1, &rs));
		// A sample of 0 enters the minimum filter as one tick.
		tp->rtt_min = {};
		minmax_reset(&tp->rtt_min, tcp_jiffies32, ~0U);
		EXPECT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_DATA_ACKED, 0, -1, 0, &rs));
		EXPECT_EQ(tcp_min_rtt(tp), 4000u);
		// A possibly delayed ACK may lower the minimum, never raise it.
		minmax_reset(&tp->rtt_min, tcp_jiffies32, 50000);
		EXPECT_TRUE(tcp_update_rtt(s.sk(), TCP_ACKF_ACK_MAYBE_DELAYED, 30000, -1, 30000, &rs));
		EXPECT_EQ(tcp_min_rtt(tp), 30000u);
	});
}

TEST(TcpRtt, RearmingTheRetransmissionTimer)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		struct inet_connection_sock *icsk = s.icsk();
		icsk->icsk_rto = 75;
		tp->tcp_mstamp = 500000000ULL;
		tp->tcp_clock_cache = tp->tcp_mstamp * 1000;

		// Nothing outstanding: the pending event goes.
		icsk->icsk_pending = ICSK_TIME_RETRANS;
		tcp_rearm_rto(s.sk());
		EXPECT_EQ(icsk->icsk_pending, 0);

		struct sk_buff *head = segment(ACK, {}, 100);
		TCP_SKB_CB(head)->seq = 1;
		head->skb_mstamp_ns = (tp->tcp_mstamp - 100000) * 1000; // sent 100 ms ago
		rtx_queue_add(s.sk(), head);
		tp->packets_out = 1;
		tcp_rearm_rto(s.sk());
		EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
		EXPECT_EQ(icsk->icsk_timeout, jiffies + 75);
		// After a loss probe: what is left of the head's own time-out, 200 ms.
		icsk->icsk_pending = ICSK_TIME_LOSS_PROBE;
		tcp_rearm_rto(s.sk());
		EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
		EXPECT_EQ(icsk->icsk_timeout, jiffies + 50);
		// A head whose time-out has passed fires at the next tick.
		icsk->icsk_pending = ICSK_TIME_REO_TIMEOUT;
		icsk->icsk_rto = 20;
		tcp_rearm_rto(s.sk());
		EXPECT_EQ(icsk->icsk_timeout, jiffies + 1);
		// A head still paced adds its wait: 40 ms ahead.
		icsk->icsk_rto = 75;
		icsk->icsk_pending = ICSK_TIME_RETRANS;
		head->skb_mstamp_ns = tp->tcp_clock_cache + 40000000;
		tcp_rearm_rto(s.sk());
		EXPECT_EQ(icsk->icsk_timeout, jiffies + 85);
		// A passive Fast Open child leaves the timer to its SYN-ACK.
		tp->fastopen_rsk = (struct request_sock *)head;
		icsk->icsk_pending = 0;
		tcp_rearm_rto(s.sk());
		EXPECT_EQ(icsk->icsk_pending, 0);
		tp->fastopen_rsk = nullptr;
	});
}

TEST(TcpRtt, ReceiverMssHintAndRttEstimate)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		const struct {
			u16 advmss;
			u32 mss_cache, rcv_wnd;
			u16 hint;
		} cases[] = {
			{1460, 1460, 65535, 536}, {500, 1460, 65535, 500}, {1460, 400, 65535, 400},
			{1460, 1460, 600, 300},   {1460, 1460, 100, 88},  {60, 1460, 65535, 88},
		};
		for (auto &c : cases) {
			tp->advmss = c.advmss;
			tp->mss_cache = c.mss_cache;
			tp->rcv_wnd = c.rcv_wnd;
			tcp_initialize_rcv_mss(s.sk());
			EXPECT_EQ(s.icsk()->icsk_ack.rcv_mss, c.hint) << c.advmss << " " << c.mss_cache << " " << c.rcv_wnd;
		}

		// Smoothed with a gain of 1/8 from timestamps; the minimum from window progress.
		tcp_rcv_rtt_update(tp, 10000, 0);
		EXPECT_EQ(tp->rcv_rtt_est.rtt_us, 80000u);
		tcp_rcv_rtt_update(tp, 20000, 0);
		EXPECT_EQ(tp->rcv_rtt_est.rtt_us, 90000u);
		tcp_rcv_rtt_update(tp, 20000, 1);
		EXPECT_EQ(tp->rcv_rtt_est.rtt_us, 90000u);
		tcp_rcv_rtt_update(tp, 5000, 1);
		EXPECT_EQ(tp->rcv_rtt_est.rtt_us, 40000u);

		// From an echoed timestamp: once per echo, only for a full-sized segment.
		tp->rcv_rtt_est.rtt_us = 0;
		tp->tcp_mstamp = 2000000000ULL;
		s.icsk()->icsk_ack.rcv_mss = 536;
		tp->rx_opt.rcv_tsecr = 2000000 - 30;
		struct sk_buff *small = segment(ACK, {}, 0);
		TCP_SKB_CB(small)->seq = 100;
		TCP_SKB_CB(small)->end_seq = 635;
		tcp_rcv_rtt_measure_ts(s.sk(), small);
		EXPECT_EQ(tp->rcv_rtt_est.rtt_us, 0u);
		tp->rx_opt.rcv_tsecr = 2000000 - 31;
		TCP_SKB_CB(small)->end_seq = 636;
		tcp_rcv_rtt_measure_ts(s.sk(), small);
		EXPECT_EQ(tp->rcv_rtt_est.rtt_us, 248000u);
		tcp_rcv_rtt_measure_ts(s.sk(), small);
		EXPECT_EQ(tp->rcv_rtt_est.rtt_us, 248000u);
		kfree_skb(small);
	});
}

} // namespace

namespace {

TEST(TcpOptions, OutOfWindowAcksAreRateLimited)
{
	tcp_test::run([] {
		init_net.ipv4.sysctl_tcp_invalid_ratelimit = 125;
		struct sk_buff *bare = segment(TCPHDR_ACK, {});
		TCP_SKB_CB(bare)->seq = TCP_SKB_CB(bare)->end_seq = 100;
		struct sk_buff *data = segment(TCPHDR_ACK, {}, 10);
		TCP_SKB_CB(data)->seq = 100;
		TCP_SKB_CB(data)->end_seq = 110;
		struct sk_buff *syn = segment(TCPHDR_SYN, {});
		TCP_SKB_CB(syn)->seq = 100;
		TCP_SKB_CB(syn)->end_seq = 101;

		u32 last = 0;
		u64 before = inet_stream::ext_stat(OMBRI_MIB_TCPACKSKIPPEDPAWS);
		EXPECT_FALSE(tcp_oow_rate_limited(&init_net, bare, OMBRI_MIB_TCPACKSKIPPEDPAWS, &last));
		EXPECT_EQ(last, tcp_jiffies32);
		ticks(124);
		EXPECT_TRUE(tcp_oow_rate_limited(&init_net, bare, OMBRI_MIB_TCPACKSKIPPEDPAWS, &last));
		EXPECT_TRUE(tcp_oow_rate_limited(&init_net, syn, OMBRI_MIB_TCPACKSKIPPEDPAWS, &last));
		EXPECT_FALSE(tcp_oow_rate_limited(&init_net, data, OMBRI_MIB_TCPACKSKIPPEDPAWS, &last));
		EXPECT_EQ(inet_stream::ext_stat(OMBRI_MIB_TCPACKSKIPPEDPAWS), before + 2);
		ticks(1);
		EXPECT_FALSE(tcp_oow_rate_limited(&init_net, bare, OMBRI_MIB_TCPACKSKIPPEDPAWS, &last));
		EXPECT_EQ(last, tcp_jiffies32);
		kfree_skb(bare);
		kfree_skb(data);
		kfree_skb(syn);
		init_net.ipv4.sysctl_tcp_invalid_ratelimit = 0;
	});
}

} // namespace
