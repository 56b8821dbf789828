/* Trace events of the device data path, system "net": a packet handed to the driver and
 * the driver's answer, a transmit time-out, a packet queued for transmission or received,
 * and the entry to and exit from each receive function. net/core/dev_trace.cpp defines
 * them. */
#ifndef TRACE_EVENTS_NET_H
#define TRACE_EVENTS_NET_H

#include <ombri/netdevice.h>

#define TRACE_SYSTEM net
#include <ombri/trace_event_define.h>

/* The packet's fields that the transmit and the receive records share. A macro, not a
 * function: records in the ring are only 4-byte aligned, which the record's own pointer type
 * says and a deduced parameter type would not. */
#define net_trace_fill_skb(e, skb)                                         \
	do {                                                               \
		(e)->queue_mapping = (skb)->queue_mapping;                  \
		(e)->skbaddr = (skb);                                       \
		(e)->vlan_tagged = skb_vlan_tag_present(skb);               \
		(e)->vlan_proto = be16_to_cpu((skb)->vlan_proto);           \
		(e)->vlan_tci = (skb)->vlan_tci;                            \
		(e)->protocol = be16_to_cpu((skb)->protocol);               \
		(e)->ip_summed = (skb)->ip_summed;                          \
		(e)->len = (skb)->len;                                      \
		(e)->data_len = (skb)->data_len;                            \
		(e)->gso_size = skb_shinfo(skb)->gso_size;                  \
		(e)->gso_type = (u16)skb_shinfo(skb)->gso_type;             \
	} while (0)

/* Records the packet before the driver gets it, while its fields can still be read. The shared
   macro fills the common part and the lines after it add the offsets and the transmit-only values.
   transport_offset is computed even when no transport header was set, so it means something only
   if transport_offset_valid is 1. In the same way vlan_proto and vlan_tci are copied whether or
   not vlan_tagged is set. Protocols are turned to host order, so IPv4 prints as 0x0800. gso_type
   keeps its low 16 bits only. */
TRACE_EVENT(net_dev_start_xmit,
	TP_PROTO(const struct sk_buff *skb, const struct net_device *dev),
	TP_ARGS(skb, dev),
	TP_STRUCT__entry(
		__string(name, dev->name)
		__field(u16, queue_mapping)
		__field(const void *, skbaddr)
		__field(bool, vlan_tagged)
		__field(u16, vlan_proto)
		__field(u16, vlan_tci)
		__field(u16, protocol)
		__field(u8, ip_summed)
		__field(unsigned int, len)
		__field(unsigned int, data_len)
		__field(int, network_offset)
		__field(bool, transport_offset_valid)
		__field(int, transport_offset)
		__field(u8, tx_flags)
		__field(u16, gso_size)
		__field(u16, gso_segs)
		__field(u16, gso_type)
	),
	TP_fast_assign(
		__assign_str(name, dev->name);
		net_trace_fill_skb(__entry, skb);
		__entry->network_offset = skb_network_offset(skb);
		__entry->transport_offset_valid = skb_transport_header_was_set(skb);
		__entry->transport_offset = skb_transport_offset(skb);
		__entry->tx_flags = skb_shinfo(skb)->tx_flags;
		__entry->gso_segs = skb_shinfo(skb)->gso_segs;
	),
	TP_printk("dev=%s queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x protocol=0x%04x "
		  "ip_summed=%d len=%u data_len=%u network_offset=%d transport_offset_valid=%d transport_offset=%d "
		  "tx_flags=%d gso_size=%d gso_segs=%d gso_type=%#x",
		  __get_str(name), __entry->queue_mapping, __entry->skbaddr, __entry->vlan_tagged, __entry->vlan_proto,
		  __entry->vlan_tci, __entry->protocol, __entry->ip_summed, __entry->len, __entry->data_len,
		  __entry->network_offset, __entry->transport_offset_valid, __entry->transport_offset, __entry->tx_flags,
		  __entry->gso_size, __entry->gso_segs, __entry->gso_type));

