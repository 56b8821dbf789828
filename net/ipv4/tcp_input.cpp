// TCP's receive side: the options of received segments, the timestamps kept against replayed
// old segments, and the path delay taken from acknowledgments and echoed timestamps (the
// smoothed RTT, its variance, the retransmission time-out, the windowed minimum and the
// receiver's own estimate).
#define pr_fmt(fmt) "TCP: " fmt

#include <ombri/dst.h>
#include <ombri/export.h>
#include <ombri/log2.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/rcupdate.h>
#include <ombri/snmp.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/tcp.h>
#include <ombri/time64.h>
#include <uapi/ombri/rtnetlink.h>

#include "sysctl_net_ipv4.h"

namespace {

inline u32 be16_at(const unsigned char *p) { return (u32)p[0] << 8 | p[1]; }
inline u32 be32_at(const unsigned char *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// A Fast Open cookie of len bytes: only a SYN's counts; 4 to 16 bytes are kept, any other
// non-zero length marks a malformed one.
void tcp_parse_fastopen_option(int len, const unsigned char *cookie, bool syn, struct tcp_fastopen_cookie *foc,
			       bool exp_opt)
{
	if (!foc || !syn || len < 0 || (len & 1))
		return;
	if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
		memcpy(foc->val, cookie, (size_t)len);
	else if (len != 0)
		len = -1;
	foc->len = (s8)len;
	foc->exp = exp_opt;
}

// The route's locked minimum RTO (milliseconds), else 200 ms; in microseconds.
u32 tcp_rto_min_us(const struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get(sk);
	u32 rto_min = TCP_RTO_MIN;
	if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
		rto_min = (u32)msecs_to_jiffies(dst_metric_raw(dst, RTAX_RTO_MIN));
	return jiffies_to_usecs(rto_min);
}

// One sample m (us) into the smoothed RTT (x 8) and the mean deviation (x 4), whose largest
// value over the last window of data becomes the variance the RTO uses.
void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	long m = mrtt_us;
	u32 srtt = tp->srtt_us;

	if (srtt != 0) {
		m -= (srtt >> 3);
		srtt += (u32)m;
		if (m < 0) {
			m = -m;
			m -= (tp->mdev_us >> 2);
			// A falling RTT moves mdev with a gain of 1/32, not 1/4: a sudden drop
			// should not raise the RTO.
			if (m > 0)
				m >>= 3;
		} else {
			m -= (tp->mdev_us >> 2);
		}
		tp->mdev_us += (u32)m;
		if (tp->mdev_us > tp->mdev_max_us) {
			tp->mdev_max_us = tp->mdev_us;
			if (tp->mdev_max_us > tp->rttvar_us)
				tp->rttvar_us = tp->mdev_max_us;
		}
		if (after(tp->snd_una, tp->rtt_seq)) {
			if (tp->mdev_max_us < tp->rttvar_us)
				tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
			tp->rtt_seq = tp->snd_nxt;
			tp->mdev_max_us = tcp_rto_min_us(sk);
		}
	} else {
		srtt = (u32)(m << 3);
		tp->mdev_us = (u32)(m << 1);
		u32 rto_min = tcp_rto_min_us(sk);
		tp->rttvar_us = tp->mdev_us > rto_min ? tp->mdev_us : rto_min;
		tp->mdev_max_us = tp->rttvar_us;
		tp->rtt_seq = tp->snd_nxt;
	}
	tp->srtt_us = srtt > 1 ? srtt : 1;
}

void tcp_update_rtt_min(struct sock *sk, u32 rtt_us, const int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 wlen = (u32)sock_net(sk)->ipv4.sysctl_tcp_min_rtt_wlen * HZ;
	// A delayed ACK inflates the sample; it may still lower the minimum.
	if ((flag & TCP_ACKF_ACK_MAYBE_DELAYED) && rtt_us > tcp_min_rtt(tp))
		return;
	minmax_running_min(&tp->rtt_min, wlen, tcp_jiffies32, rtt_us ? rtt_us : jiffies_to_usecs(1));
}

} // namespace

