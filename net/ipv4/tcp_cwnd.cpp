// TCP's congestion-window states: changing state, starting, pacing (proportional rate
// reduction) and ending a window reduction, entering CWR and Recovery, the initial and
// restart windows, Reno's duplicate-ACK accounting, and the outcome of a path-MTU probe.
#include <ombri/dst.h>
#include <ombri/export.h>
#include <ombri/net_namespace.h>
#include <ombri/snmp.h>
#include <ombri/tcp.h>
#include <uapi/ombri/rtnetlink.h>

extern "C" {

void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state & 0x3f;
}

static void tcp_ca_event(struct sock *sk, enum tcp_ca_event event)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->cwnd_event)
		icsk->icsk_ca_ops->cwnd_event(sk, event);
}

void tcp_init_undo(struct tcp_sock *tp)
{
	tp->undo_marker = tp->snd_una;
	// With nothing retransmitted there is nothing to prove spurious.
	tp->undo_retrans = tp->retrans_out ? (int)tp->retrans_out : -1;
}

void tcp_clear_retrans(struct tcp_sock *tp)
{
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = -1;
	tp->sacked_out = 0;
}

void tcp_init_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->high_seq = tp->snd_nxt;
	tp->tlp_high_seq = 0;
	tp->snd_cwnd_cnt = 0;
	tp->prior_cwnd = tp->snd_cwnd;
	tp->prr_delivered = 0;
	tp->prr_out = 0;
	tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

// RFC 6937: while more is in flight than ssthresh, send in proportion to what is delivered
// so that the window reaches ssthresh as the recovery ends; below it, grow back by what
// arrives (one more when retransmissions are getting through).
void tcp_cwnd_reduction(struct sock *sk, int newly_acked_sacked, int flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (newly_acked_sacked <= 0 || WARN_ON_ONCE(!tp->prior_cwnd))
		return;
	tp->prr_delivered += (u32)newly_acked_sacked;

	int delta = (int)tp->snd_ssthresh - (int)tcp_packets_in_flight(tp);
	int sndcnt;
	if (delta < 0) {
		u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;
		sndcnt = (int)(dividend / tp->prior_cwnd) - (int)tp->prr_out;
	} else if ((flag & TCP_ACKF_RETRANS_DATA_ACKED) && !(flag & TCP_ACKF_LOST_RETRANS)) {
		int more = (int)(tp->prr_delivered - tp->prr_out);
		if (more < newly_acked_sacked)
			more = newly_acked_sacked;
		sndcnt = delta < more + 1 ? delta : more + 1;
	} else {
		sndcnt = delta < newly_acked_sacked ? delta : newly_acked_sacked;
	}
	// A reduction that has sent nothing yet sends one: the retransmission.
	int floor = tp->prr_out ? 0 : 1;
	if (sndcnt < floor)
		sndcnt = floor;
	tp->snd_cwnd = tcp_packets_in_flight(tp) + (u32)sndcnt;
}

void tcp_end_cwnd_reduction(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (inet_csk(sk)->icsk_ca_ops->cong_control)
		return;
	if (tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
	    (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || tp->undo_marker)) {
		tp->snd_cwnd = tp->snd_ssthresh;
		tp->snd_cwnd_stamp = tcp_jiffies32;
	}
	tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

void tcp_enter_cwr(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->prior_ssthresh = 0;
	if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
		tp->undo_marker = 0;
		tcp_init_cwnd_reduction(sk);
		tcp_set_ca_state(sk, TCP_CA_CWR);
	}
}
EXPORT_SYMBOL(tcp_enter_cwr);

