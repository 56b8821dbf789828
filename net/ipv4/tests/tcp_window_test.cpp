// The receive window and ACK pacing: the window the buffer allows (silly-window floors,
// rcv_ssthresh, scaling alignment, the kept unscaled window, memory pressure), the field
// of the next segment (never shrinking, clamped, the zero-window counters), quick-ACK
// mode, the peer's segment size as received and the delayed-ACK time-out; memory pressure
// and the orphan check.
#include <gtest/gtest.h>

#include "tcp_fixture.h"
#include "../../../fs/tests/vfs_fixture.h"
#include "../sysctl_net_ipv4.h"

#include <ombri/snmp.h>

namespace {

using namespace tcp_test;
using tcp_test::run;

struct window_case {
	const char *what;
	int rmem_alloc;
	u8 wscale;
	u32 ssthresh, rcv_wnd;
	u32 window;
};

TEST(TcpWindow, WhatTheBufferAllows)
{
	run([] {
		init_net.ipv4.sysctl_tcp_adv_win_scale = 1;
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		sk->sk_rcvbuf = 131072; // 65536 of window
		tp->window_clamp = 65535;
		tp->advmss = 1448;
		s.icsk()->icsk_ack.rcv_mss = 1448;
		const window_case cases[] = {
			{"whole segments", 0, 0, 65535, 0, 65160},
			{"kept within a segment", 0, 0, 65535, 65000, 65000},
			{"rcv_ssthresh, unscaled", 0, 0, 30000, 0, 28960},
			{"rcv_ssthresh, scaled up to 128", 0, 7, 30000, 0, 30080},
			{"half full", 60000, 0, 65535, 0, 34752},
			{"below half, rounded to the scale", 70000, 7, 65535, 0, 30464},
			{"below a sixteenth", 125000, 0, 65535, 0, 0},
		};
		for (auto &c : cases) {
			atomic_set(&sk->sk_rmem_alloc, c.rmem_alloc);
			tp->rx_opt.rcv_wscale = c.wscale;
			tp->rcv_ssthresh = c.ssthresh;
			tp->rcv_wnd = c.rcv_wnd;
			s.icsk()->icsk_ack.quick = 3;
			EXPECT_EQ(__tcp_select_window(sk), c.window) << c.what;
		}
		// Below half the buffer quick ACKs end, and under memory pressure rcv_ssthresh
		// drops to four segments.
		EXPECT_EQ(s.icsk()->icsk_ack.quick, 0);
		atomic_set(&sk->sk_rmem_alloc, 70000);
		tp->rx_opt.rcv_wscale = 0;
		tp->rcv_ssthresh = 65535;
		tcp_memory_pressure = 1;
		EXPECT_EQ(__tcp_select_window(sk), 5792u);
		EXPECT_EQ(tp->rcv_ssthresh, 5792u);
		tcp_memory_pressure = 0;
		atomic_set(&sk->sk_rmem_alloc, 0);
		init_net.ipv4.sysctl_tcp_adv_win_scale = 0;
	});
}

TEST(TcpWindow, TheAdvertisedField)
{
	run([] {
		init_net.ipv4.sysctl_tcp_adv_win_scale = 1;
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		sk->sk_rcvbuf = 131072;
		tp->window_clamp = 65535;
		tp->advmss = 1448;
		tp->rcv_ssthresh = 65535;
		s.icsk()->icsk_ack.rcv_mss = 1448;
		tp->rcv_nxt = tp->rcv_wup = 1000;

		tp->rcv_wnd = 0;
		u64 from_zero = ext_stat(OMBRI_MIB_TCPFROMZEROWINDOWADV);
		EXPECT_EQ(tcp_select_advertised_window(sk), 65160);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPFROMZEROWINDOWADV), from_zero + 1);
		EXPECT_EQ(tp->rcv_wnd, 65160u);

		// A full buffer would close the window, but what was offered stays offered.
		atomic_set(&sk->sk_rmem_alloc, 128000);
		tp->rcv_nxt = 11000; // 10000 of the offered 65160 used
		u64 want_zero = ext_stat(OMBRI_MIB_TCPWANTZEROWINDOWADV);
		EXPECT_EQ(tcp_select_advertised_window(sk), 55160);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPWANTZEROWINDOWADV), want_zero + 1);
		EXPECT_EQ(tp->rcv_wup, 11000u);
		// Once used up it closes, and the fast path goes.
		tp->rcv_nxt = 11000 + 55160;
		tp->pred_flags = 1;
		u64 to_zero = ext_stat(OMBRI_MIB_TCPTOZEROWINDOWADV);
		EXPECT_EQ(tcp_select_advertised_window(sk), 0);
		EXPECT_EQ(tp->pred_flags, 0u);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPTOZEROWINDOWADV), to_zero + 1);

		// Scaled: shifted into the field, and at most 65535 of its units.
		atomic_set(&sk->sk_rmem_alloc, 0);
		sk->sk_rcvbuf = 64 << 20;
		tp->window_clamp = 16 << 20;
		tp->rcv_ssthresh = 16 << 20;
		tp->rx_opt.rcv_wscale = 7;
		EXPECT_EQ(tcp_select_advertised_window(sk), 65535);
		EXPECT_EQ(tp->rcv_wnd, 16u << 20);
		tp->rcv_ssthresh = 100000;
		tp->rcv_wnd = 0;
		EXPECT_EQ(tcp_select_advertised_window(sk), 782); // 100096 / 128
		init_net.ipv4.sysctl_tcp_adv_win_scale = 0;
	});
}