extern "C" {

void tcp_parse_options(const struct net *net, struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
		       struct tcp_fastopen_cookie *foc)
{
	const struct tcphdr *th = tcp_hdr(skb);
	int length = (int)__tcp_hdrlen(th) - (int)sizeof(struct tcphdr);
	const unsigned char *ptr = (const unsigned char *)(th + 1);

	opt_rx->saw_tstamp = 0;
	while (length > 0) {
		int opcode = *ptr++;
		if (opcode == TCPOPT_EOL)
			return;
		if (opcode == TCPOPT_NOP) {
			length--;
			continue;
		}
		// A partial option is never parsed.
		if (length < 2)
			return;
		int opsize = *ptr++;
		if (opsize < 2 || opsize > length)
			return;
		switch (opcode) {
		case TCPOPT_MSS:
			if (opsize == TCPOLEN_MSS && th->syn && !estab) {
				u16 in_mss = (u16)be16_at(ptr);
				if (in_mss) {
					if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
						in_mss = opt_rx->user_mss;
					opt_rx->mss_clamp = in_mss;
				}
			}
			break;
		case TCPOPT_WINDOW:
			if (opsize == TCPOLEN_WINDOW && th->syn && !estab && net->ipv4.sysctl_tcp_window_scaling) {
				u32 snd_wscale = *ptr;
				opt_rx->wscale_ok = 1;
				if (snd_wscale > TCP_MAX_WSCALE) {
					if (net_ratelimit())
						pr_info("%s: Illegal window scaling value %d > %u received\n", __func__,
							snd_wscale, TCP_MAX_WSCALE);
					snd_wscale = TCP_MAX_WSCALE;
				}
				opt_rx->snd_wscale = (u8)snd_wscale;
			}
			break;
		case TCPOPT_TIMESTAMP:
			if (opsize == TCPOLEN_TIMESTAMP &&
			    ((estab && opt_rx->tstamp_ok) || (!estab && net->ipv4.sysctl_tcp_timestamps))) {
				opt_rx->saw_tstamp = 1;
				opt_rx->rcv_tsval = be32_at(ptr);
				opt_rx->rcv_tsecr = be32_at(ptr + 4);
			}
			break;
		case TCPOPT_SACK_PERM:
			if (opsize == TCPOLEN_SACK_PERM && th->syn && !estab && net->ipv4.sysctl_tcp_sack) {
				opt_rx->sack_ok = TCP_SACK_SEEN;
				opt_rx->num_sacks = 0;
				opt_rx->dsack = 0;
			}
			break;
		case TCPOPT_SACK:
			if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
			    !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
				TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const unsigned char *)th);
			break;
		case TCPOPT_FASTOPEN:
			tcp_parse_fastopen_option(opsize - TCPOLEN_FASTOPEN_BASE, ptr, th->syn, foc, false);
			break;
		case TCPOPT_EXP:
			if (opsize >= TCPOLEN_EXP_FASTOPEN_BASE && be16_at(ptr) == TCPOPT_FASTOPEN_MAGIC)
				tcp_parse_fastopen_option(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2, th->syn, foc,
							  true);
			break;
		}
		ptr += opsize - 2;
		length -= opsize;
	}
}
EXPORT_SYMBOL(tcp_parse_options);

void tcp_store_ts_recent(struct tcp_sock *tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
	tp->rx_opt.ts_recent_stamp = (int)tcp_seconds();
}

// Remembers the timestamp of a segment that starts at or below the last window
// advertisement and passes the replay check.
void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
	if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup)) {
		if (tcp_paws_check(&tp->rx_opt, 0))
			tcp_store_ts_recent(tp);
	}
}

void tcp_set_rto(struct sock *sk)
{
	inet_csk(sk)->icsk_rto = __tcp_set_rto(tcp_sk(sk));
	tcp_bound_rto(sk);
}

bool tcp_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
		    struct rate_sample *rs)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	// Karn's rule: retransmitted data give no cumulative sample; a SACKed
	// never-retransmitted buffer may.
	if (seq_rtt_us < 0)
		seq_rtt_us = sack_rtt_us;

	// Else the echoed timestamp, which is the same for an original and its copy.
	if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & TCP_ACKF_ACKED)) {
		u32 delta = tcp_time_stamp(tp) - tp->rx_opt.rcv_tsecr;
		if (delta < 0x7fffffffU / 1000U) {
			if (!delta)
				delta = 1;
			seq_rtt_us = ca_rtt_us = (long)delta * 1000;
		}
	}
	rs->rtt_us = ca_rtt_us;
	if (seq_rtt_us < 0)
		return false;

	tcp_update_rtt_min(sk, (u32)ca_rtt_us, flag);
	tcp_rtt_estimator(sk, seq_rtt_us);
	tcp_set_rto(sk);
	// A valid sample ends exponential back-off.
	inet_csk(sk)->icsk_backoff = 0;
	return true;
}

