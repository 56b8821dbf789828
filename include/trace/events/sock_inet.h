/* The "sock" system's event of the internet families: a socket's change of protocol state.
 * The internet socket code defines it (TRACE_EVENT_CREATE) and fires it. */
#ifndef TRACE_EVENTS_SOCK_INET_H
#define TRACE_EVENTS_SOCK_INET_H

#include <ombri/sock.h>
#include <trace/events/inet_addrs.h>

struct inet_sock;

#define TRACE_SYSTEM sock
#include <ombri/trace_event_define.h>

/* The states come from the arguments and not from sk->sk_state, so a record is right whether the
   event fires before or after the socket's own field changes. skaddr is kept only as a number to
   match records of one socket; the ports and addresses are copied while sk is valid, so printing
   never follows the pointer. The protocol is cut to its low byte. 33 and 132 are written as plain
   numbers next to their names, and a protocol missing from the table prints as a number. */
TRACE_EVENT(inet_sock_set_state,
	TP_PROTO(const struct sock *sk, const int oldstate, const int newstate),
	TP_ARGS(sk, oldstate, newstate),
	TP_STRUCT__entry(
		__field(const void *, skaddr)
		__field(int, oldstate)
		__field(int, newstate)
		__field(__u16, sport)
		__field(__u16, dport)
		__field(__u16, family)
		__field(__u8, protocol)
		__array(__u8, saddr, 4)
		__array(__u8, daddr, 4)
		__array(__u8, saddr_v6, 16)
		__array(__u8, daddr_v6, 16)
	),
	TP_fast_assign(
		__entry->skaddr = sk;
		__entry->oldstate = oldstate;
		__entry->newstate = newstate;
		__entry->family = sk->sk_family;
		__entry->protocol = (__u8)sk->sk_protocol;
		inet_trace_sock_ends(__entry, sk);
	),
	TP_printk("family=%s protocol=%s sport=%hu dport=%hu saddr=%pI4 daddr=%pI4 saddrv6=%pI6c daddrv6=%pI6c "
		  "oldstate=%s newstate=%s",
		  __print_symbolic(__entry->family, {AF_INET, "AF_INET"}, {AF_INET6, "AF_INET6"}),
		  __print_symbolic(__entry->protocol, {IPPROTO_TCP, "IPPROTO_TCP"}, {33, "IPPROTO_DCCP"},
				   {132, "IPPROTO_SCTP"}),
		  __entry->sport, __entry->dport, __entry->saddr, __entry->daddr, __entry->saddr_v6, __entry->daddr_v6,
		  inet_trace_state_name(__entry->oldstate), inet_trace_state_name(__entry->newstate)));

#endif
