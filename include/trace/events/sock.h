/* Trace events of socks, system "sock": a packet refused because the receive memory reached
 * the receive buffer, and a refused charge of the protocol's memory pool.
 * net/core/sock_mem.cpp defines them. */
#ifndef TRACE_EVENTS_SOCK_H
#define TRACE_EVENTS_SOCK_H

#include <ombri/sock.h>
#include <ombri/string.h>

#define TRACE_SYSTEM sock
#include <ombri/trace_event_define.h>

TRACE_EVENT(sock_rcvqueue_full,
	TP_PROTO(struct sock *sk, struct sk_buff *skb),
	TP_ARGS(sk, skb),
	TP_STRUCT__entry(
		__field(int, rmem_alloc)
		__field(unsigned int, truesize)
		__field(int, sk_rcvbuf)
	),
	TP_fast_assign(
		__entry->rmem_alloc = atomic_read(&sk->sk_rmem_alloc);
		__entry->truesize = skb->truesize;
		__entry->sk_rcvbuf = READ_ONCE(sk->sk_rcvbuf);
	),
	TP_printk("rmem_alloc=%d truesize=%u sk_rcvbuf=%d", __entry->rmem_alloc, __entry->truesize,
		  __entry->sk_rcvbuf));

TRACE_EVENT(sock_exceed_buf_limit,
	TP_PROTO(struct sock *sk, struct proto *prot, long allocated, int kind),
	TP_ARGS(sk, prot, allocated, kind),
	TP_STRUCT__entry(
		__array(char, name, 32)
		__array(long, sysctl_mem, 3)
		__field(long, allocated)
		__field(int, sysctl_rmem)
		__field(int, rmem_alloc)
		__field(int, sysctl_wmem)
		__field(int, wmem_alloc)
		__field(int, wmem_queued)
		__field(int, kind)
	),
	TP_fast_assign(
		memcpy(__entry->name, prot->name, 32);
		__entry->sysctl_mem[0] = READ_ONCE(prot->sysctl_mem[0]);
		__entry->sysctl_mem[1] = READ_ONCE(prot->sysctl_mem[1]);
		__entry->sysctl_mem[2] = READ_ONCE(prot->sysctl_mem[2]);
		__entry->allocated = allocated;
		__entry->sysctl_rmem = sk_get_rmem0(sk);
		__entry->rmem_alloc = atomic_read(&sk->sk_rmem_alloc);
		__entry->sysctl_wmem = sk_get_wmem0(sk);
		__entry->wmem_alloc = (int)refcount_read(&sk->sk_wmem_alloc);
		__entry->wmem_queued = READ_ONCE(sk->sk_wmem_queued);
		__entry->kind = kind;
	),
	TP_printk("proto:%s sysctl_mem=%ld,%ld,%ld allocated=%ld sysctl_rmem=%d rmem_alloc=%d sysctl_wmem=%d "
		  "wmem_alloc=%d wmem_queued=%d kind=%s",
		  __entry->name, __entry->sysctl_mem[0], __entry->sysctl_mem[1], __entry->sysctl_mem[2],
		  __entry->allocated, __entry->sysctl_rmem, __entry->rmem_alloc, __entry->sysctl_wmem,
		  __entry->wmem_alloc, __entry->wmem_queued,
		  __print_symbolic(__entry->kind, { SK_MEM_SEND, "SK_MEM_SEND" }, { SK_MEM_RECV, "SK_MEM_RECV" })));

#endif