void tcp_synack_rtt_meas(struct sock *sk, struct request_sock *req)
{
	struct rate_sample rs;
	long rtt_us = -1;
	memset(&rs, 0, sizeof(rs));
	if (req && !req->num_retrans && tcp_rsk(req)->snt_synack)
		rtt_us = tcp_stamp_us_delta(tcp_sk(sk)->tcp_mstamp, tcp_rsk(req)->snt_synack);
	tcp_update_rtt(sk, TCP_ACKF_SYN_ACKED, rtt_us, -1L, rtt_us, &rs);
}

// The retransmission timer after an ACK: off with nothing outstanding; a loss probe or
// reordering time-out pending gives way to what is left of the regular time-out of the
// head, counted from its transmission.
void tcp_rearm_rto(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	// A passive Fast Open child's SYN-ACK timer is this timer.
	if (rcu_access_pointer(tp->fastopen_rsk))
		return;

	if (!tp->packets_out) {
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
		return;
	}
	u32 rto = icsk->icsk_rto;
	if (icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
		struct sk_buff *head = tcp_rtx_queue_head(sk);
		if (head) {
			s64 delta_us = (s64)(tcp_skb_timestamp_us(head) + (u64)rto * jiffies_to_usecs(1) - tp->tcp_mstamp);
			rto = (u32)usecs_to_jiffies((unsigned int)(delta_us > 1 ? delta_us : 1));
		}
	}
	tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

void tcp_initialize_rcv_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int hint = tp->advmss < tp->mss_cache ? tp->advmss : tp->mss_cache;
	if (hint > tp->rcv_wnd / 2)
		hint = tp->rcv_wnd / 2;
	if (hint > TCP_MSS_DEFAULT)
		hint = TCP_MSS_DEFAULT;
	if (hint < TCP_MIN_MSS)
		hint = TCP_MIN_MSS;
	inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}
EXPORT_SYMBOL(tcp_initialize_rcv_mss);

// The receiver's RTT estimate (x 8), for receive-buffer tuning. Without window dependence
// it is smoothed with a gain of 1/8; the window-progress sample keeps the minimum, since
// it can only overstate the RTT.
void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, int win_dep)
{
	u32 new_sample = tp->rcv_rtt_est.rtt_us;
	long m = sample;
	if (new_sample != 0) {
		if (!win_dep) {
			m -= (new_sample >> 3);
			new_sample += (u32)m;
		} else {
			m <<= 3;
			if ((u32)m < new_sample)
				new_sample = (u32)m;
		}
	} else {
		new_sample = (u32)(m << 3);
	}
	tp->rcv_rtt_est.rtt_us = new_sample;
}

void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->rx_opt.rcv_tsecr == tp->rcv_rtt_last_tsecr)
		return;
	tp->rcv_rtt_last_tsecr = tp->rx_opt.rcv_tsecr;
	if (TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss) {
		u32 delta = tcp_time_stamp(tp) - tp->rx_opt.rcv_tsecr;
		if (delta < 0x7fffffffU / 1000U) {
			if (!delta)
				delta = 1;
			tcp_rcv_rtt_update(tp, delta * 1000U, 0);
		}
	}
}

} // extern "C"

