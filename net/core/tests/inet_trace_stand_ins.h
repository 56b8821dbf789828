/* The internet sockets' fields that the "tcp" and "sock" events read, made by their tests
 * until the internet families' own records exist (their work takes the events' definitions
 * into its own files and deletes this header). */
#ifndef NET_CORE_TESTS_INET_TRACE_STAND_INS_H
#define NET_CORE_TESTS_INET_TRACE_STAND_INS_H

#include <ombri/net_namespace.h>
#include <ombri/sock.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>

struct inet_sock {
	struct sock sk;
	__be32 inet_saddr;
	__be16 inet_sport;
};
static inline struct inet_sock *inet_sk(const struct sock *sk) { return (struct inet_sock *)sk; }

struct tcp_sock {
	struct inet_sock inet;
	u32 snd_nxt, snd_una, snd_cwnd, snd_wnd, rcv_wnd, srtt_us, snd_ssthresh;
};
static inline struct tcp_sock *tcp_sk(const struct sock *sk) { return (struct tcp_sock *)sk; }
static inline u32 tcp_current_ssthresh(const struct sock *sk) { return tcp_sk(sk)->snd_ssthresh; }
/* The TCP header's length from its data-offset nibble. */
static inline unsigned int tcp_hdrlen(const struct sk_buff *skb) { return (skb_transport_header(skb)[12] >> 4) * 4u; }

struct request_sock {
	int unused;
};
struct inet_request_sock {
	struct request_sock req;
	__be32 ir_loc_addr, ir_rmt_addr;
	u16 ir_num;
	__be16 ir_rmt_port;
	struct in6_addr ir_v6_loc_addr, ir_v6_rmt_addr;
};
static inline const struct inet_request_sock *inet_rsk(const struct request_sock *req)
{
	return (const struct inet_request_sock *)req;
}

// An IPv4 socket 10.0.0.1:5000 -> 10.0.0.2:80, and an IPv6 one fe80::1:5001 -> fe80::2:443.
inline void inet_trace_socks(struct tcp_sock *v4, struct tcp_sock *v6)
{
	struct sock *sk = &v4->inet.sk;
	sk->__sk_common.skc_net = &init_net;
	sk->sk_family = AF_INET;
	sk->sk_protocol = IPPROTO_TCP;
	sk->__sk_common.skc_state = 1;
	v4->inet.inet_saddr = cpu_to_be32(0x0a000001);
	v4->inet.inet_sport = cpu_to_be16(5000);
	sk->sk_daddr = cpu_to_be32(0x0a000002);
	sk->sk_dport = cpu_to_be16(80);
	atomic64_set(&sk->sk_cookie, 0xc0ffee);
	sk = &v6->inet.sk;
	sk->__sk_common.skc_net = &init_net;
	sk->sk_family = AF_INET6;
	sk->sk_protocol = IPPROTO_TCP;
	sk->__sk_common.skc_state = 10;
	v6->inet.inet_sport = cpu_to_be16(5001);
	sk->sk_dport = cpu_to_be16(443);
	sk->__sk_common.skc_v6_rcv_saddr[0] = 0xfe;
	sk->__sk_common.skc_v6_rcv_saddr[1] = 0x80;
	sk->__sk_common.skc_v6_rcv_saddr[15] = 1;
	sk->__sk_common.skc_v6_daddr[0] = 0xfe;
	sk->__sk_common.skc_v6_daddr[1] = 0x80;
	sk->__sk_common.skc_v6_daddr[15] = 2;
	atomic64_set(&sk->sk_cookie, 0xbeef);
}

#endif
