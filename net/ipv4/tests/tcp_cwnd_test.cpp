// Congestion-window states: Recovery entered on a flight of 20 with ssthresh 10 and paced
// by proportional rate reduction (one new segment per two SACKed while more than 10 are out),
// its branches below ssthresh, CWR and its end, ECN echoes forbidding undo, the restart
// window after idle, Reno's duplicate ACKs and reordering, and a path-MTU probe's outcome.
#include <gtest/gtest.h>

#include "tcp_fixture.h"

#include <ombri/snmp.h>

namespace {

using namespace tcp_test;
using tcp_test::run;

struct reno_handle : tcp_handle {
	reno_handle()
	{
		icsk()->icsk_ca_ops = &tcp_reno;
		tp()->snd_cwnd_clamp = ~0U;
		tp()->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	}
};

TEST(TcpCwnd, RecoveryPacedByProportionalRateReduction)
{
	run([] {
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tp->snd_una = 1;
		tp->snd_nxt = 20001;
		tp->snd_cwnd = 20;
		tp->packets_out = 20;
		// The first segment lost: the third SACK starts recovery.
		tp->sacked_out = 3;
		tp->lost_out = 1;
		u64 recoveries = ext_stat(OMBRI_MIB_TCPSACKRECOVERY);
		tcp_enter_recovery(sk, false);
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_Recovery);
		EXPECT_EQ(tp->snd_ssthresh, 10u);
		EXPECT_EQ(tp->prior_cwnd, 20u);
		EXPECT_EQ(tp->prior_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
		EXPECT_EQ(tp->undo_marker, 1u);
		EXPECT_EQ(tp->high_seq, 20001u);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPSACKRECOVERY), recoveries + 1);

		// The third SACK's own delivery lets the retransmission go at once.
		tcp_cwnd_reduction(sk, 1, 0);
		EXPECT_EQ(tp->snd_cwnd - tcp_packets_in_flight(tp), 1u);
		tp->retrans_out = 1;
		tp->prr_out = 1;

		// Then per SACK: ceil(10 x prr_delivered / 20) - prr_out, one new segment per two.
		const u32 sndcnt[] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
		for (u32 i = 0; i < sizeof(sndcnt) / sizeof(sndcnt[0]); i++) {
			ASSERT_GT(tcp_packets_in_flight(tp) - 1, 10u) << i; // still above ssthresh after the SACK
			tp->sacked_out++;
			tcp_cwnd_reduction(sk, 1, 0);
			u32 in_flight = tcp_packets_in_flight(tp);
			EXPECT_EQ(tp->snd_cwnd - in_flight, sndcnt[i]) << "SACK " << i + 4;
			tp->packets_out += tp->snd_cwnd - in_flight;
			tp->prr_out += tp->snd_cwnd - in_flight;
		}
		EXPECT_EQ(tp->prr_delivered, 12u);
		EXPECT_EQ(tp->prr_out, 6u);
	});
}