extern "C" {

int tcp_win_from_space(const struct sock *sk, int space)
{
	int tcp_adv_win_scale = sock_net(sk)->ipv4.sysctl_tcp_adv_win_scale;
	return tcp_adv_win_scale <= 0 ? space >> (-tcp_adv_win_scale) : space - (space >> tcp_adv_win_scale);
}

// Receive-buffer auto-tuning, once per receiver RTT as the reader empties the queue: a
// buffer for twice what was read in the last RTT (and for its growth over the RTT before),
// counted in whole segments with their overhead, up to the namespace's largest.
void tcp_rcv_space_adjust(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_mstamp_refresh(tp);
	u32 time = tcp_stamp_us_delta(tp->tcp_mstamp, tp->rcvq_space.time);
	if (time < (tp->rcv_rtt_est.rtt_us >> 3) || tp->rcv_rtt_est.rtt_us == 0)
		return;

	int copied = (int)(tp->copied_seq - tp->rcvq_space.seq);
	if (copied > (int)tp->rcvq_space.space) {
		if (sock_net(sk)->ipv4.sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
			int space = (int)tp->rcvq_space.space;
			u64 rcvwin = ((u64)copied << 1) + 16 * tp->advmss;
			u64 grow = rcvwin * (u64)(copied - space) / (u64)space;
			rcvwin += grow << 1;

			// The memory of one full segment: its data, header room and buffer overhead.
			int rcvmem = tp->advmss + TCP_RCV_SEG_OVERHEAD;
			while (tcp_win_from_space(sk, rcvmem) < tp->advmss)
				rcvmem += 128;

			u64 rcvbuf = rcvwin / tp->advmss * (u64)rcvmem;
			u64 most = (u64)sock_net(sk)->ipv4.sysctl_tcp_rmem[2];
			if (rcvbuf > most)
				rcvbuf = most;
			if (rcvbuf > (u64)sk->sk_rcvbuf) {
				WRITE_ONCE(sk->sk_rcvbuf, (int)rcvbuf);
				tp->window_clamp = (u32)tcp_win_from_space(sk, (int)rcvbuf);
			}
		}
		tp->rcvq_space.space = (u32)copied;
	}
	tp->rcvq_space.seq = tp->copied_seq;
	tp->rcvq_space.time = tp->tcp_mstamp;
}

} // extern "C"

extern "C" {

// Quick ACKs: about half a window's worth of segments acknowledged one by one.
void tcp_incr_quickack(struct sock *sk, unsigned int max_quickacks)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned int rcv_mss = icsk->icsk_ack.rcv_mss ? icsk->icsk_ack.rcv_mss : TCP_MIN_MSS;
	unsigned int quickacks = tcp_sk(sk)->rcv_wnd / (2 * rcv_mss);
	if (quickacks == 0)
		quickacks = 2;
	if (quickacks > max_quickacks)
		quickacks = max_quickacks;
	if (quickacks > icsk->icsk_ack.quick)
		icsk->icsk_ack.quick = (u8)quickacks;
}

void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	tcp_incr_quickack(sk, max_quickacks);
	icsk->icsk_ack.pingpong = 0;
	icsk->icsk_ack.ato = TCP_ATO_MIN;
}

bool tcp_in_quickack_mode(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct dst_entry *dst = __sk_dst_get(sk);
	return (dst && dst_metric_raw(dst, RTAX_QUICKACK)) ||
	       (icsk->icsk_ack.quick && icsk->icsk_ack.pingpong < TCP_PINGPONG_THRESH);
}

// The peer's segment size as received, for the delayed-ACK decision: a full segment sets
// it; two equal smaller ones in a row (not ending a push) adopt their size; anything
// else marks the ACK as pushed.
void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	unsigned int lss = icsk->icsk_ack.last_seg_size;
	icsk->icsk_ack.last_seg_size = 0;

	unsigned int len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
	if (len >= icsk->icsk_ack.rcv_mss) {
		icsk->icsk_ack.rcv_mss = (u16)(len < tp->advmss ? len : tp->advmss);
		if (len > icsk->icsk_ack.rcv_mss + MAX_TCP_OPTION_SPACE) {
			static bool warned;
			if (!warned) {
				warned = true;
				rcu_read_lock();
				const struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), skb->skb_iif);
				pr_warn("%s: Driver has suspect GRO implementation, TCP performance may be compromised.\n",
					dev ? dev->name : "Unknown driver");
				rcu_read_unlock();
			}
		}
		return;
	}
	len += (unsigned int)(skb->data - skb_transport_header(skb));
	const struct tcphdr *th = tcp_hdr(skb);
	if (len >= TCP_MSS_DEFAULT + sizeof(struct tcphdr) ||
	    (len >= TCP_MIN_MSS + sizeof(struct tcphdr) && !(th->fin || th->syn || th->psh || th->urg))) {
		len -= tp->tcp_header_len;
		icsk->icsk_ack.last_seg_size = (u16)len;
		if (len == lss) {
			icsk->icsk_ack.rcv_mss = (u16)len;
			return;
		}
	}
	if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
		icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
	icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
}

