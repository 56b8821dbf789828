/* Trace events of UDP, system "udp": a datagram the socket's queue refused. Defined by
 * net/core/udp_trace.cpp; the UDP receive path fires it. */
#ifndef TRACE_EVENTS_UDP_H
#define TRACE_EVENTS_UDP_H

#include <ombri/sock.h>

#define TRACE_SYSTEM udp
#include <ombri/trace_event_define.h>

TRACE_EVENT(udp_fail_queue_rcv_skb,
	TP_PROTO(int rc, struct sock *sk),
	TP_ARGS(rc, sk),
	TP_STRUCT__entry(
		__field(int, rc)
		__field(__u16, lport)
	),
	TP_fast_assign(
		__entry->rc = rc;
		__entry->lport = sk->sk_num;
	),
	TP_printk("rc=%d port=%hu", __entry->rc, __entry->lport));

#endif
