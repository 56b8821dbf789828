/* Trace events of TCP, system "tcp": a retransmitted segment and a sent reset, a received
 * reset, a destroyed socket and a receive-space adjustment, a retransmitted SYN-ACK, and the
 * probe of a socket's sending state on each received segment. TCP defines them
 * (TRACE_EVENT_CREATE) and fires them. */
#ifndef TRACE_EVENTS_TCP_H
#define TRACE_EVENTS_TCP_H

#include <ombri/sock.h>
#include <trace/events/inet_addrs.h>

struct inet_sock;
struct tcp_sock;
struct request_sock;

/* Groups the events below under "tcp". Two of them stand alone, and the other five share two
   classes, so a changed field or format in a class changes each event built on it. */
#define TRACE_SYSTEM tcp
#include <ombri/trace_event_define.h>

/* Class for events about one segment on one socket. The skb is stored as an address and never
   read, but sk is dereferenced for its state, ports and addresses, so it must not be null. The
   state is the one the socket has when the event fires. Printing uses the copies alone, as the
   socket may be gone by the time the buffer is read. */
DECLARE_EVENT_CLASS(tcp_event_sk_skb,
	TP_PROTO(const struct sock *sk, const struct sk_buff *skb),
	TP_ARGS(sk, skb),
	TP_STRUCT__entry(
		__field(const void *, skbaddr)
		__field(const void *, skaddr)
		__field(int, state)
		__field(__u16, sport)
		__field(__u16, dport)
		__array(__u8, saddr, 4)
		__array(__u8, daddr, 4)
		__array(__u8, saddr_v6, 16)
		__array(__u8, daddr_v6, 16)
	),
	TP_fast_assign(
		__entry->skbaddr = skb;
		__entry->skaddr = sk;
		__entry->state = sk->sk_state;
		inet_trace_sock_ends(__entry, sk);
	),
	TP_printk("sport=%hu dport=%hu saddr=%pI4 daddr=%pI4 saddrv6=%pI6c daddrv6=%pI6c state=%s", __entry->sport,
		  __entry->dport, __entry->saddr, __entry->daddr, __entry->saddr_v6, __entry->daddr_v6,
		  inet_trace_state_name(__entry->state)));

/* Carries the state with the ends, so a retransmission while connecting can be told from one on an
   established connection. */
DEFINE_EVENT(tcp_event_sk_skb, tcp_retransmit_skb, TP_PROTO(const struct sock *sk, const struct sk_buff *skb),
	     TP_ARGS(sk, skb));
/* The class reads sk->sk_state, so this event needs a real socket; a reset answered without one
   has nothing to pass here. */
DEFINE_EVENT(tcp_event_sk_skb, tcp_send_reset, TP_PROTO(const struct sock *sk, const struct sk_buff *skb),
	     TP_ARGS(sk, skb));

/* Class for events that concern the socket alone. sk is not const, unlike in the class above,
   because it is handed to sock_gen_cookie(). The cookie identifies the socket better than skaddr
   does, since a freed socket's address can be used again by a later one. The state is not part of
   this record. */
DECLARE_EVENT_CLASS(tcp_event_sk,
	TP_PROTO(struct sock *sk),
	TP_ARGS(sk),
	TP_STRUCT__entry(
		__field(const void *, skaddr)
		__field(__u16, sport)
		__field(__u16, dport)
		__array(__u8, saddr, 4)
		__array(__u8, daddr, 4)
		__array(__u8, saddr_v6, 16)
		__array(__u8, daddr_v6, 16)
		__field(__u64, sock_cookie)
	),
	TP_fast_assign(
		__entry->skaddr = sk;
		inet_trace_sock_ends(__entry, sk);
		__entry->sock_cookie = sock_gen_cookie(sk);
	),
	TP_printk("sport=%hu dport=%hu saddr=%pI4 daddr=%pI4 saddrv6=%pI6c daddrv6=%pI6c sock_cookie=%llx",
		  __entry->sport, __entry->dport, __entry->saddr, __entry->daddr, __entry->saddr_v6, __entry->daddr_v6,
		  __entry->sock_cookie));

/* No segment is recorded, only the socket the reset arrived for; match it to other events by
   sock_cookie. */
DEFINE_EVENT(tcp_event_sk, tcp_receive_reset, TP_PROTO(struct sock *sk), TP_ARGS(sk));
/* The class reads the ports, addresses and cookie from sk, so this has to fire while the socket's
   memory and identity are still intact. */
DEFINE_EVENT(tcp_event_sk, tcp_destroy_sock, TP_PROTO(struct sock *sk), TP_ARGS(sk));
/* Tells which socket was adjusted but not the new size; rcv_wnd in a tcp_probe record with the
   same cookie shows the window. */
DEFINE_EVENT(tcp_event_sk, tcp_rcv_space_adjust, TP_PROTO(struct sock *sk), TP_ARGS(sk));

/* The ends come from the request and not from sk, because a listening socket has no single peer.
   ir_num is stored as it is, already in host order, while ir_rmt_port is in network order and is
   swapped: the bytes 0x1f 0x90 become 8080. sk supplies only its address and the family that
   inet_trace_store_addrs() is given along with both the IPv4 and IPv6 addresses. */