// The delayed-ACK time-out follows the gaps between received segments: halved toward
// short gaps, never beyond the RTO; a long silence brings quick ACKs back.
void tcp_update_ato(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = tcp_jiffies32;
	if (!icsk->icsk_ack.ato) {
		// The first data: quick ACKs while the peer's window opens.
		tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
		icsk->icsk_ack.ato = TCP_ATO_MIN;
	} else {
		u32 m = now - icsk->icsk_ack.lrcvtime;
		if (m <= TCP_ATO_MIN / 2) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
		} else if (m < icsk->icsk_ack.ato) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + m;
			if (icsk->icsk_ack.ato > icsk->icsk_rto)
				icsk->icsk_ack.ato = icsk->icsk_rto;
		} else if (m > icsk->icsk_rto) {
			tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
			sk_mem_reclaim(sk);
		}
	}
	icsk->icsk_ack.lrcvtime = now;
}

} // extern "C"

extern "C" {

// ACKs in answer to out-of-window segments go at most once per tcp_invalid_ratelimit; a data
// segment without SYN is never held back, since its ACK may be what the peer waits for.
bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx, u32 *last_oow_ack_time)
{
	if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !tcp_hdr(skb)->syn)
		return false;
	if (*last_oow_ack_time) {
		s32 elapsed = (s32)(tcp_jiffies32 - *last_oow_ack_time);
		if (0 <= elapsed && elapsed < net->ipv4.sysctl_tcp_invalid_ratelimit) {
			NET_INC_STATS(net, mib_idx);
			return true;
		}
	}
	*last_oow_ack_time = tcp_jiffies32;
	return false;
}

} // extern "C"

extern "C" {

// The fast path only while nothing unusual is pending: no out-of-order data, an open
// window, room in the receive buffer, no urgent data.
void tcp_fast_path_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (RB_EMPTY_ROOT(&tp->out_of_order_queue) && tp->rcv_wnd &&
	    atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf && !tp->urg_data)
		tcp_fast_path_on(tp);
}

// Twice the window per RTT in slow start, 1.2 times it after, by default: the rate the
// stack paces at, bytes per second.
void tcp_set_pacing_rate(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u64 rate = (u64)tp->mss_cache * ((USEC_PER_SEC / 100) << 3);
	if (tp->snd_cwnd < tp->snd_ssthresh / 2)
		rate *= (u64)sock_net(sk)->ipv4.sysctl_tcp_pacing_ss_ratio;
	else
		rate *= (u64)sock_net(sk)->ipv4.sysctl_tcp_pacing_ca_ratio;
	rate *= tp->snd_cwnd > tp->packets_out ? tp->snd_cwnd : tp->packets_out;
	if (tp->srtt_us)
		rate /= tp->srtt_us;
	unsigned long most = READ_ONCE(sk->sk_max_pacing_rate);
	WRITE_ONCE(sk->sk_pacing_rate, rate < most ? (unsigned long)rate : most);
}

// Room for the congestion window's worth of full segments, twice over (or as the algorithm
// asks), when memory allows and the window is what limits the sender.
void tcp_expand_sndbuf_and_wake(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !tcp_under_memory_pressure(sk) &&
	    sk_memory_allocated(sk) < sysctl_tcp_mem[0] && tcp_packets_in_flight(tp) < tp->snd_cwnd) {
		u32 mss = tp->mss_cache > tp->rx_opt.mss_clamp ? tp->mss_cache : tp->rx_opt.mss_clamp;
		// A segment's memory: header room and shared-info overhead, rounded to the
		// allocator's size, then the buffer descriptor.
		u64 per_mss = roundup_pow_of_two(mss + 704) + 256;
		u32 nr_segs = tp->snd_cwnd > TCP_INIT_CWND ? tp->snd_cwnd : TCP_INIT_CWND;
		if (tp->reordering + 1 > nr_segs)
			nr_segs = tp->reordering + 1;
		const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
		u32 factor = ca && ca->sndbuf_expand ? ca->sndbuf_expand(sk) : 2;
		u64 sndmem = (u64)factor * nr_segs * per_mss;
		if ((u64)sk->sk_sndbuf < sndmem) {
			u64 most = (u64)sock_net(sk)->ipv4.sysctl_tcp_wmem[2];
			WRITE_ONCE(sk->sk_sndbuf, (int)(sndmem < most ? sndmem : most));
		}
		tp->snd_cwnd_stamp = tcp_jiffies32;
	}
	if (sk->sk_write_space)
		sk->sk_write_space(sk);
}

} // extern "C"