/* The length is a separate argument because the driver may already have freed the packet when it
   answers. For that reason skb is used here only as an address and must not be dereferenced. The
   same address in net_dev_start_xmit lets a reader join the two records, though a freed packet's
   address can be used again later. */
TRACE_EVENT(net_dev_xmit,
	TP_PROTO(struct sk_buff *skb, int rc, struct net_device *dev, unsigned int skb_len),
	TP_ARGS(skb, rc, dev, skb_len),
	TP_STRUCT__entry(
		__field(void *, skbaddr)
		__field(unsigned int, len)
		__field(int, rc)
		__string(name, dev->name)
	),
	TP_fast_assign(
		__entry->skbaddr = skb;
		__entry->len = skb_len;
		__entry->rc = rc;
		__assign_str(name, dev->name);
	),
	TP_printk("dev=%s skbaddr=%p len=%u rc=%d", __get_str(name), __entry->skbaddr, __entry->len, __entry->rc));

/* Each string's source expression appears twice, once to size its space in the record and once to
   copy it, and the two must agree; change both together. */
TRACE_EVENT(net_dev_xmit_timeout,
	TP_PROTO(struct net_device *dev, int queue_index),
	TP_ARGS(dev, queue_index),
	TP_STRUCT__entry(
		__string(name, dev->name)
		__string(driver, netdev_drivername(dev))
		__field(int, queue_index)
	),
	TP_fast_assign(
		__assign_str(name, dev->name);
		__assign_str(driver, netdev_drivername(dev));
		__entry->queue_index = queue_index;
	),
	TP_printk("dev=%s driver=%s queue=%d", __get_str(name), __get_str(driver), __entry->queue_index));

/* Reads the length and the device name through skb, so the packet must still be owned by the
   caller and skb->dev must be set. Fire these events before the packet is passed on. */
DECLARE_EVENT_CLASS(net_dev_template,
	TP_PROTO(struct sk_buff *skb),
	TP_ARGS(skb),
	TP_STRUCT__entry(
		__field(void *, skbaddr)
		__field(unsigned int, len)
		__string(name, skb->dev->name)
	),
	TP_fast_assign(
		__entry->skbaddr = skb;
		__entry->len = skb->len;
		__assign_str(name, skb->dev->name);
	),
	TP_printk("dev=%s skbaddr=%p len=%u", __get_str(name), __entry->skbaddr, __entry->len));

/* Shows the packet at queueing time; net_dev_start_xmit gives the detailed view once it goes to
   the driver. */
DEFINE_EVENT(net_dev_template, net_dev_queue, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb));
/* Has the short record; netif_receive_skb_entry gives the detailed one for the same function. */
DEFINE_EVENT(net_dev_template, netif_receive_skb, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb));
DEFINE_EVENT(net_dev_template, netif_rx, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb));

/* The long record for the receive entry points; skb->dev must be set, as its name is copied.
   mac_header is stored as a distance from skb->data, not from the buffer's head: with head +
   mac_header 14 bytes before data it is -14, the usual value once an Ethernet header has been
   pulled. It means something only when mac_header_valid is 1. */
