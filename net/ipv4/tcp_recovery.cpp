// RACK's time-based loss detection: the reordering window, a buffer's remaining time, the
// reference of the most recently sent buffer known delivered, and the window's adaptation
// to D-SACKs.
#include <ombri/export.h>
#include <ombri/net_namespace.h>
#include <ombri/tcp.h>

extern "C" {

u32 tcp_rack_reo_wnd(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (!tp->reord_seen) {
		// Without reordering seen, behave as the duplicate-ACK threshold: no extra wait
		// in recovery or once enough segments are SACKed.
		if (inet_csk(sk)->icsk_ca_state >= TCP_CA_Recovery)
			return 0;
		if (tp->sacked_out >= tp->reordering &&
		    !(sock_net(sk)->ipv4.sysctl_tcp_recovery & TCP_RACK_NO_DUPTHRESH))
			return 0;
	}
	u32 wnd = (tcp_min_rtt(tp) >> 2) * tp->rack.reo_wnd_steps;
	u32 srtt = tp->srtt_us >> 3;
	return wnd < srtt ? wnd : srtt;
}

s32 tcp_rack_skb_timeout(struct tcp_sock *tp, struct sk_buff *skb, u32 reo_wnd)
{
	return (s32)(tp->rack.rtt_us + reo_wnd - tcp_stamp_us_delta(tp->tcp_mstamp, tcp_skb_timestamp_us(skb)));
}

// Was (t1, seq1) sent after (t2, seq2)?
static bool tcp_rack_sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2)
{
	return t1 > t2 || (t1 == t2 && after(seq1, seq2));
}

void tcp_rack_advance(struct tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time)
{
	u32 rtt_us = tcp_stamp_us_delta(tp->tcp_mstamp, xmit_time);
	// A retransmission acknowledged faster than the path allows was answered for the
	// original: ambiguous, so it does not move the reference.
	if (rtt_us < tcp_min_rtt(tp) && (sacked & TCPCB_RETRANS))
		return;
	tp->rack.advanced = 1;
	tp->rack.rtt_us = rtt_us;
	if (tcp_rack_sent_after(xmit_time, tp->rack.mstamp, end_seq, tp->rack.end_seq)) {
		tp->rack.mstamp = xmit_time;
		tp->rack.end_seq = end_seq;
	}
}

void tcp_rack_update_reo_wnd(struct sock *sk, struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if ((sock_net(sk)->ipv4.sysctl_tcp_recovery & TCP_RACK_STATIC_REO_WND) || !rs->prior_delivered)
		return;
	// One D-SACK per round trip counts.
	if (before(rs->prior_delivered, tp->rack.last_delivered))
		tp->rack.dsack_seen = 0;
	if (tp->rack.dsack_seen) {
		tp->rack.reo_wnd_steps = (u8)(tp->rack.reo_wnd_steps < 0xFF ? tp->rack.reo_wnd_steps + 1 : 0xFF);
		tp->rack.dsack_seen = 0;
		tp->rack.last_delivered = tp->delivered;
		tp->rack.reo_wnd_persist = TCP_RACK_RECOVERY_THRESH;
	} else if (!tp->rack.reo_wnd_persist) {
		tp->rack.reo_wnd_steps = 1;
	}
}

} // extern "C"

extern "C" {

// Walks the sent buffers in send order up to the RACK reference: those past their time
// are lost; of the rest, the longest time left is returned in *reo_timeout.
static void tcp_rack_detect_loss(struct sock *sk, u32 *reo_timeout)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 reo_wnd = tcp_rack_reo_wnd(sk);
	*reo_timeout = 0;
	struct sk_buff *skb, *n;
	list_for_each_entry_safe(skb, n, &tp->tsorted_sent_queue, tcp_tsorted_anchor) {
		struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
		// Lost and not yet sent again: nothing to decide.
		if ((scb->sacked & TCPCB_LOST) && !(scb->sacked & TCPCB_SACKED_RETRANS))
			continue;
		if (!tcp_rack_sent_after(tp->rack.mstamp, tcp_skb_timestamp_us(skb), tp->rack.end_seq, scb->end_seq))
			break;
		s32 remaining = tcp_rack_skb_timeout(tp, skb, reo_wnd);
		if (remaining <= 0) {
			tcp_mark_skb_lost(sk, skb);
			list_del_init(&skb->tcp_tsorted_anchor);
		} else if ((u32)remaining > *reo_timeout) {
			*reo_timeout = (u32)remaining;
		}
	}
}

bool tcp_rack_mark_lost(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tp->rack.advanced)
		return false;
	tp->rack.advanced = 0;
	u32 timeout;
	tcp_rack_detect_loss(sk, &timeout);
	if (timeout) {
		// Two ticks more, so that the timer fires after the window has passed.
		u32 when = (u32)usecs_to_jiffies(timeout) + TCP_TIMEOUT_MIN;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_REO_TIMEOUT, when, inet_csk(sk)->icsk_rto);
	}
	return !!timeout;
}

} // extern "C"