TRACE_EVENT(tcp_retransmit_synack,
	TP_PROTO(const struct sock *sk, const struct request_sock *req),
	TP_ARGS(sk, req),
	TP_STRUCT__entry(
		__field(const void *, skaddr)
		__field(const void *, req)
		__field(__u16, sport)
		__field(__u16, dport)
		__array(__u8, saddr, 4)
		__array(__u8, daddr, 4)
		__array(__u8, saddr_v6, 16)
		__array(__u8, daddr_v6, 16)
	),
	TP_fast_assign(
		const struct inet_request_sock *ireq = inet_rsk(req);
		__entry->skaddr = sk;
		__entry->req = req;
		__entry->sport = ireq->ir_num;
		__entry->dport = be16_to_cpu(ireq->ir_rmt_port);
		inet_trace_store_addrs(__entry, sk->sk_family, ireq->ir_loc_addr, ireq->ir_rmt_addr,
				       ireq->ir_v6_loc_addr, ireq->ir_v6_rmt_addr);
	),
	TP_printk("sport=%hu dport=%hu saddr=%pI4 daddr=%pI4 saddrv6=%pI6c daddrv6=%pI6c", __entry->sport,
		  __entry->dport, __entry->saddr, __entry->daddr, __entry->saddr_v6, __entry->daddr_v6));

/* Both ends of the socket as socket addresses with their ports, zeroed first. */
#define tcp_trace_store_addr_ports(e, inet, sk)                                                      \
	do {                                                                                        \
		memset((e)->saddr, 0, sizeof(struct sockaddr_in6));                                 \
		memset((e)->daddr, 0, sizeof(struct sockaddr_in6));                                 \
		if ((sk)->sk_family == AF_INET6) {                                                  \
			struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)(e)->saddr;                \
			v6->sin6_family = AF_INET6;                                                  \
			v6->sin6_port = (inet)->inet_sport;                                          \
			memcpy(&v6->sin6_addr, (sk)->__sk_common.skc_v6_rcv_saddr, 16);              \
			v6 = (struct sockaddr_in6 *)(e)->daddr;                                      \
			v6->sin6_family = AF_INET6;                                                  \
			v6->sin6_port = (sk)->sk_dport;                                              \
			memcpy(&v6->sin6_addr, (sk)->__sk_common.skc_v6_daddr, 16);                  \
		} else {                                                                            \
			struct sockaddr_in *v4 = (struct sockaddr_in *)(e)->saddr;                  \
			v4->sin_family = AF_INET;                                                    \
			v4->sin_port = (inet)->inet_sport;                                           \
			v4->sin_addr.s_addr = (inet)->inet_saddr;                                    \
			v4 = (struct sockaddr_in *)(e)->daddr;                                       \
			v4->sin_family = AF_INET;                                                    \
			v4->sin_port = (sk)->sk_dport;                                               \
			v4->sin_addr.s_addr = (sk)->sk_daddr;                                        \
		}                                                                                   \
	} while (0)

/* The address arrays have the size of a sockaddr_in6 so that either family fits, and %pISpc picks
   the format from the family stored inside. The ports in them stay in network order; sport and
   dport hold the same ports in host order for readers of the raw record and are not printed.
   data_len is skb->len less the TCP header, so skb->len must still count that header: 1480 with a
   32-byte header gives 1448, and a bare ACK gives 0. srtt_us holds eight times the smoothed time,
   so 800 is recorded as 100 microseconds. */
TRACE_EVENT(tcp_probe,
	TP_PROTO(struct sock *sk, struct sk_buff *skb),
	TP_ARGS(sk, skb),
	TP_STRUCT__entry(
		__array(__u8, saddr, sizeof(struct sockaddr_in6))
		__array(__u8, daddr, sizeof(struct sockaddr_in6))
		__field(__u16, sport)
		__field(__u16, dport)
		__field(__u32, mark)
		__field(__u16, data_len)
		__field(__u32, snd_nxt)
		__field(__u32, snd_una)
		__field(__u32, snd_cwnd)
		__field(__u32, ssthresh)
		__field(__u32, snd_wnd)
		__field(__u32, srtt)
		__field(__u32, rcv_wnd)
		__field(__u64, sock_cookie)
	),
	TP_fast_assign(
		const struct tcp_sock *tp = tcp_sk(sk);
		const struct inet_sock *inet = inet_sk(sk);
		tcp_trace_store_addr_ports(__entry, inet, sk);
		__entry->sport = be16_to_cpu(inet->inet_sport);
		__entry->dport = be16_to_cpu(sk->sk_dport);
		__entry->mark = skb->mark;
		__entry->data_len = (__u16)(skb->len - tcp_hdrlen(skb));
		__entry->snd_nxt = tp->snd_nxt;
		__entry->snd_una = tp->snd_una;
		__entry->snd_cwnd = tp->snd_cwnd;
		__entry->snd_wnd = tp->snd_wnd;
		__entry->rcv_wnd = tp->rcv_wnd;
		__entry->ssthresh = tcp_current_ssthresh(sk);
		__entry->srtt = tp->srtt_us >> 3;
		__entry->sock_cookie = sock_gen_cookie(sk);
	),
	TP_printk("src=%pISpc dest=%pISpc mark=%#x data_len=%d snd_nxt=%#x snd_una=%#x snd_cwnd=%u ssthresh=%u "
		  "snd_wnd=%u srtt=%u rcv_wnd=%u sock_cookie=%llx",
		  __entry->saddr, __entry->daddr, __entry->mark, __entry->data_len, __entry->snd_nxt, __entry->snd_una,
		  __entry->snd_cwnd, __entry->ssthresh, __entry->snd_wnd, __entry->srtt, __entry->rcv_wnd,
		  __entry->sock_cookie));

#endif