void tcp_enter_recovery(struct sock *sk, bool ece_ack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	NET_INC_STATS(sock_net(sk), tcp_is_reno(tp) ? OMBRI_MIB_TCPRENORECOVERY : OMBRI_MIB_TCPSACKRECOVERY);
	tp->prior_ssthresh = 0;
	tcp_init_undo(tp);
	if (!((1 << inet_csk(sk)->icsk_ca_state) & (TCPF_CA_CWR | TCPF_CA_Recovery))) {
		// An ECN echo already reduced once; undoing it would ignore the congestion.
		if (!ece_ack)
			tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tcp_init_cwnd_reduction(sk);
	}
	tcp_set_ca_state(sk, TCP_CA_Recovery);
}

u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
	u32 cwnd = dst ? dst_metric_raw(dst, RTAX_INITCWND) : 0;
	if (!cwnd)
		cwnd = TCP_INIT_CWND;
	return cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
}

// After an idle period of delta ticks: half the window per RTO beyond the first, never
// below the initial window.
void tcp_cwnd_restart(struct sock *sk, s32 delta)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 restart_cwnd = tcp_init_cwnd(tp, __sk_dst_get(sk));
	if (restart_cwnd > tp->snd_cwnd)
		restart_cwnd = tp->snd_cwnd;
	u32 cwnd = tp->snd_cwnd;

	tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	u32 rto = inet_csk(sk)->icsk_rto;
	while ((delta -= (s32)rto) > 0 && cwnd > restart_cwnd)
		cwnd >>= 1;
	tp->snd_cwnd = cwnd > restart_cwnd ? cwnd : restart_cwnd;
	tp->snd_cwnd_stamp = tcp_jiffies32;
	tp->snd_cwnd_used = 0;
}

// Without SACK, duplicate ACKs stand for SACKed segments; more of them than could be
// outstanding beside the holes means the network reordered.
static void tcp_check_reno_reordering(struct sock *sk, const int addend)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 holes = tp->lost_out ? tp->lost_out : 1;
	if (holes > tp->packets_out)
		holes = tp->packets_out;
	if (tp->sacked_out + holes <= tp->packets_out)
		return;
	tp->sacked_out = tp->packets_out - holes;
	u32 reordering = tp->packets_out + (u32)addend;
	u32 most = (u32)sock_net(sk)->ipv4.sysctl_tcp_max_reordering;
	tp->reordering = reordering < most ? reordering : most;
	tp->reord_seen++;
	NET_INC_STATS(sock_net(sk), OMBRI_MIB_TCPRENOREORDER);
}

void tcp_add_reno_sack(struct sock *sk, int num_dupack)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (num_dupack) {
		u32 prior_sacked = tp->sacked_out;
		tp->sacked_out += (u32)num_dupack;
		tcp_check_reno_reordering(sk, 0);
		s32 delivered = (s32)(tp->sacked_out - prior_sacked);
		if (delivered > 0)
			tp->delivered += (u32)delivered;
	}
}

void tcp_remove_reno_sacks(struct sock *sk, int acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (acked > 0) {
		int beyond = acked - (int)tp->sacked_out;
		tp->delivered += (u32)(beyond > 1 ? beyond : 1);
		u32 take = (u32)(acked - 1);
		tp->sacked_out -= take < tp->sacked_out ? take : tp->sacked_out;
	}
	tcp_check_reno_reordering(sk, acked);
}

void tcp_mtu_probe_failed(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->icsk_mtup.search_high = icsk->icsk_mtup.probe_size - 1;
	icsk->icsk_mtup.probe_size = 0;
	NET_INC_STATS(sock_net(sk), OMBRI_MIB_TCPMTUPFAIL);
}

void tcp_mtu_probe_succeeded(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	// The window in bytes stays: fewer, larger segments.
	tp->prior_ssthresh = tcp_current_ssthresh(sk);
	u64 val = (u64)tp->snd_cwnd * (u64)tcp_mss_to_mtu(sk, (int)tp->mss_cache);
	val /= (u64)icsk->icsk_mtup.probe_size;
	WARN_ON_ONCE((u32)val != val);
	tp->snd_cwnd = val > 1 ? (u32)val : 1;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_jiffies32;
	tp->snd_ssthresh = tcp_current_ssthresh(sk);

	icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
	icsk->icsk_mtup.probe_size = 0;
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	NET_INC_STATS(sock_net(sk), OMBRI_MIB_TCPMTUPSUCCESS);
}

} // extern "C"