TEST(TcpCwnd, BelowSsthreshAndCwr)
{
	run([] {
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->snd_ssthresh = 10;
		tp->prior_cwnd = 20;
		tp->packets_out = 6; // in flight 6, 4 below ssthresh
		const struct {
			const char *what;
			u32 prr_delivered, prr_out;
			int newly, flag;
			u32 sndcnt;
		} cases[] = {
			{"what arrived", 0, 3, 2, 0, 2},
			{"up to ssthresh", 0, 3, 6, 0, 4},
			{"retransmissions getting through", 5, 3, 1, TCP_ACKF_RETRANS_DATA_ACKED, 4},
			{"one more than delivered", 2, 3, 1, TCP_ACKF_RETRANS_DATA_ACKED, 2},
			{"a lost retransmission", 5, 3, 1, TCP_ACKF_RETRANS_DATA_ACKED | TCP_ACKF_LOST_RETRANS, 1},
		};
		for (auto &c : cases) {
			tp->prr_delivered = c.prr_delivered;
			tp->prr_out = c.prr_out;
			tcp_cwnd_reduction(sk, c.newly, c.flag);
			EXPECT_EQ(tp->snd_cwnd, 6 + c.sndcnt) << c.what;
		}
		// Nothing delivered, nothing changes.
		tp->snd_cwnd = 77;
		tcp_cwnd_reduction(sk, 0, 0);
		EXPECT_EQ(tp->snd_cwnd, 77u);

		// CWR: a reduction without undo, with a CWR queued when ECN is on; it ends at ssthresh.
		tp->snd_cwnd = 30;
		tp->undo_marker = 5;
		tp->prior_ssthresh = 9;
		tp->ecn_flags = TCP_ECN_OK;
		tcp_enter_cwr(sk);
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_CWR);
		EXPECT_EQ(tp->snd_ssthresh, 15u);
		EXPECT_EQ(tp->undo_marker, 0u);
		EXPECT_EQ(tp->prior_ssthresh, 0u);
		EXPECT_TRUE(tp->ecn_flags & TCP_ECN_QUEUE_CWR);
		tcp_end_cwnd_reduction(sk);
		EXPECT_EQ(tp->snd_cwnd, 15u);
		// Recovery entered on an ECN echo, or from CWR, keeps no ssthresh to undo to.
		tp->snd_cwnd = 12;
		tcp_enter_recovery(sk, false);
		EXPECT_EQ(tp->prior_ssthresh, 0u);
		EXPECT_EQ(tp->snd_ssthresh, 15u); // no second reduction
		tcp_set_ca_state(sk, TCP_CA_Open);
		tcp_enter_recovery(sk, true);
		EXPECT_EQ(tp->prior_ssthresh, 0u);
		EXPECT_EQ(tp->snd_ssthresh, 6u);
	});
}

TEST(TcpCwnd, RestartAfterIdle)
{
	run([] {
		reno_handle s;
		struct tcp_sock *tp = s.tp();
		s.icsk()->icsk_rto = 50;
		EXPECT_EQ(tcp_init_cwnd(tp, nullptr), 10u);
		tp->snd_cwnd_clamp = 5;
		EXPECT_EQ(tcp_init_cwnd(tp, nullptr), 5u);
		tp->snd_cwnd_clamp = ~0U;
		const struct {
			u32 cwnd;
			s32 idle;
			u32 after;
		} cases[] = {{40, 50, 40}, {40, 51, 20}, {40, 100, 20}, {40, 150, 10}, {40, 1000, 10}, {8, 1000, 8}, {16, 101, 10}};
		for (auto &c : cases) {
			tp->snd_cwnd = c.cwnd;
			tp->snd_cwnd_used = 3;
			tcp_cwnd_restart(s.sk(), c.idle);
			EXPECT_EQ(tp->snd_cwnd, c.after) << c.cwnd << " " << c.idle;
			EXPECT_EQ(tp->snd_cwnd_used, 0u);
		}
	});
}

TEST(TcpCwnd, RenoDuplicateAcksAndReordering)
{
	run([] {
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		init_net.ipv4.sysctl_tcp_max_reordering = 300;
		tp->packets_out = 10;
		tp->reordering = 3;
		tcp_add_reno_sack(sk, 3);
		EXPECT_EQ(tp->sacked_out, 3u);
		EXPECT_EQ(tp->delivered, 3u);
		// More duplicates than could be outstanding beside one hole: reordering.
		u64 reorders = ext_stat(OMBRI_MIB_TCPRENOREORDER);
		tcp_add_reno_sack(sk, 8);
		EXPECT_EQ(tp->sacked_out, 9u);
		EXPECT_EQ(tp->delivered, 9u);
		EXPECT_EQ(tp->reordering, 10u);
		EXPECT_EQ(tp->reord_seen, 1u);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPRENOREORDER), reorders + 1);
		// A cumulative ACK of 4 takes 3 of the counted duplicates.
		tcp_remove_reno_sacks(sk, 4);
		EXPECT_EQ(tp->sacked_out, 6u);
		EXPECT_EQ(tp->delivered, 10u);
		tcp_remove_reno_sacks(sk, 12);
		EXPECT_EQ(tp->sacked_out, 0u);
		EXPECT_EQ(tp->delivered, 16u);
		init_net.ipv4.sysctl_tcp_max_reordering = 0;
	});
}

