// TCP's delivery-rate samples: each sent buffer remembers how much had been delivered when
// it left, and each ACK turns the newest delivered buffer's record into a rate over the
// longer of its send and its acknowledgment phase.
#include <ombri/export.h>
#include <ombri/tcp.h>

extern "C" {

void tcp_rate_skb_sent(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// A flight starting from nothing starts both clocks at this send.
	if (!tp->packets_out) {
		u64 tstamp_us = tcp_skb_timestamp_us(skb);
		tp->first_tx_mstamp = tstamp_us;
		tp->delivered_mstamp = tstamp_us;
	}
	TCP_SKB_CB(skb)->tx.first_tx_mstamp = tp->first_tx_mstamp;
	TCP_SKB_CB(skb)->tx.delivered_mstamp = tp->delivered_mstamp;
	TCP_SKB_CB(skb)->tx.delivered = tp->delivered;
	TCP_SKB_CB(skb)->tx.is_app_limited = tp->app_limited ? 1 : 0;
}

void tcp_rate_skb_delivered(struct sock *sk, struct sk_buff *skb, struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
	if (!scb->tx.delivered_mstamp)
		return;
	if (!rs->prior_delivered || after(scb->tx.delivered, rs->prior_delivered)) {
		rs->prior_delivered = scb->tx.delivered;
		rs->prior_mstamp = scb->tx.delivered_mstamp;
		rs->is_app_limited = scb->tx.is_app_limited;
		rs->is_retrans = scb->sacked & TCPCB_RETRANS;
		// The send phase: from the first send of its flight to this buffer's.
		tp->first_tx_mstamp = tcp_skb_timestamp_us(skb);
		rs->interval_us = (long)tcp_stamp_us_delta(tp->first_tx_mstamp, scb->tx.first_tx_mstamp);
	}
	// Taken once: a SACKed buffer is not sampled again when acknowledged.
	if (scb->sacked & TCPCB_SACKED_ACKED)
		scb->tx.delivered_mstamp = 0;
}

void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, struct rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->app_limited && after(tp->delivered, tp->app_limited))
		tp->app_limited = 0;
	if (delivered)
		tp->delivered_mstamp = tp->tcp_mstamp;
	rs->acked_sacked = delivered;
	rs->losses = (int)lost;

	if (!rs->prior_mstamp || is_sack_reneg) {
		rs->delivered = -1;
		rs->interval_us = -1;
		return;
	}
	rs->delivered = (s32)(tp->delivered - rs->prior_delivered);

	// The longer phase bounds the rate: a burst of ACKs cannot make it faster than the
	// data were sent, nor a burst of sends faster than they were acknowledged.
	u32 snd_us = (u32)rs->interval_us;
	u32 ack_us = tcp_stamp_us_delta(tp->tcp_mstamp, rs->prior_mstamp);
	rs->interval_us = snd_us > ack_us ? snd_us : ack_us;
	rs->snd_interval_us = snd_us;
	rs->rcv_interval_us = ack_us;

	// Shorter than the minimum RTT cannot be a real delivery interval.
	if (rs->interval_us < (long)tcp_min_rtt(tp)) {
		rs->interval_us = -1;
		return;
	}
	if (!rs->is_app_limited ||
	    (u64)rs->delivered * tp->rate_interval_us >= (u64)tp->rate_delivered * (u64)rs->interval_us) {
		tp->rate_delivered = (u32)rs->delivered;
		tp->rate_interval_us = (u32)rs->interval_us;
		tp->rate_app_limited = rs->is_app_limited;
	}
}

void tcp_rate_check_app_limited(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->write_seq - tp->snd_nxt < tp->mss_cache && sk_wmem_alloc_get(sk) < TCP_SMALL_BUF_TRUESIZE &&
	    tcp_packets_in_flight(tp) < tp->snd_cwnd && tp->lost_out <= tp->retrans_out) {
		u32 limit = tp->delivered + tcp_packets_in_flight(tp);
		tp->app_limited = limit ? limit : 1;
	}
}

} // extern "C"