TEST(TcpWindow, QuickAcksAndTheDelayedAckTimeout)
{
	run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		struct inet_connection_sock *icsk = s.icsk();
		icsk->icsk_ack.rcv_mss = 1448;
		tp->rcv_wnd = 14480;
		tcp_incr_quickack(sk, 16);
		EXPECT_EQ(icsk->icsk_ack.quick, 5);
		tcp_incr_quickack(sk, 2); // only ever raised
		EXPECT_EQ(icsk->icsk_ack.quick, 5);
		icsk->icsk_ack.quick = 0;
		tp->rcv_wnd = 1000;
		icsk->icsk_ack.pingpong = 3;
		icsk->icsk_ack.ato = 40;
		EXPECT_FALSE(tcp_in_quickack_mode(sk));
		tcp_enter_quickack_mode(sk, 16);
		EXPECT_EQ(icsk->icsk_ack.quick, 2);
		EXPECT_EQ(icsk->icsk_ack.pingpong, 0);
		EXPECT_EQ(icsk->icsk_ack.ato, 10u);
		EXPECT_TRUE(tcp_in_quickack_mode(sk));

		// The time-out follows the gaps.
		icsk->icsk_rto = 50;
		icsk->icsk_ack.ato = 0;
		icsk->icsk_ack.quick = 0;
		tp->rcv_wnd = 14480;
		tcp_update_ato(sk);
		EXPECT_EQ(icsk->icsk_ack.ato, 10u);
		EXPECT_EQ(icsk->icsk_ack.quick, 5);
		const struct {
			unsigned long gap;
			u32 ato_before, ato_after;
		} gaps[] = {{5, 10, 10}, {3, 40, 25}, {8, 20, 18}, {30, 60, 50}, {20, 20, 20}};
		for (auto &g : gaps) {
			icsk->icsk_ack.ato = g.ato_before;
			icsk->icsk_ack.lrcvtime = tcp_jiffies32;
			ticks(g.gap);
			tcp_update_ato(sk);
			EXPECT_EQ(icsk->icsk_ack.ato, g.ato_after) << g.gap << " " << g.ato_before;
			EXPECT_EQ(icsk->icsk_ack.lrcvtime, tcp_jiffies32);
		}
		// Silence longer than the RTO: quick ACKs again.
		icsk->icsk_ack.quick = 0;
		icsk->icsk_ack.lrcvtime = tcp_jiffies32;
		ticks(51);
		tcp_update_ato(sk);
		EXPECT_EQ(icsk->icsk_ack.quick, 5);
	});
}

struct sk_buff *received(u8 flags, unsigned int payload)
{
	struct sk_buff *skb = segment(flags, {}, payload);
	skb_pull(skb, 20);
	return skb;
}