TEST(TcpCwnd, PathMtuProbeOutcome)
{
	run([] {
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		struct inet_connection_sock *icsk = s.icsk();
		tp->rx_opt.mss_clamp = 1460;
		icsk->icsk_pmtu_cookie = 1500;
		icsk->icsk_mtup.enabled = 1;
		icsk->icsk_mtup.search_low = 1040;
		icsk->icsk_mtup.search_high = 1500;
		icsk->icsk_mtup.probe_size = 1270;
		u64 fails = ext_stat(OMBRI_MIB_TCPMTUPFAIL);
		tcp_mtu_probe_failed(sk);
		EXPECT_EQ(icsk->icsk_mtup.search_high, 1269);
		EXPECT_EQ(icsk->icsk_mtup.probe_size, 0);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPMTUPFAIL), fails + 1);

		// An acknowledged probe raises the floor and keeps the window's bytes.
		tp->mss_cache = 1000; // an MTU of 1040
		tp->snd_cwnd = 20;
		tp->snd_ssthresh = 100;
		icsk->icsk_mtup.probe_size = 1300;
		u64 successes = ext_stat(OMBRI_MIB_TCPMTUPSUCCESS);
		tcp_mtu_probe_succeeded(sk);
		EXPECT_EQ(tp->snd_cwnd, 16u);
		EXPECT_EQ(tp->prior_ssthresh, 100u);
		EXPECT_EQ(icsk->icsk_mtup.search_low, 1300);
		EXPECT_EQ(icsk->icsk_mtup.probe_size, 0);
		EXPECT_EQ(tp->mss_cache, 1260u);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPMTUPSUCCESS), successes + 1);
	});
}

} // namespace

namespace {

TEST(TcpCwnd, UndoingSpuriousReductions)
{
	tcp_test::run([] {
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tp->snd_una = 1;
		tp->snd_nxt = 20001;
		tp->snd_cwnd = 20;
		tp->packets_out = 20;
		tp->retrans_out = 2;
		tcp_enter_recovery(sk, false);
		EXPECT_EQ(tp->undo_retrans, 2);
		tp->snd_cwnd = 12;
		// One retransmission not yet shown spurious: no undo.
		tp->undo_retrans = 1;
		EXPECT_FALSE(tcp_undo_by_dsack(sk));
		// D-SACKs for both: the window and ssthresh come back.
		tp->undo_retrans = 0;
		u64 undos = ext_stat(OMBRI_MIB_TCPDSACKUNDO);
		EXPECT_TRUE(tcp_undo_by_dsack(sk));
		EXPECT_EQ(tp->snd_cwnd, 20u);
		EXPECT_EQ(tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
		EXPECT_EQ(tp->undo_marker, 0u);
		EXPECT_EQ(tp->rack.reo_wnd_persist, 1);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPDSACKUNDO), undos + 1);
		EXPECT_FALSE(tcp_undo_by_dsack(sk)); // once

		// Recovery begun on an ECN echo keeps its reduction through any undo.
		tcp_set_ca_state(sk, TCP_CA_Open);
		tp->snd_cwnd = 20;
		tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
		tcp_enter_recovery(sk, true);
		tp->snd_cwnd = 12;
		tp->undo_retrans = 0;
		EXPECT_TRUE(tcp_undo_by_dsack(sk));
		EXPECT_EQ(tp->snd_cwnd, 12u);
		EXPECT_EQ(tp->snd_ssthresh, 10u);

		// The echoed timestamp shows an original that was only delayed.
		tp->retrans_stamp = 1000;
		tp->rx_opt.saw_tstamp = 1;
		tp->rx_opt.rcv_tsecr = 999;
		EXPECT_TRUE(tcp_packet_delayed(tp));
		tp->rx_opt.rcv_tsecr = 1000;
		EXPECT_FALSE(tcp_packet_delayed(tp));
		tp->undo_marker = 1;
		tp->undo_retrans = 2;
		EXPECT_FALSE(tcp_may_undo(tp));
		tp->rx_opt.rcv_tsecr = 999;
		EXPECT_TRUE(tcp_may_undo(tp));
	});
}

