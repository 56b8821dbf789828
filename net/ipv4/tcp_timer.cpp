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
