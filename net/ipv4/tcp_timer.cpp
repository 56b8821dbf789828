// TCP's time model of an unanswered connection: how long the retransmissions of a given
// count take under exponential back-off, when they have run out, how many an orphan gets,
// and the keepalive settings a socket falls back on.
#include <ombri/export.h>
#include <ombri/log2.h>
#include <ombri/net_namespace.h>
#include <ombri/tcp.h>

extern "C" {

// The initial time-out of a connection's handshake.
u32 tcp_timeout_init(struct sock *sk) { return TCP_TIMEOUT_INIT; }

// The time (ms) that `boundary` back-offs from rto_base take: doubling up to the largest
// RTO, then that much each.
unsigned int tcp_model_timeout(struct sock *sk, unsigned int boundary, unsigned int rto_base)
{
	unsigned int linear_backoff_thresh = (unsigned int)ilog2(TCP_RTO_MAX / rto_base);
	unsigned int timeout;
	if (boundary <= linear_backoff_thresh)
		timeout = ((2U << boundary) - 1) * rto_base;
	else
		timeout = ((2U << linear_backoff_thresh) - 1) * rto_base +
			  (boundary - linear_backoff_thresh) * TCP_RTO_MAX;
	return jiffies_to_msecs(timeout);
}

bool tcp_retrans_time_model(struct sock *sk, unsigned int boundary, unsigned int timeout)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (!inet_csk(sk)->icsk_retransmits)
		return false;
	if (!timeout) {
		unsigned int rto_base = TCP_RTO_MIN;
		if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
			rto_base = tcp_timeout_init(sk);
		timeout = tcp_model_timeout(sk, boundary, rto_base);
	}
	return (s32)(tcp_time_stamp(tp) - tp->retrans_stamp - timeout) >= 0;
}

// An orphan's retransmissions: the setting, none once a soft error was seen on a dying
// connection, and 8 when the setting is 0 and the connection is alive.
int tcp_orphan_retry_limit(struct sock *sk, bool alive)
{
	int retries = sock_net(sk)->ipv4.sysctl_tcp_orphan_retries;
	if (sk->sk_err_soft && !alive)
		retries = 0;
	if (!retries && alive)
		return 8;
	return retries;
}

} // extern "C"

extern "C" {

// A zero-window probe's interval: the RTO, at least the minimum, doubled per back-off.
unsigned long tcp_probe0_when(const struct sock *sk, unsigned long max_when)
{
	u32 base = inet_csk(sk)->icsk_rto > TCP_RTO_MIN ? inet_csk(sk)->icsk_rto : TCP_RTO_MIN;
	u64 when = (u64)base << inet_csk(sk)->icsk_backoff;
	return when < max_when ? (unsigned long)when : max_when;
}

// What a user time-out leaves of a probe's or a retransmission's wait.
u32 tcp_clamp_probe0_to_user_timeout(const struct sock *sk, u32 when)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (!icsk->icsk_user_timeout || !icsk->icsk_probes_tstamp)
		return when;
	s32 elapsed = (s32)(tcp_jiffies32 - icsk->icsk_probes_tstamp);
	if (elapsed < 0)
		elapsed = 0;
	s32 remaining = (s32)msecs_to_jiffies(icsk->icsk_user_timeout) - elapsed;
	if (remaining < (s32)TCP_TIMEOUT_MIN)
		remaining = TCP_TIMEOUT_MIN;
	return (u32)remaining < when ? (u32)remaining : when;
}

u32 tcp_clamp_rto_to_user_timeout(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (!icsk->icsk_user_timeout)
		return icsk->icsk_rto;
	s32 elapsed = (s32)(tcp_time_stamp(tcp_sk(sk)) - tcp_sk(sk)->retrans_stamp);
	s32 remaining = (s32)icsk->icsk_user_timeout - elapsed;
	if (remaining <= 0)
		return 1;
	u32 left = (u32)msecs_to_jiffies((unsigned int)remaining);
	return left < icsk->icsk_rto ? left : icsk->icsk_rto;
}

// Silence since the peer was last heard of: the newer of its last data and its last ACK.
u32 keepalive_time_elapsed(const struct tcp_sock *tp)
{
	const struct inet_connection_sock *icsk = &tp->inet_conn;
	u32 since_data = tcp_jiffies32 - icsk->icsk_ack.lrcvtime;
	u32 since_ack = tcp_jiffies32 - tp->rcv_tstamp;
	return since_data < since_ack ? since_data : since_ack;
}

} // extern "C"
