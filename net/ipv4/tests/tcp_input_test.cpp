// Reception's small decisions: the header prediction that PSH keeps and URG, a new window or
// another header length defeat; when the fast path is allowed; the pacing rate in slow start
// and after; and the send buffer grown for the congestion window.
#include <gtest/gtest.h>

#include "tcp_fixture.h"
#include "../sysctl_net_ipv4.h"

namespace {

using namespace tcp_test;
using tcp_test::run;

struct sk_buff *header(u8 doff_words, u8 flags, u16 window, u8 reserved = 0)
{
	struct sk_buff *skb = segment(flags, std::vector<u8>((doff_words - 5) * 4, 1));
	u8 *h = skb_transport_header(skb);
	h[12] = (u8)(doff_words << 4 | reserved);
	h[14] = (u8)(window >> 8);
	h[15] = (u8)window;
	return skb;
}

TEST(TcpInput, HeaderPrediction)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		tp->tcp_header_len = 32;
		tp->snd_wnd = 29200;
		tcp_fast_path_on(tp);
		const struct {
			const char *what;
			u8 doff, flags;
			u16 window;
			u8 reserved;
			bool hit;
		} cases[] = {
			{"a bare ACK", 8, TCPHDR_ACK, 29200, 0, true},
			{"with PSH", 8, TCPHDR_ACK | TCPHDR_PSH, 29200, 0, true},
			{"reserved bits", 8, TCPHDR_ACK, 29200, 0xf, true},
			{"URG", 8, TCPHDR_ACK | TCPHDR_URG, 29200, 0, false},
			{"FIN", 8, TCPHDR_ACK | TCPHDR_FIN, 29200, 0, false},
			{"ECE", 8, TCPHDR_ACK | TCPHDR_ECE, 29200, 0, false},
			{"a new window", 8, TCPHDR_ACK, 29201, 0, false},
			{"no timestamps", 5, TCPHDR_ACK, 29200, 0, false},
			{"no ACK", 8, TCPHDR_PSH, 29200, 0, false},
		};
		for (auto &c : cases) {
			struct sk_buff *skb = header(c.doff, c.flags, c.window, c.reserved);
			EXPECT_EQ(tcp_header_predicted(tp, tcp_hdr(skb)), c.hit) << c.what;
			kfree_skb(skb);
		}
		// A scaled window is predicted in its field's units.
		tp->rx_opt.snd_wscale = 7;
		tp->snd_wnd = 29200 << 7;
		tcp_fast_path_on(tp);
		struct sk_buff *skb = header(8, TCPHDR_ACK, 29200);
		EXPECT_TRUE(tcp_header_predicted(tp, tcp_hdr(skb)));
		kfree_skb(skb);

		// Only with nothing unusual pending.
		struct sock *sk = s.sk();
		sk->sk_rcvbuf = 100000;
		tp->rcv_wnd = 1000;
		tp->pred_flags = 0;
		tp->urg_data = TCP_URG_NOTYET;
		tcp_fast_path_check(sk);
		EXPECT_EQ(tp->pred_flags, 0u);
		tp->urg_data = 0;
		tp->rcv_wnd = 0;
		tcp_fast_path_check(sk);
		EXPECT_EQ(tp->pred_flags, 0u);
		tp->rcv_wnd = 1000;
		atomic_set(&sk->sk_rmem_alloc, 100000);
		tcp_fast_path_check(sk);
		EXPECT_EQ(tp->pred_flags, 0u);
		atomic_set(&sk->sk_rmem_alloc, 0);
		tcp_fast_path_check(sk);
		EXPECT_NE(tp->pred_flags, 0u);
	});
}