extern "C" {

bool tcp_any_retrans_done(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (tp->retrans_out)
		return true;
	const struct sk_buff *skb = tcp_rtx_queue_head(sk);
	return skb && (TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);
}

// The echo names a send before the first retransmission: the original was only delayed.
bool tcp_packet_delayed(const struct tcp_sock *tp)
{
	return tp->retrans_stamp && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
	       before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp);
}

bool tcp_may_undo(const struct tcp_sock *tp)
{
	return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp));
}

void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (unmark_loss) {
		for (struct sk_buff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb))
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
		tp->lost_out = 0;
		tp->lost_skb_hint = nullptr;
		tp->retransmit_skb_hint = nullptr;
	}
	if (tp->prior_ssthresh) {
		tp->snd_cwnd = inet_csk(sk)->icsk_ca_ops->undo_cwnd(sk);
		if (tp->prior_ssthresh > tp->snd_ssthresh) {
			tp->snd_ssthresh = tp->prior_ssthresh;
			tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
		}
	}
	tp->snd_cwnd_stamp = tcp_jiffies32;
	tp->undo_marker = 0;
	tp->rack.advanced = 1;
}

void tcp_settle_open(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 state = TCP_CA_Open;
	if (tcp_left_out(tp) || tcp_any_retrans_done(sk))
		state = TCP_CA_Disorder;
	if (inet_csk(sk)->icsk_ca_state != state) {
		tcp_set_ca_state(sk, state);
		tp->high_seq = tp->snd_nxt;
	}
}

bool tcp_undo_after_recovery(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tcp_may_undo(tp)) {
		tcp_undo_cwnd_reduction(sk, false);
		NET_INC_STATS(sock_net(sk), inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? OMBRI_MIB_TCPLOSSUNDO
											  : OMBRI_MIB_TCPFULLUNDO);
	} else if (tp->rack.reo_wnd_persist) {
		tp->rack.reo_wnd_persist--;
	}
	if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
		// Reno holds the state until data above high_seq is acknowledged (RFC 2582):
		// a partial ACK for a hole left could otherwise start another recovery.
		if (!tcp_any_retrans_done(sk))
			tp->retrans_stamp = 0;
		return true;
	}
	tcp_set_ca_state(sk, TCP_CA_Open);
	tp->is_sack_reneg = 0;
	return false;
}

bool tcp_undo_by_dsack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->undo_marker && !tp->undo_retrans) {
		tp->rack.reo_wnd_persist = (u8)(tp->rack.reo_wnd_persist + 1 < TCP_RACK_RECOVERY_THRESH
							? tp->rack.reo_wnd_persist + 1
							: TCP_RACK_RECOVERY_THRESH);
		tcp_undo_cwnd_reduction(sk, false);
		NET_INC_STATS(sock_net(sk), OMBRI_MIB_TCPDSACKUNDO);
		return true;
	}
	return false;
}

bool tcp_undo_loss(struct sock *sk, bool frto_undo)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!frto_undo && !tcp_may_undo(tp))
		return false;
	tcp_undo_cwnd_reduction(sk, true);
	NET_INC_STATS(sock_net(sk), OMBRI_MIB_TCPLOSSUNDO);
	if (frto_undo)
		NET_INC_STATS(sock_net(sk), OMBRI_MIB_TCPSPURIOUSRTOS);
	inet_csk(sk)->icsk_retransmits = 0;
	if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
		if (!tcp_any_retrans_done(sk))
			tp->retrans_stamp = 0;
	} else if (frto_undo || tcp_is_sack(tp)) {
		tcp_set_ca_state(sk, TCP_CA_Open);
		tp->is_sack_reneg = 0;
	}
	return true;
}

} // extern "C"

