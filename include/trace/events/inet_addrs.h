/* The addresses and ports the socket events of the internet families record: IPv4 sockets
 * as themselves and as IPv4-mapped IPv6 addresses, IPv6 sockets in the IPv6 fields (their
 * IPv4 fields zero), and for tcp_probe both ends as socket addresses. */
#ifndef TRACE_EVENTS_INET_ADDRS_H
#define TRACE_EVENTS_INET_ADDRS_H

#include <ombri/string.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/socket.h>

#define inet_trace_v4mapped(v6, v4)                    \
	do {                                           \
		memset((v6), 0, 10);                   \
		(v6)[10] = 0xff;                       \
		(v6)[11] = 0xff;                       \
		memcpy((v6) + 12, &(v4), 4);           \
	} while (0)

/* e's saddr, daddr, saddr_v6 and daddr_v6 from the IPv4 pair and the IPv6 pair, by family. */
#define inet_trace_store_addrs(e, family, saddr4, daddr4, saddr6, daddr6) \
	do {                                                              \
		memcpy((e)->saddr, &(saddr4), 4);                          \
		memcpy((e)->daddr, &(daddr4), 4);                          \
		if ((family) == AF_INET6) {                                \
			memcpy((e)->saddr_v6, (saddr6), 16);               \
			memcpy((e)->daddr_v6, (daddr6), 16);               \
		} else {                                                   \
			inet_trace_v4mapped((e)->saddr_v6, saddr4);        \
			inet_trace_v4mapped((e)->daddr_v6, daddr4);        \
		}                                                          \
	} while (0)

/* e's ports (host order) and addresses of an internet socket's two ends. */
#define inet_trace_sock_ends(e, sk)                                                                  \
	do {                                                                                        \
		const struct inet_sock *__inet = inet_sk(sk);                                       \
		(e)->sport = be16_to_cpu(__inet->inet_sport);                                       \
		(e)->dport = be16_to_cpu((sk)->sk_dport);                                           \
		inet_trace_store_addrs(e, (sk)->sk_family, __inet->inet_saddr, (sk)->sk_daddr,      \
				       (sk)->__sk_common.skc_v6_rcv_saddr, (sk)->__sk_common.skc_v6_daddr); \
	} while (0)

#define inet_trace_state_name(state)                                                                            \
	__print_symbolic(state, {1, "TCP_ESTABLISHED"}, {2, "TCP_SYN_SENT"}, {3, "TCP_SYN_RECV"},              \
			 {4, "TCP_FIN_WAIT1"}, {5, "TCP_FIN_WAIT2"}, {6, "TCP_TIME_WAIT"}, {7, "TCP_CLOSE"},    \
			 {8, "TCP_CLOSE_WAIT"}, {9, "TCP_LAST_ACK"}, {10, "TCP_LISTEN"}, {11, "TCP_CLOSING"},   \
			 {12, "TCP_NEW_SYN_RECV"})

#endif