TEST(TcpWindow, PeerSegmentSizeAsReceived)
{
	run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		struct inet_connection_sock *icsk = s.icsk();
		s.tp()->advmss = 1448;
		icsk->icsk_ack.rcv_mss = 536;
		struct sk_buff *skb = received(TCPHDR_ACK, 1448);
		tcp_measure_rcv_mss(sk, skb);
		EXPECT_EQ(icsk->icsk_ack.rcv_mss, 1448);
		kfree_skb(skb);
		// Larger than advmss: taken as advmss.
		skb = received(TCPHDR_ACK, 1460);
		tcp_measure_rcv_mss(sk, skb);
		EXPECT_EQ(icsk->icsk_ack.rcv_mss, 1448);
		kfree_skb(skb);

		// Two equal smaller segments in a row adopt their size; the first marks the ACK
		// as pushed.
		icsk->icsk_ack.pending = 0;
		skb = received(TCPHDR_ACK, 1000);
		tcp_measure_rcv_mss(sk, skb);
		EXPECT_EQ(icsk->icsk_ack.rcv_mss, 1448);
		EXPECT_EQ(icsk->icsk_ack.last_seg_size, 1000);
		EXPECT_EQ(icsk->icsk_ack.pending, ICSK_ACK_PUSHED);
		tcp_measure_rcv_mss(sk, skb);
		EXPECT_EQ(icsk->icsk_ack.rcv_mss, 1000);
		kfree_skb(skb);
		// A small pushed segment counts as pushed twice over, and leaves no size.
		skb = received(TCPHDR_ACK | TCPHDR_PSH, 100);
		tcp_measure_rcv_mss(sk, skb);
		EXPECT_EQ(icsk->icsk_ack.pending, ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2);
		EXPECT_EQ(icsk->icsk_ack.last_seg_size, 0);
		EXPECT_EQ(icsk->icsk_ack.rcv_mss, 1000);
		kfree_skb(skb);
		// 88 bytes without a push flag still count as a segment size.
		skb = received(TCPHDR_ACK, 88);
		tcp_measure_rcv_mss(sk, skb);
		EXPECT_EQ(icsk->icsk_ack.last_seg_size, 88);
		kfree_skb(skb);
		skb = received(TCPHDR_ACK, 87);
		tcp_measure_rcv_mss(sk, skb);
		EXPECT_EQ(icsk->icsk_ack.last_seg_size, 0);
		kfree_skb(skb);
	});
}

} // namespace

namespace {

TEST(TcpMemory, PressureAndTheOrphanCheck)
{
	tcp_test::run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		u64 pressures = ext_stat(OMBRI_MIB_TCPMEMORYPRESSURES);
		u64 chrono = ext_stat(OMBRI_MIB_TCPMEMORYPRESSURESCHRONO);
		tcp_enter_memory_pressure(sk);
		unsigned long began = tcp_memory_pressure;
		EXPECT_EQ(began, jiffies ? jiffies : ~0UL);
		EXPECT_TRUE(tcp_under_memory_pressure(sk));
		tcp_enter_memory_pressure(sk); // already on: counted once
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPMEMORYPRESSURES), pressures + 1);
		ticks(25);
		tcp_leave_memory_pressure(sk);
		EXPECT_FALSE(tcp_under_memory_pressure(sk));
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPMEMORYPRESSURESCHRONO), chrono + 100);
		tcp_leave_memory_pressure(sk);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TCPMEMORYPRESSURESCHRONO), chrono + 100);

		// Orphans beyond the limit, with the caller's shift.
		int saved = sysctl_tcp_max_orphans;
		sysctl_tcp_max_orphans = 4;
		percpu_counter_add_batch(&tcp_orphan_count, 3, 0); // seen by the approximate read
		EXPECT_FALSE(tcp_check_oom(sk, 0));
		std::string log = vfs_test::captured([&] { EXPECT_TRUE(tcp_check_oom(sk, 1)); });
		EXPECT_NE(log.find("TCP: too many orphaned sockets\n"), std::string::npos) << log;
		percpu_counter_add_batch(&tcp_orphan_count, 2, 0); // seen by the approximate read
		EXPECT_TRUE(tcp_check_oom(sk, 0));
		percpu_counter_add_batch(&tcp_orphan_count, -5, 0); // seen by the approximate read
		sysctl_tcp_max_orphans = saved;
	});
}

} // namespace
