// TCP's probes for a lost tail: when the tail-loss probe is due after a flight.
#include <ombri/export.h>
#include <ombri/net_namespace.h>
#include <ombri/tcp.h>

extern "C" {

// What is left of the regular time-out of the oldest outstanding buffer, in microseconds.
s64 tcp_rto_delta_us(const struct sock *sk)
{
	const struct sk_buff *skb = tcp_rtx_queue_head(sk);
	u32 rto = inet_csk(sk)->icsk_rto;
	if (!skb)
		return (s64)jiffies_to_usecs(rto);
	u64 rto_time_stamp_us = tcp_skb_timestamp_us(skb) + jiffies_to_usecs(rto);
	return (s64)(rto_time_stamp_us - tcp_sk(sk)->tcp_mstamp);
}

// The probe waits two smoothed RTTs (srtt_us holds eight), time enough for an ordinary
// ACK and a delayed one to come back first, plus a minimum RTO when only one segment is
// out (its ACK may be delayed) and two ticks otherwise; never past the RTO.
bool tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int early_retrans = sock_net(sk)->ipv4.sysctl_tcp_early_retrans;

	// A passive Fast Open child's retransmit timer serves its SYN-ACK.
	if (rcu_access_pointer(tp->fastopen_rsk))
		return false;
	if ((early_retrans != 3 && early_retrans != 4) || !tp->packets_out || !tcp_is_sack(tp) ||
	    (icsk->icsk_ca_state != TCP_CA_Open && icsk->icsk_ca_state != TCP_CA_CWR))
		return false;

	u32 timeout;
	if (tp->srtt_us) {
		timeout = (u32)usecs_to_jiffies(tp->srtt_us >> 2);
		if (tp->packets_out == 1)
			timeout += TCP_RTO_MIN;
		else
			timeout += TCP_TIMEOUT_MIN;
	} else {
		timeout = TCP_TIMEOUT_INIT;
	}

	s64 rto_delta_us = advancing_rto ? (s64)jiffies_to_usecs(icsk->icsk_rto) : tcp_rto_delta_us(sk);
	if (rto_delta_us > 0) {
		u32 until_rto = (u32)usecs_to_jiffies((unsigned int)rto_delta_us);
		if (until_rto < timeout)
			timeout = until_rto;
	}
	tcp_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
	return true;
}

} // extern "C"
