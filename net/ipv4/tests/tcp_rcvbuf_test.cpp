// Receive-buffer auto-tuning: twice what the reader took in one receiver RTT, with its
// growth, in whole segments with their overhead, up to tcp_rmem[2]; only once an RTT has
// passed (on the virtual clock), never below the buffer a user locked or when moderation is off.
#include <gtest/gtest.h>

#include "tcp_fixture.h"

namespace {

using namespace tcp_test;
using tcp_test::run;

// The reader took `read` bytes over `ticks_taken` of the virtual clock (4 ms each).
void reader_round(struct tcp_sock *tp, u32 space, u32 read, unsigned long ticks_taken = 3)
{
	tp->rcvq_space.space = space;
	tp->rcvq_space.seq = 1000;
	tcp_mstamp_refresh(tp);
	tp->rcvq_space.time = tp->tcp_mstamp;
	ticks(ticks_taken);
	tp->copied_seq = 1000 + read;
}

TEST(TcpRcvBuf, GrowsWithWhatOneRttRead)
{
	run([] {
		init_net.ipv4.sysctl_tcp_adv_win_scale = 1;
		init_net.ipv4.sysctl_tcp_moderate_rcvbuf = 1;
		init_net.ipv4.sysctl_tcp_rmem[2] = 6291456;
		tcp_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = s.tp();
		tp->advmss = 1448;
		tp->rcv_rtt_est.rtt_us = 8 * 10000;
		sk->sk_rcvbuf = 131072;
		EXPECT_EQ(tcp_win_from_space(sk, 490560), 245280);

		reader_round(tp, 14480, 28960);
		tcp_rcv_space_adjust(sk);
		EXPECT_EQ(sk->sk_rcvbuf, 490560);
		EXPECT_EQ(tp->window_clamp, 245280u);
		EXPECT_EQ(tp->rcvq_space.space, 28960u);
		EXPECT_EQ(tp->rcvq_space.seq, tp->copied_seq);
		EXPECT_EQ(tp->rcvq_space.time, tp->tcp_mstamp);

		// Capped at tcp_rmem[2].
		init_net.ipv4.sysctl_tcp_rmem[2] = 300000;
		sk->sk_rcvbuf = 131072;
		reader_round(tp, 14480, 28960);
		tcp_rcv_space_adjust(sk);
		EXPECT_EQ(sk->sk_rcvbuf, 300000);
		EXPECT_EQ(tp->window_clamp, 150000u);
		init_net.ipv4.sysctl_tcp_rmem[2] = 6291456;

		// No more read than last time: the space stays, nothing grows.
		sk->sk_rcvbuf = 131072;
		tp->window_clamp = 1;
		reader_round(tp, 14480, 14480);
		tcp_rcv_space_adjust(sk);
		EXPECT_EQ(sk->sk_rcvbuf, 131072);
		EXPECT_EQ(tp->rcvq_space.space, 14480u);
		// A locked buffer or moderation off: the space is taken, the buffer kept.
		sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		reader_round(tp, 14480, 28960);
		tcp_rcv_space_adjust(sk);
		EXPECT_EQ(sk->sk_rcvbuf, 131072);
		EXPECT_EQ(tp->rcvq_space.space, 28960u);
		sk->sk_userlocks &= ~SOCK_RCVBUF_LOCK;
		init_net.ipv4.sysctl_tcp_moderate_rcvbuf = 0;
		reader_round(tp, 14480, 28960);
		tcp_rcv_space_adjust(sk);
		EXPECT_EQ(sk->sk_rcvbuf, 131072);
		init_net.ipv4.sysctl_tcp_moderate_rcvbuf = 1;
		// Without a receiver RTT, or before one RTT passed, nothing at all.
		tp->rcv_rtt_est.rtt_us = 0;
		reader_round(tp, 14480, 28960);
		tcp_rcv_space_adjust(sk);
		EXPECT_EQ(tp->rcvq_space.space, 14480u);
		tp->rcv_rtt_est.rtt_us = 8 * 10000; // 10 ms
		reader_round(tp, 14480, 28960, 2);
		tcp_rcv_space_adjust(sk);
		EXPECT_EQ(tp->rcvq_space.space, 14480u);
		EXPECT_EQ(tp->rcvq_space.seq, 1000u);
		init_net.ipv4.sysctl_tcp_adv_win_scale = 0;
		init_net.ipv4.sysctl_tcp_moderate_rcvbuf = 0;
	});
}

} // namespace