TEST(TcpCwnd, RecoveryEndsAboveHighSeq)
{
	tcp_test::run([] {
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->snd_una = 1;
		tp->snd_nxt = 10001;
		tp->snd_cwnd = 10;
		tp->packets_out = 10;
		tcp_enter_recovery(sk, false);
		EXPECT_EQ(tp->high_seq, 10001u);
		// Reno: an ACK of exactly high_seq holds Recovery.
		tp->snd_una = 10001;
		tp->packets_out = 0;
		u64 full = ext_stat(OMBRI_MIB_TCPFULLUNDO);
		EXPECT_EQ(tp->undo_retrans, -1); // nothing retransmitted: nothing to prove spurious
		EXPECT_TRUE(tcp_undo_after_recovery(sk));
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_Recovery);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPFULLUNDO), full);
		// Its retransmission shown spurious, the next ACK undoes the reduction.
		tp->undo_retrans = 0;
		EXPECT_TRUE(tcp_undo_after_recovery(sk));
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPFULLUNDO), full + 1);
		EXPECT_EQ(tp->snd_cwnd, 10u);
		tp->snd_una = 10002;
		EXPECT_FALSE(tcp_undo_after_recovery(sk));
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_Open);
		// With SACK it ends at high_seq.
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tcp_set_ca_state(sk, TCP_CA_Recovery);
		tp->high_seq = tp->snd_una;
		EXPECT_FALSE(tcp_undo_after_recovery(sk));
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_Open);
	});
}

TEST(TcpCwnd, SpuriousTimeoutUndone)
{
	tcp_test::run([] {
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		for (u32 i = 0; i < 3; i++) {
			struct sk_buff *skb = segment(TCPHDR_ACK, {}, 100);
			TCP_SKB_CB(skb)->seq = 1 + 100 * i;
			TCP_SKB_CB(skb)->end_seq = 101 + 100 * i;
			TCP_SKB_CB(skb)->sacked = TCPCB_LOST;
			rtx_queue_add(sk, skb);
		}
		tp->packets_out = 3;
		tp->lost_out = 3;
		tp->snd_cwnd = 1;
		tp->prior_cwnd = 10;
		tp->prior_ssthresh = 20;
		tp->snd_ssthresh = 5;
		tp->undo_marker = 1;
		tp->undo_retrans = 1;
		tp->snd_una = 1;
		tp->high_seq = 301;
		s.icsk()->icsk_retransmits = 2;
		tcp_set_ca_state(sk, TCP_CA_Loss);
		// Without proof the loss stands.
		EXPECT_FALSE(tcp_undo_loss(sk, false));
		// F-RTO saw never-retransmitted data acknowledged: undone, marks and all.
		u64 spurious = ext_stat(OMBRI_MIB_TCPSPURIOUSRTOS), loss_undo = ext_stat(OMBRI_MIB_TCPLOSSUNDO);
		EXPECT_TRUE(tcp_undo_loss(sk, true));
		EXPECT_EQ(tp->snd_cwnd, 10u);
		EXPECT_EQ(tp->snd_ssthresh, 20u);
		EXPECT_EQ(tp->lost_out, 0u);
		for (struct sk_buff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb))
			EXPECT_EQ(TCP_SKB_CB(skb)->sacked & TCPCB_LOST, 0);
		EXPECT_EQ(s.icsk()->icsk_retransmits, 0);
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_Open);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPSPURIOUSRTOS), spurious + 1);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPLOSSUNDO), loss_undo + 1);
		// Still outstanding, nothing lost, no retransmission: Disorder settles to Open.
		tp->packets_out = 3;
		tcp_set_ca_state(sk, TCP_CA_Disorder);
		tcp_settle_open(sk);
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_Open);
		tp->sacked_out = 1;
		tcp_settle_open(sk);
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_Disorder);
		EXPECT_EQ(tp->high_seq, tp->snd_nxt);
	});
}

} // namespace