extern "C" {

static void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb)
{
	if ((!tp->retransmit_skb_hint && tp->retrans_out >= tp->lost_out) ||
	    (tp->retransmit_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq)))
		tp->retransmit_skb_hint = skb;
}

void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb)
{
	u8 sacked = TCP_SKB_CB(skb)->sacked;
	tcp_verify_retransmit_hint(tp, skb);
	if (!(sacked & TCPCB_LOST) || (sacked & TCPCB_SACKED_RETRANS))
		tp->lost += (u32)tcp_skb_pcount(skb);
	if (!(sacked & (TCPCB_LOST | TCPCB_SACKED_ACKED))) {
		tp->lost_out += (u32)tcp_skb_pcount(skb);
		TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
	}
}

void tcp_mark_skb_lost(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_skb_mark_lost_uncond_verify(tp, skb);
	if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
		// Its retransmission is lost too.
		TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
		tp->retrans_out -= (u32)tcp_skb_pcount(skb);
		NET_INC_STATS(sock_net(sk), OMBRI_MIB_TCPLOSTRETRANSMIT);
	}
}

// On a retransmission time-out everything outstanding is lost, except what RACK still
// gives time; a SACKed head means the receiver reneged, and its SACKs count no longer.
static void tcp_timeout_mark_lost(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *head = tcp_rtx_queue_head(sk);
	bool is_reneg = head && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);
	if (is_reneg) {
		NET_INC_STATS(sock_net(sk), OMBRI_MIB_TCPSACKRENEGING);
		tp->sacked_out = 0;
		tp->is_sack_reneg = 1;
	} else if (tcp_is_reno(tp)) {
		tp->sacked_out = 0;
	}
	bool rack = sock_net(sk)->ipv4.sysctl_tcp_recovery & TCP_RACK_LOSS_DETECTION;
	for (struct sk_buff *skb = head; skb; skb = skb_rb_next(skb)) {
		if (is_reneg)
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_ACKED;
		else if (rack && skb != head && tcp_rack_skb_timeout(tp, skb, 0) > 0)
			continue;
		tcp_mark_skb_lost(sk, skb);
	}
	WARN_ON_ONCE(tp->sacked_out + tp->lost_out > tp->packets_out);
	tp->lost_skb_hint = nullptr;
	tp->retransmit_skb_hint = nullptr;
}

void tcp_enter_loss(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	bool new_recovery = icsk->icsk_ca_state < TCP_CA_Recovery;

	tcp_timeout_mark_lost(sk);

	// A new episode of loss: remember what an undo would restore.
	if (icsk->icsk_ca_state <= TCP_CA_Disorder || !before(tp->snd_una, tp->high_seq) ||
	    (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_cwnd = tp->snd_cwnd;
		tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
		tcp_ca_event(sk, CA_EVENT_LOSS);
		tcp_init_undo(tp);
	}
	tp->snd_cwnd = tcp_packets_in_flight(tp) + 1;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_jiffies32;

	// The reordering a timeout proves nothing about falls back to the setting.
	u8 reordering = (u8)net->ipv4.sysctl_tcp_reordering;
	if (icsk->icsk_ca_state <= TCP_CA_Disorder && tp->sacked_out >= reordering)
		tp->reordering = tp->reordering < reordering ? tp->reordering : reordering;

	tcp_set_ca_state(sk, TCP_CA_Loss);
	tp->high_seq = tp->snd_nxt;
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;

	// F-RTO only for a first timeout or a new episode, and not over a path-MTU probe.
	tp->frto = net->ipv4.sysctl_tcp_frto && (new_recovery || icsk->icsk_retransmits) &&
		   !inet_csk(sk)->icsk_mtup.probe_size;
}

} // extern "C"