DECLARE_EVENT_CLASS(net_dev_rx_verbose_template,
	TP_PROTO(const struct sk_buff *skb),
	TP_ARGS(skb),
	TP_STRUCT__entry(
		__string(name, skb->dev->name)
		__field(unsigned int, napi_id)
		__field(u16, queue_mapping)
		__field(const void *, skbaddr)
		__field(bool, vlan_tagged)
		__field(u16, vlan_proto)
		__field(u16, vlan_tci)
		__field(u16, protocol)
		__field(u8, ip_summed)
		__field(u32, hash)
		__field(bool, l4_hash)
		__field(unsigned int, len)
		__field(unsigned int, data_len)
		__field(unsigned int, truesize)
		__field(bool, mac_header_valid)
		__field(int, mac_header)
		__field(unsigned char, nr_frags)
		__field(u16, gso_size)
		__field(u16, gso_type)
	),
	TP_fast_assign(
		__assign_str(name, skb->dev->name);
		__entry->napi_id = skb->napi_id;
		net_trace_fill_skb(__entry, skb);
		__entry->hash = skb->hash;
		__entry->l4_hash = skb->l4_hash;
		__entry->truesize = skb->truesize;
		__entry->mac_header_valid = skb_mac_header_was_set(skb);
		__entry->mac_header = (int)(skb->head + skb->mac_header - skb->data);
		__entry->nr_frags = skb_shinfo(skb)->nr_frags;
	),
	TP_printk("dev=%s napi_id=%#x queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x "
		  "protocol=0x%04x ip_summed=%d hash=0x%08x l4_hash=%d len=%u data_len=%u truesize=%u "
		  "mac_header_valid=%d mac_header=%d nr_frags=%d gso_size=%d gso_type=%#x",
		  __get_str(name), __entry->napi_id, __entry->queue_mapping, __entry->skbaddr, __entry->vlan_tagged,
		  __entry->vlan_proto, __entry->vlan_tci, __entry->protocol, __entry->ip_summed, __entry->hash,
		  __entry->l4_hash, __entry->len, __entry->data_len, __entry->truesize, __entry->mac_header_valid,
		  __entry->mac_header, __entry->nr_frags, __entry->gso_size, __entry->gso_type));

/* The entry events differ in name alone; the name tells by which function the packet came in. Each
   has an exit event that bears the same function name. */
DEFINE_EVENT(net_dev_rx_verbose_template, napi_gro_frags_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));
DEFINE_EVENT(net_dev_rx_verbose_template, napi_gro_receive_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));
DEFINE_EVENT(net_dev_rx_verbose_template, netif_receive_skb_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));
/* Takes a single packet like its siblings, not a list, so one record describes one packet. */
DEFINE_EVENT(net_dev_rx_verbose_template, netif_receive_skb_list_entry, TP_PROTO(const struct sk_buff *skb),
	     TP_ARGS(skb));
DEFINE_EVENT(net_dev_rx_verbose_template, netif_rx_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));
DEFINE_EVENT(net_dev_rx_verbose_template, netif_rx_ni_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));

/* Holds the return value and no packet pointer, since the packet may have been consumed by the
   time the function returns. An exit therefore has to be matched to its entry by function name,
   CPU and order in the trace. */
DECLARE_EVENT_CLASS(net_dev_rx_exit_template,
	TP_PROTO(int ret),
	TP_ARGS(ret),
	TP_STRUCT__entry(
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->ret = ret;
	),
	TP_printk("ret=%d", __entry->ret));

/* The exit events share this one-integer layout, and what ret means depends on the function named. */
DEFINE_EVENT(net_dev_rx_exit_template, napi_gro_frags_exit, TP_PROTO(int ret), TP_ARGS(ret));
DEFINE_EVENT(net_dev_rx_exit_template, napi_gro_receive_exit, TP_PROTO(int ret), TP_ARGS(ret));
DEFINE_EVENT(net_dev_rx_exit_template, netif_receive_skb_exit, TP_PROTO(int ret), TP_ARGS(ret));
DEFINE_EVENT(net_dev_rx_exit_template, netif_rx_exit, TP_PROTO(int ret), TP_ARGS(ret));
DEFINE_EVENT(net_dev_rx_exit_template, netif_rx_ni_exit, TP_PROTO(int ret), TP_ARGS(ret));
/* The entry counterpart logs a packet, this one logs a return value, so the two need not come in
   equal numbers. */
DEFINE_EVENT(net_dev_rx_exit_template, netif_receive_skb_list_exit, TP_PROTO(int ret), TP_ARGS(ret));

#endif
