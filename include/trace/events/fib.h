/* Trace events of the IPv4 routing tables, system "fib": one table look-up with the flow
 * it was asked for and the next hop it found. The IPv4 routing code defines it
 * (TRACE_EVENT_CREATE) and fires it. */
#ifndef TRACE_EVENTS_FIB_H
#define TRACE_EVENTS_FIB_H

#include <ombri/netdevice.h>
#include <ombri/string.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/socket.h>

/* Copies one look-up's values into a self-contained record when the event fires and leaves the
   text formatting to the print step, which reads the record alone. The flow pointer is read
   without a check, so a caller must pass a valid one, while the next hop may be null. */
struct flowi4;
struct fib_nh_common;

#define TRACE_SYSTEM fib
#include <ombri/trace_event_define.h>

/* With no next hop or no device, the name is "-". The name expression stands twice and must stay
   the same, since the first sizes the string's space and the second fills it. Both gateways are
   zeroed before at most one is copied, so an IPv4 gateway prints beside an all-zero IPv6 one. */
TRACE_EVENT(fib_table_lookup,
	TP_PROTO(u32 tb_id, const struct flowi4 *flp, const struct fib_nh_common *nhc, int err),
	TP_ARGS(tb_id, flp, nhc, err),
	TP_STRUCT__entry(
		__field(u32, tb_id)
		__field(int, err)
		__field(int, oif)
		__field(int, iif)
		__field(u8, proto)
		__field(__u8, tos)
		__field(__u8, scope)
		__field(__u8, flags)
		__array(__u8, src, 4)
		__array(__u8, dst, 4)
		__array(__u8, gw4, 4)
		__array(__u8, gw6, 16)
		__field(u16, sport)
		__field(u16, dport)
		__string(name, nhc && nhc->nhc_dev ? nhc->nhc_dev->name : "-")
	),
	TP_fast_assign(
		__entry->tb_id = tb_id;
		__entry->err = err;
		__entry->oif = flp->flowi4_oif;
		__entry->iif = flp->flowi4_iif;
		__entry->tos = flp->flowi4_tos;
		__entry->scope = flp->flowi4_scope;
		__entry->flags = flp->flowi4_flags;
		memcpy(__entry->src, &flp->saddr, 4);
		memcpy(__entry->dst, &flp->daddr, 4);
		__entry->proto = flp->flowi4_proto;
		if (__entry->proto == IPPROTO_TCP || __entry->proto == IPPROTO_UDP) {
			/* The flow holds ports in network order; bytes 0x01 0xBB become 443 here, ready for
			   %u. */
			__entry->sport = be16_to_cpu(flp->fl4_sport);
			__entry->dport = be16_to_cpu(flp->fl4_dport);
		} else {
			/* Other protocols, such as ICMP, print port 0 on both sides. */
			__entry->sport = 0;
			__entry->dport = 0;
		}
		__assign_str(name, nhc && nhc->nhc_dev ? nhc->nhc_dev->name : "-");
		memset(__entry->gw4, 0, 4);
		memset(__entry->gw6, 0, 16);
		if (nhc && nhc->nhc_gw_family == AF_INET)
			memcpy(__entry->gw4, &nhc->nhc_gw.ipv4, 4);
		else if (nhc && nhc->nhc_gw_family == AF_INET6)
			memcpy(__entry->gw6, &nhc->nhc_gw.ipv6, 16);
	),
	TP_printk("table %u oif %d iif %d proto %u %pI4/%u -> %pI4/%u tos %d scope %d flags %x ==> dev %s gw %pI4/%pI6c "
		  "err %d",
		  __entry->tb_id, __entry->oif, __entry->iif, __entry->proto, __entry->src, __entry->sport, __entry->dst,
		  __entry->dport, __entry->tos, __entry->scope, __entry->flags, __get_str(name), __entry->gw4,
		  __entry->gw6, __entry->err));

#endif
