// TCP's transmit side: the socket clock, the pacing delay timers add, the options of
// outgoing segments, the initial receive window, and the controls of the platform's
// delayed-ACK tuning.
#include <ombri/dst.h>
#include <ombri/export.h>
#include <ombri/log2.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/snmp.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <uapi/ombri/rtnetlink.h>
#include <ombri/time64.h>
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

namespace {

inline u8 *put_be16(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
	return p + 2;
}
inline u8 *put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
	return p + 4;
}

// A timestamp: the departure time in ms plus the socket's offset.
u32 tcp_skb_tsval(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	u64 ns = skb ? skb->skb_mstamp_ns : tp->tcp_clock_cache;
	return (u32)(ns / NSEC_PER_MSEC) + tp->tsoffset;
}

} // namespace

unsigned int tcp_syn_option_set(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	unsigned int remaining = MAX_TCP_OPTION_SPACE;

	memset(opts, 0, sizeof(*opts));
	const struct dst_entry *dst = __sk_dst_get(sk);
	if (dst) {
		u32 advmss = dst_metric_raw(dst, RTAX_ADVMSS);
		if (advmss && advmss < tp->advmss)
			tp->advmss = (u16)advmss;
	}
	opts->mss = tp->advmss;
	remaining -= TCPOLEN_MSS_ALIGNED;

	if (net->ipv4.sysctl_tcp_timestamps) {
		opts->options |= OPTION_TS;
		opts->tsval = tcp_skb_tsval(tp, skb);
		opts->tsecr = tp->rx_opt.ts_recent;
		remaining -= TCPOLEN_TSTAMP_ALIGNED;
	}
	if (net->ipv4.sysctl_tcp_window_scaling) {
		opts->ws = tp->rx_opt.rcv_wscale;
		opts->options |= OPTION_WSCALE;
		remaining -= TCPOLEN_WSCALE_ALIGNED;
	}
	if (net->ipv4.sysctl_tcp_sack) {
		opts->options |= OPTION_SACK_ADVERTISE;
		// It shares the timestamps' first word.
		if (!(opts->options & OPTION_TS))
			remaining -= TCPOLEN_SACKPERM_ALIGNED;
	}
	// No Fast Open request exists until Fast Open lands: its cookie never rides here.
	return MAX_TCP_OPTION_SPACE - remaining;
}

unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int size = 0;

	memset(opts, 0, sizeof(*opts));
	if (tp->rx_opt.tstamp_ok) {
		opts->options |= OPTION_TS;
		opts->tsval = skb ? tcp_skb_tsval(tp, skb) : 0;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
	if (eff_sacks) {
		unsigned int room = (MAX_TCP_OPTION_SPACE - size - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;
		opts->num_sack_blocks = (u8)(eff_sacks < room ? eff_sacks : room);
		size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
	}
	return size;
}

// The options in their wire order: MSS, timestamps (with SACK-permitted in their first word
// when both go), SACK-permitted alone, window scale, SACK blocks with a pending D-SACK
// first, then a Fast Open cookie.
void tcp_write_options(struct tcp_sock *tp, u8 *ptr, const struct tcp_out_options *opts)
{
	u16 options = opts->options;

	if (opts->mss) {
		*ptr++ = TCPOPT_MSS;
		*ptr++ = TCPOLEN_MSS;
		ptr = put_be16(ptr, opts->mss);
	}
	if (options & OPTION_TS) {
		if (options & OPTION_SACK_ADVERTISE) {
			*ptr++ = TCPOPT_SACK_PERM;
			*ptr++ = TCPOLEN_SACK_PERM;
			options &= (u16)~OPTION_SACK_ADVERTISE;
		} else {
			*ptr++ = TCPOPT_NOP;
			*ptr++ = TCPOPT_NOP;
		}
		*ptr++ = TCPOPT_TIMESTAMP;
		*ptr++ = TCPOLEN_TIMESTAMP;
		ptr = put_be32(ptr, opts->tsval);
		ptr = put_be32(ptr, opts->tsecr);
	}
	if (options & OPTION_SACK_ADVERTISE) {
		*ptr++ = TCPOPT_NOP;
		*ptr++ = TCPOPT_NOP;
		*ptr++ = TCPOPT_SACK_PERM;
		*ptr++ = TCPOLEN_SACK_PERM;
	}
	if (options & OPTION_WSCALE) {
		*ptr++ = TCPOPT_NOP;
		*ptr++ = TCPOPT_WINDOW;
		*ptr++ = TCPOLEN_WINDOW;
		*ptr++ = opts->ws;
	}
	if (opts->num_sack_blocks) {
		unsigned int dsack = tp->rx_opt.dsack ? 1 : 0;
		*ptr++ = TCPOPT_NOP;
		*ptr++ = TCPOPT_NOP;
		*ptr++ = TCPOPT_SACK;
		*ptr++ = (u8)(TCPOLEN_SACK_BASE + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK);
		for (unsigned int i = 0; i < opts->num_sack_blocks; ++i) {
			const struct tcp_sack_block *sp =
				dsack && i == 0 ? &tp->duplicate_sack[0] : &tp->selective_acks[i - dsack];
			ptr = put_be32(ptr, sp->start_seq);
			ptr = put_be32(ptr, sp->end_seq);
		}
		tp->rx_opt.dsack = 0;
	}
	if (options & OPTION_FAST_OPEN_COOKIE) {
		const struct tcp_fastopen_cookie *foc = opts->fastopen_cookie;
		u8 *p = ptr;
		u32 len;
		if (foc->exp) {
			len = TCPOLEN_EXP_FASTOPEN_BASE + (u32)foc->len;
			*p++ = TCPOPT_EXP;
			*p++ = (u8)len;
			p = put_be16(p, TCPOPT_FASTOPEN_MAGIC);
		} else {
			len = TCPOLEN_FASTOPEN_BASE + (u32)foc->len;
			*p++ = TCPOPT_FASTOPEN;
			*p++ = (u8)len;
		}
		memcpy(p, foc->val, (size_t)foc->len);
		p += foc->len;
		if ((len & 3) == 2) {
			*p++ = TCPOPT_NOP;
			*p++ = TCPOPT_NOP;
		}
	}
}

void tcp_select_initial_window(const struct sock *sk, int __space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
			       int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd)
{
	unsigned int space = (unsigned int)(__space < 0 ? 0 : __space);

	if (*window_clamp == 0)
		*window_clamp = (65535U << TCP_MAX_WSCALE);
	if (space > *window_clamp)
		space = *window_clamp;
	// A window of whole segments, when it holds more than one.
	if (space > mss)
		space = space / mss * mss;

	if (sock_net(sk)->ipv4.sysctl_tcp_workaround_signed_windows)
		*rcv_wnd = space < 32767U ? space : 32767U;
	else
		*rcv_wnd = space < 65535U ? space : 65535U;
	if (init_rcv_wnd && *rcv_wnd > init_rcv_wnd * mss)
		*rcv_wnd = init_rcv_wnd * mss;

	*rcv_wscale = 0;
	if (wscale_ok) {
		// The shift the largest buffer this socket may grow to would need.
		u32 s = space;
		u32 rmem2 = (u32)sock_net(sk)->ipv4.sysctl_tcp_rmem[2];
		if (rmem2 > s)
			s = rmem2;
		if ((u32)sysctl_rmem_max > s)
			s = (u32)sysctl_rmem_max;
		if (s > *window_clamp)
			s = *window_clamp;
		int shift = s ? ilog2(s) - 15 : 0;
		if (shift < 0)
			shift = 0;
		if (shift > (int)TCP_MAX_WSCALE)
			shift = TCP_MAX_WSCALE;
		*rcv_wscale = (u8)shift;
	}
	u32 most = 65535U << *rcv_wscale;
	if (most < *window_clamp)
		*window_clamp = most;
}
EXPORT_SYMBOL(tcp_select_initial_window);

// The receive space in window bytes: what the buffer still takes, and all of it.
int tcp_space(const struct sock *sk)
{
	return tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf) - READ_ONCE(sk->sk_backlog.len) -
					      atomic_read(&sk->sk_rmem_alloc));
}

