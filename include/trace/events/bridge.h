/* Trace events of the bridge's forwarding database, system "bridge": an entry added from
 * user space or learnt from outside, deleted, or updated from a received frame. Whoever
 * makes the bridge's records defines them (TRACE_EVENT_CREATE) and fires them. */
#ifndef TRACE_EVENTS_BRIDGE_H
#define TRACE_EVENTS_BRIDGE_H

#include <ombri/netdevice.h>
#include <ombri/string.h>

/* Four separate layouts describe changes to forwarding entries. Firing an enabled event runs its
   TP_fast_assign, which copies device names, the address and the VLAN id out of the live bridge
   structures into the record; TP_printk later formats from that record alone. A record can
   therefore still be printed after its port or entry is gone. Where a layout allows for an absent
   port, the text null takes the place of the device name. */
struct ndmsg;
struct net_bridge;
struct net_bridge_port;
struct net_bridge_fdb_entry;

#define TRACE_SYSTEM bridge
#include <ombri/trace_event_define.h>

/* The device name is given twice: __string sizes the space from it and __assign_str fills that
   space, so both must name the same string. addr must point to at least ETH_ALEN readable bytes. */
TRACE_EVENT(br_fdb_add,
	TP_PROTO(struct ndmsg *ndm, struct net_device *dev, const unsigned char *addr, u16 vid, u16 nlh_flags),
	TP_ARGS(ndm, dev, addr, vid, nlh_flags),
	TP_STRUCT__entry(
		__field(u8, ndm_flags)
		__string(dev, dev->name)
		__array(unsigned char, addr, ETH_ALEN)
		__field(u16, vid)
		__field(u16, nlh_flags)
	),
	TP_fast_assign(
		__assign_str(dev, dev->name);
		memcpy(__entry->addr, addr, ETH_ALEN);
		__entry->vid = vid;
		__entry->nlh_flags = nlh_flags;
		__entry->ndm_flags = ndm->ndm_flags;
	),
	TP_printk("dev %s addr %02x:%02x:%02x:%02x:%02x:%02x vid %u nlh_flags %04x ndm_flags %02x", __get_str(dev),
		  __entry->addr[0], __entry->addr[1], __entry->addr[2], __entry->addr[3], __entry->addr[4],
		  __entry->addr[5], __entry->vid, __entry->nlh_flags, __entry->ndm_flags));

/* p may be null and then prints as port null, but br->dev is read untested, so br must be valid.
   The same conditional has to stand in __string and in __assign_str. */
TRACE_EVENT(br_fdb_external_learn_add,
	TP_PROTO(struct net_bridge *br, struct net_bridge_port *p, const unsigned char *addr, u16 vid),
	TP_ARGS(br, p, addr, vid),
	TP_STRUCT__entry(
		__string(br_dev, br->dev->name)
		__string(dev, p ? p->dev->name : "null")
		__array(unsigned char, addr, ETH_ALEN)
		__field(u16, vid)
	),
	TP_fast_assign(
		__assign_str(br_dev, br->dev->name);
		__assign_str(dev, p ? p->dev->name : "null");
		memcpy(__entry->addr, addr, ETH_ALEN);
		__entry->vid = vid;
	),
	TP_printk("br_dev %s port %s addr %02x:%02x:%02x:%02x:%02x:%02x vid %u", __get_str(br_dev), __get_str(dev),
		  __entry->addr[0], __entry->addr[1], __entry->addr[2], __entry->addr[3], __entry->addr[4],
		  __entry->addr[5], __entry->vid));

/* Address and VLAN id are read from the entry's key, so fire this while f is still valid. */
TRACE_EVENT(fdb_delete,
	TP_PROTO(struct net_bridge *br, struct net_bridge_fdb_entry *f),
	TP_ARGS(br, f),
	TP_STRUCT__entry(
		__string(br_dev, br->dev->name)
		__string(dev, f->dst ? f->dst->dev->name : "null")
		__array(unsigned char, addr, ETH_ALEN)
		__field(u16, vid)
	),
	TP_fast_assign(
		__assign_str(br_dev, br->dev->name);
		__assign_str(dev, f->dst ? f->dst->dev->name : "null");
		memcpy(__entry->addr, f->key.addr.addr, ETH_ALEN);
		__entry->vid = f->key.vlan_id;
	),
	TP_printk("br_dev %s dev %s addr %02x:%02x:%02x:%02x:%02x:%02x vid %u", __get_str(br_dev), __get_str(dev),
		  __entry->addr[0], __entry->addr[1], __entry->addr[2], __entry->addr[3], __entry->addr[4],
		  __entry->addr[5], __entry->vid));

/* source is dereferenced without a null test, unlike p and f->dst above, so the caller must pass a
   real port. */
TRACE_EVENT(br_fdb_update,
	TP_PROTO(struct net_bridge *br, struct net_bridge_port *source, const unsigned char *addr, u16 vid,
		 bool added_by_user),
	TP_ARGS(br, source, addr, vid, added_by_user),
	TP_STRUCT__entry(
		__string(br_dev, br->dev->name)
		__string(dev, source->dev->name)
		__array(unsigned char, addr, ETH_ALEN)
		__field(u16, vid)
		__field(bool, added_by_user)
	),
	TP_fast_assign(
		__assign_str(br_dev, br->dev->name);
		__assign_str(dev, source->dev->name);
		memcpy(__entry->addr, addr, ETH_ALEN);
		__entry->vid = vid;
		__entry->added_by_user = added_by_user;
	),
	TP_printk("br_dev %s source %s addr %02x:%02x:%02x:%02x:%02x:%02x vid %u added_by_user %d", __get_str(br_dev),
		  __get_str(dev), __entry->addr[0], __entry->addr[1], __entry->addr[2], __entry->addr[3],
		  __entry->addr[4], __entry->addr[5], __entry->vid, __entry->added_by_user));

#endif