namespace {

void queue_flight(struct sock *sk, u32 n, u8 sacked_bits = 0)
{
	for (u32 i = 0; i < n; i++) {
		struct sk_buff *skb = segment(TCPHDR_ACK, {}, 100);
		TCP_SKB_CB(skb)->seq = 1 + 100 * i;
		TCP_SKB_CB(skb)->end_seq = 101 + 100 * i;
		TCP_SKB_CB(skb)->tcp_gso_segs = 1;
		TCP_SKB_CB(skb)->sacked = sacked_bits;
		rtx_queue_add(sk, skb);
	}
	tcp_sk(sk)->packets_out = n;
}

TEST(TcpCwnd, TimeoutMarksTheFlightLost)
{
	tcp_test::run([] {
		init_net.ipv4.sysctl_tcp_frto = 2;
		init_net.ipv4.sysctl_tcp_reordering = 3;
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tp->snd_una = 1;
		tp->snd_nxt = 401;
		tp->snd_cwnd = 20;
		queue_flight(sk, 4);
		// The second buffer had been retransmitted: that copy is lost too.
		struct sk_buff *second = skb_rb_next(tcp_rtx_queue_head(sk));
		TCP_SKB_CB(second)->sacked = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
		tp->retrans_out = 1;
		u64 lost_rtx = ext_stat(OMBRI_MIB_TCPLOSTRETRANSMIT);
		tcp_enter_loss(sk);
		EXPECT_EQ(tp->lost_out, 4u);
		EXPECT_EQ(tp->lost, 4u);
		EXPECT_EQ(tp->retrans_out, 0u);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPLOSTRETRANSMIT), lost_rtx + 1);
		for (struct sk_buff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb))
			EXPECT_EQ(TCP_SKB_CB(skb)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_LOST);
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_Loss);
		EXPECT_EQ(tp->snd_cwnd, 1u);
		EXPECT_EQ(tp->snd_ssthresh, 10u);
		EXPECT_EQ(tp->prior_cwnd, 20u);
		EXPECT_EQ(tp->prior_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
		EXPECT_EQ(tp->undo_marker, 1u);
		EXPECT_EQ(tp->high_seq, 401u);
		EXPECT_EQ(tp->frto, 1);
		// A second timeout of the same episode keeps what an undo restores.
		s.icsk()->icsk_retransmits = 1;
		tp->snd_cwnd = 2;
		tcp_enter_loss(sk);
		EXPECT_EQ(tp->snd_ssthresh, 10u);
		EXPECT_EQ(tp->prior_cwnd, 20u);
		EXPECT_EQ(tp->lost, 4u);
		init_net.ipv4.sysctl_tcp_frto = 0;
		init_net.ipv4.sysctl_tcp_reordering = 0;
	});
}

TEST(TcpCwnd, TimeoutAfterRenegingAndWithRack)
{
	tcp_test::run([] {
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tp->snd_una = 1;
		tp->snd_nxt = 301;
		tp->snd_cwnd = 10;
		queue_flight(sk, 3, TCPCB_SACKED_ACKED);
		tp->sacked_out = 3;
		u64 reneg = ext_stat(OMBRI_MIB_TCPSACKRENEGING);
		tcp_enter_loss(sk);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPSACKRENEGING), reneg + 1);
		EXPECT_EQ(tp->is_sack_reneg, 1);
		EXPECT_EQ(tp->sacked_out, 0u);
		EXPECT_EQ(tp->lost_out, 3u);
		EXPECT_EQ(s.icsk()->icsk_ca_state, TCP_CA_Loss);
	});
	tcp_test::run([] {
		init_net.ipv4.sysctl_tcp_recovery = TCP_RACK_LOSS_DETECTION;
		reno_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->rx_opt.sack_ok = TCP_SACK_SEEN;
		tp->snd_una = 1;
		tp->snd_cwnd = 10;
		queue_flight(sk, 3);
		// RACK gives the two later buffers 50 ms from their sends, 10 and 60 ms ago.
		tp->tcp_mstamp = 1000000;
		tp->rack.rtt_us = 50000;
		struct sk_buff *skb = tcp_rtx_queue_head(sk);
		skb->skb_mstamp_ns = 900000ULL * 1000;
		skb = skb_rb_next(skb);
		skb->skb_mstamp_ns = 940000ULL * 1000;
		struct sk_buff *young = skb_rb_next(skb);
		young->skb_mstamp_ns = 990000ULL * 1000;
		tcp_enter_loss(sk);
		EXPECT_EQ(tp->lost_out, 2u);
		EXPECT_EQ(TCP_SKB_CB(young)->sacked & TCPCB_LOST, 0);
		init_net.ipv4.sysctl_tcp_recovery = 0;
	});
}

} // namespace