int tcp_full_space(const struct sock *sk) { return tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf)); }

// The window the receive buffer allows now: no window smaller than a segment or a
// sixteenth of the buffer (silly-window avoidance), grown only up to rcv_ssthresh, and
// without scaling kept as it was while it stays within a segment of what is free.
u32 __tcp_select_window(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int mss = icsk->icsk_ack.rcv_mss;
	int free_space = tcp_space(sk);
	int allowed_space = tcp_full_space(sk);
	int full_space = (int)tp->window_clamp < allowed_space ? (int)tp->window_clamp : allowed_space;

	if (mss > full_space) {
		mss = full_space;
		if (mss <= 0)
			return 0;
	}
	if (free_space < (full_space >> 1)) {
		icsk->icsk_ack.quick = 0;
		if (tcp_under_memory_pressure(sk) && tp->rcv_ssthresh > 4U * tp->advmss)
			tp->rcv_ssthresh = 4U * tp->advmss;
		free_space = free_space & ~((1 << tp->rx_opt.rcv_wscale) - 1);
		if (free_space < (allowed_space >> 4) || free_space < mss)
			return 0;
	}
	if (free_space > (int)tp->rcv_ssthresh)
		free_space = (int)tp->rcv_ssthresh;

	u32 window;
	if (tp->rx_opt.rcv_wscale) {
		u32 unit = 1U << tp->rx_opt.rcv_wscale;
		window = ((u32)free_space + unit - 1) & ~(unit - 1);
	} else {
		window = tp->rcv_wnd;
		// Keep the advertised window unless it is off by more than a segment: a window
		// changing by small amounts helps no one.
		if ((int)window <= free_space - mss || (int)window > free_space)
			window = (u32)(free_space / mss * mss);
		else if (mss == full_space && free_space > (int)window + (full_space >> 1))
			window = (u32)free_space;
	}
	return window;
}

// The window field of the next segment: never shrinking what was offered, clamped to what
// the field holds, counted when it closes or opens.
u16 tcp_select_advertised_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	u32 old_win = tp->rcv_wnd;
	s32 left = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
	u32 cur_win = left > 0 ? (u32)left : 0;
	u32 new_win = __tcp_select_window(sk);

	if (new_win < cur_win) {
		if (new_win == 0)
			NET_INC_STATS(net, OMBRI_MIB_TCPWANTZEROWINDOWADV);
		u32 unit = 1U << tp->rx_opt.rcv_wscale;
		new_win = (cur_win + unit - 1) & ~(unit - 1);
	}
	tp->rcv_wnd = new_win;
	tp->rcv_wup = tp->rcv_nxt;

	u32 most = !tp->rx_opt.rcv_wscale && net->ipv4.sysctl_tcp_workaround_signed_windows
			   ? 32767U
			   : 65535U << tp->rx_opt.rcv_wscale;
	if (new_win > most)
		new_win = most;
	new_win >>= tp->rx_opt.rcv_wscale;

	if (new_win == 0) {
		tp->pred_flags = 0;
		if (old_win)
			NET_INC_STATS(net, OMBRI_MIB_TCPTOZEROWINDOWADV);
	} else if (old_win == 0) {
		NET_INC_STATS(net, OMBRI_MIB_TCPFROMZEROWINDOWADV);
	}
	return (u16)new_win;
}
