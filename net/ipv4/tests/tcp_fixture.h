// Host tests of the TCP engine: TCP sockets over the tests' connection protocol (their
// object is a whole tcp_sock), the namespace's TCP settings the cases assume, and segments
// built byte by byte.
#pragma once

#include "inet_stream_fixture.h"

#include <ombri/tcp.h>

#include <vector>

namespace tcp_test {

using namespace inet_stream;

// The settings the engine's defaults give a namespace, for the rows the cases read.
inline void tcp_settings(struct net *net = &init_net)
{
	struct netns_ipv4 *v = &net->ipv4;
	v->sysctl_tcp_window_scaling = 1;
	v->sysctl_tcp_timestamps = 1;
	v->sysctl_tcp_sack = 1;
	v->sysctl_tcp_min_rtt_wlen = 300;
	v->sysctl_tcp_min_snd_mss = 48;
	v->sysctl_tcp_base_mss = 1024;
	v->sysctl_tcp_mtu_probing = 0;
	v->sysctl_tcp_workaround_signed_windows = 0;
}

// The address-family table of the tests' sockets: an IPv4-sized network header.
inline constinit const struct inet_connection_sock_af_ops af_ops = {
	.net_header_len = 20,
	.net_frag_header_len = 0,
	.sockaddr_len = 16,
};

inline void run(std::function<void()> fn)
{
	inet_stream::run([&] {
		tcp_settings();
		fn();
	});
}

inline void no_timer(struct timer_list *) {}

// A TCP socket whose retransmit, delayed-ACK and socket timers are set up (and do nothing
// when they fire).
struct tcp_handle : sock_handle {
	tcp_handle()
	{
		inet_csk_init_xmit_timers(sk(), no_timer, no_timer, no_timer);
		icsk()->icsk_af_ops = &af_ops;
		tp()->tcp_header_len = sizeof(struct tcphdr);
		tp()->rx_opt.mss_clamp = TCP_MSS_DEFAULT;
	}
	~tcp_handle()
	{
		inet_csk_clear_xmit_timers(sk());
		while (struct sk_buff *skb = tcp_rtx_queue_head(sk())) {
			rb_erase(&skb->rbnode, &tcp_sk(sk())->tcp_rtx_queue);
			// The send-order link shares its words with the route and destructor.
			if (skb->tcp_tsorted_anchor.next)
				list_del(&skb->tcp_tsorted_anchor);
			skb->tcp_tsorted_anchor.next = skb->tcp_tsorted_anchor.prev = nullptr;
			kfree_skb(skb);
		}
	}
	struct tcp_sock *tp() const { return tcp_sk(sk()); }
	struct inet_connection_sock *icsk() const { return inet_csk(sk()); }
};

// A segment: the 20-byte header with the given flags and the option bytes (padded to a
// multiple of 4 with end-of-list bytes), then len bytes of payload.
inline struct sk_buff *segment(u8 flags, const std::vector<u8> &options, unsigned int len = 0)
{
	size_t optlen = (options.size() + 3) & ~size_t(3);
	struct sk_buff *skb = alloc_skb((unsigned int)(MAX_TCP_HEADER + optlen + len), GFP_KERNEL);
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_reset_transport_header(skb);
	u8 *h = (u8 *)skb_put(skb, (unsigned int)(20 + optlen + len));
	memset(h, 0, 20 + optlen + len);
	h[12] = (u8)(((20 + optlen) / 4) << 4);
	h[13] = flags;
	if (!options.empty())
		memcpy(h + 20, options.data(), options.size());
	memset(TCP_SKB_CB(skb), 0, sizeof(struct tcp_skb_cb));
	return skb;
}

// Puts a sent buffer into the socket's retransmit queue, ordered by sequence.
inline void rtx_queue_add(struct sock *sk, struct sk_buff *skb)
{
	struct rb_node **p = &tcp_sk(sk)->tcp_rtx_queue.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(rb_to_skb(parent))->seq))
			p = &parent->rb_left;
		else
			p = &parent->rb_right;
	}
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, &tcp_sk(sk)->tcp_rtx_queue);
}

} // namespace tcp_test