TEST(TcpInput, PacingRate)
{
	run([] {
		init_net.ipv4.sysctl_tcp_pacing_ss_ratio = 200;
		init_net.ipv4.sysctl_tcp_pacing_ca_ratio = 120;
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		sk->sk_max_pacing_rate = ~0UL;
		tp->mss_cache = 1448;
		tp->srtt_us = 8 * 100000;
		const struct {
			u32 cwnd, ssthresh, packets_out;
			unsigned long rate;
		} cases[] = {
			{10, TCP_INFINITE_SSTHRESH, 0, 289600}, // twice 10 x 1448 per 100 ms
			{10, 22, 0, 289600},
			{10, 21, 0, 173760},                    // 1.2 times from half ssthresh (21 / 2 = 10) on
			{10, 20, 20, 347520},                   // a flight above the window counts
		};
		for (auto &c : cases) {
			tp->snd_cwnd = c.cwnd;
			tp->snd_ssthresh = c.ssthresh;
			tp->packets_out = c.packets_out;
			tcp_set_pacing_rate(sk);
			EXPECT_EQ(sk->sk_pacing_rate, c.rate) << c.cwnd << " " << c.ssthresh << " " << c.packets_out;
		}
		sk->sk_max_pacing_rate = 100000;
		tcp_set_pacing_rate(sk);
		EXPECT_EQ(sk->sk_pacing_rate, 100000u);
		// Without an RTT the rate is the cap.
		tp->srtt_us = 0;
		tcp_set_pacing_rate(sk);
		EXPECT_EQ(sk->sk_pacing_rate, 100000u);
		tp->packets_out = 0;
		init_net.ipv4.sysctl_tcp_pacing_ss_ratio = 0;
		init_net.ipv4.sysctl_tcp_pacing_ca_ratio = 0;
	});
}

int write_spaces;
void count_write_space(struct sock *) { write_spaces++; }

TEST(TcpInput, SendBufferGrowsWithTheWindow)
{
	run([] {
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		// The tests' protocol charges no memory of its own; this one counts for TCP's limits.
		static atomic_long_t allocated;
		static struct proto charged = inet_stream::proto;
		charged.memory_allocated = &allocated;
		struct proto *saved = sk->sk_prot;
		sk->sk_prot = &charged;
		sk->sk_write_space = count_write_space;
		write_spaces = 0;
		long saved_mem = sysctl_tcp_mem[0];
		sysctl_tcp_mem[0] = 1000;
		init_net.ipv4.sysctl_tcp_wmem[2] = 4194304;
		tp->mss_cache = 1448;
		tp->rx_opt.mss_clamp = 1460;
		tp->reordering = 3;
		tp->snd_cwnd = 20;
		sk->sk_sndbuf = 16384;
		tcp_expand_sndbuf_and_wake(sk);
		EXPECT_EQ(sk->sk_sndbuf, 2 * 20 * (4096 + 256)); // 1460 + 704 rounds to 4096
		EXPECT_EQ(write_spaces, 1);
		// At least 10 segments, or reordering + 1.
		tp->snd_cwnd = 4;
		sk->sk_sndbuf = 16384;
		tcp_expand_sndbuf_and_wake(sk);
		EXPECT_EQ(sk->sk_sndbuf, 2 * 10 * 4352);
		tp->reordering = 30;
		tcp_expand_sndbuf_and_wake(sk);
		EXPECT_EQ(sk->sk_sndbuf, 2 * 31 * 4352);
		// Capped by tcp_wmem[2]; never shrunk; not with the window unused, a locked
		// buffer, pressure or memory above tcp_mem[0]; the writer is woken regardless.
		init_net.ipv4.sysctl_tcp_wmem[2] = 100000;
		sk->sk_sndbuf = 16384;
		tcp_expand_sndbuf_and_wake(sk);
		EXPECT_EQ(sk->sk_sndbuf, 100000);
		init_net.ipv4.sysctl_tcp_wmem[2] = 4194304;
		tcp_expand_sndbuf_and_wake(sk);
		EXPECT_EQ(sk->sk_sndbuf, 2 * 31 * 4352);
		tp->packets_out = 4;
		sk->sk_sndbuf = 16384;
		tcp_expand_sndbuf_and_wake(sk);
		EXPECT_EQ(sk->sk_sndbuf, 16384);
		tp->packets_out = 0;
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		tcp_expand_sndbuf_and_wake(sk);
		EXPECT_EQ(sk->sk_sndbuf, 16384);
		sk->sk_userlocks &= ~SOCK_SNDBUF_LOCK;
		atomic_long_set(&allocated, 1000);
		tcp_expand_sndbuf_and_wake(sk);
		EXPECT_EQ(sk->sk_sndbuf, 16384);
		atomic_long_set(&allocated, 0);
		EXPECT_EQ(write_spaces, 8);
		sysctl_tcp_mem[0] = saved_mem;
		sk->sk_prot = saved;
	});
}

} // namespace
