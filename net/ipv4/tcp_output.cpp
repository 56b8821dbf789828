// TCP's transmit side: the socket clock, the pacing delay timers add, and the controls of
// the platform's delayed-ACK tuning.
#include <ombri/sysctl.h>
#include <ombri/timekeeping.h>
#include <ombri/tcp.h>

#include "sysctl_net_ipv4.h"

int sysctl_tcp_delack_seg = 1;
int sysctl_tcp_use_userconfig;

// Full-sized segments that may arrive unacknowledged before an ACK goes at once. The
// default of 1 lies below what a write may set, so a write of 1 to 9 is refused and only
// tcp_use_userconfig brings the value back to 1.
int tcp_delack_seg_min = 10;
int tcp_delack_seg_max = 60;
int tcp_use_userconfig_min = 0;
int tcp_use_userconfig_max = 1;

int tcp_proc_delayed_ack_control(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int tcp_use_userconfig_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (write && ret == 0 && sysctl_tcp_use_userconfig == 0)
		sysctl_tcp_delack_seg = 1;
	return ret;
}

// The socket's clock: nanoseconds of the monotonic clock, cached per socket with its
// microseconds for RTT samples, pacing and RACK; seconds for the timestamp store.
u64 tcp_clock_ns(void) { return ktime_get_ns(); }

u32 tcp_seconds(void) { return (u32)(tcp_clock_ns() / NSEC_PER_SEC); }

void tcp_mstamp_refresh(struct tcp_sock *tp)
{
	u64 val = tcp_clock_ns();
	tp->tcp_clock_cache = val;
	tp->tcp_mstamp = val / NSEC_PER_USEC;
}

// How long the head of the queue still waits for its departure time, for timers to add.
u64 tcp_pacing_delay_ns(const struct sock *sk, const struct sk_buff *skb)
{
	s64 delay = (s64)(skb ? skb->skb_mstamp_ns : tcp_sk(sk)->tcp_wstamp_ns) - (s64)tcp_sk(sk)->tcp_clock_cache;
	return delay > 0 ? (u64)delay : 0;
}

void tcp_reset_xmit_timer(struct sock *sk, const int what, unsigned long when, const unsigned long max_when)
{
	when += nsecs_to_jiffies(tcp_pacing_delay_ns(sk, tcp_rtx_queue_head(sk)));
	inet_csk_reset_xmit_timer(sk, what, when, max_when);
}
