// TCP's segment size: the MSS a path MTU allows and back, the search state of path-MTU
// probing, resynchronising when the path MTU changes, and the MSS of the next data segment.
#include <ombri/dst.h>
#include <ombri/export.h>
#include <ombri/net_namespace.h>
#include <ombri/tcp.h>
#include <uapi/ombri/rtnetlink.h>

namespace {

// The route asks for every packet to be fragmented (IPv6 then adds a fragment header).
bool dst_allfrag(const struct dst_entry *dst)
{
	return dst && (dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG);
}

} // namespace

extern "C" {

int __tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);

	int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);
	if (icsk->icsk_af_ops->net_frag_header_len && dst_allfrag(__sk_dst_get(sk)))
		mss_now -= icsk->icsk_af_ops->net_frag_header_len;
	if (mss_now > tp->rx_opt.mss_clamp)
		mss_now = tp->rx_opt.mss_clamp;
	mss_now -= icsk->icsk_ext_hdr_len;
	// However small the path says, never below the floor the namespace allows.
	if (mss_now < sock_net(sk)->ipv4.sysctl_tcp_min_snd_mss)
		mss_now = sock_net(sk)->ipv4.sysctl_tcp_min_snd_mss;
	return mss_now;
}

int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	return __tcp_mtu_to_mss(sk, pmtu) - (tcp_sk(sk)->tcp_header_len - (int)sizeof(struct tcphdr));
}

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	int mtu = mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;
	if (icsk->icsk_af_ops->net_frag_header_len && dst_allfrag(__sk_dst_get(sk)))
		mtu += icsk->icsk_af_ops->net_frag_header_len;
	return mtu;
}

void tcp_mtup_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct net *net = sock_net(sk);
	icsk->icsk_mtup.enabled = net->ipv4.sysctl_tcp_mtu_probing > 1;
	icsk->icsk_mtup.search_high =
		tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
	icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, net->ipv4.sysctl_tcp_base_mss);
	icsk->icsk_mtup.probe_size = 0;
	if (icsk->icsk_mtup.enabled)
		icsk->icsk_mtup.probe_timestamp = tcp_jiffies32;
}

// No segment larger than half the peer's largest window: a small window would otherwise
// hold one segment and stall on every delayed ACK.
int tcp_bound_to_half_wnd(struct tcp_sock *tp, int pktsize)
{
	unsigned int cutoff;
	if (tp->max_window > TCP_MSS_DEFAULT)
		cutoff = tp->max_window >> 1;
	else
		cutoff = tp->max_window;
	if (cutoff && pktsize > (int)cutoff) {
		int floor = 68 - tp->tcp_header_len;
		return (int)cutoff > floor ? (int)cutoff : floor;
	}
	return pktsize;
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_mtup.search_high > (int)pmtu)
		icsk->icsk_mtup.search_high = (int)pmtu;

	int mss_now = tcp_mtu_to_mss(sk, (int)pmtu);
	mss_now = tcp_bound_to_half_wnd(tp, mss_now);
	icsk->icsk_pmtu_cookie = pmtu;
	if (icsk->icsk_mtup.enabled) {
		int low = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low);
		if (low < mss_now)
			mss_now = low;
	}
	tp->mss_cache = (u32)mss_now;
	return (unsigned int)mss_now;
}
EXPORT_SYMBOL(tcp_sync_mss);

unsigned int tcp_current_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = __sk_dst_get(sk);
	u32 mss_now = tp->mss_cache;
	if (dst) {
		u32 mtu = dst_mtu(dst);
		if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}
	struct tcp_out_options opts;
	unsigned int header_len = tcp_established_options(sk, nullptr, &opts) + sizeof(struct tcphdr);
	// The fixed options (timestamps) are in tcp_header_len already; only SACK blocks and
	// the like shrink the payload further.
	if (header_len != tp->tcp_header_len) {
		int delta = (int)header_len - tp->tcp_header_len;
		mss_now -= (u32)delta;
	}
	return mss_now;
}

} // extern "C"
