/* Shared by the dissector and the hashes: reading header bytes of a packet or a bare buffer. */
#ifndef OMBRI_NET_CORE_FLOW_DISSECTOR_INTERNAL_H
#define OMBRI_NET_CORE_FLOW_DISSECTOR_INTERNAL_H

#include <ombri/skbuff.h>

/* The bytes [offset, offset + len) of the packet: in place when they lie in the first hlen
 * bytes of data, else copied from the skb into buf; null when they do not exist. */
static inline const void *flow_header_at(const struct sk_buff *skb, int offset, int len, const void *data, int hlen,
					 void *buf)
{
	if (offset < 0)
		return nullptr;
	if (hlen - offset >= len)
		return (const u8 *)data + offset;
	if (!skb || skb_copy_bits(skb, offset, buf, len) < 0)
		return nullptr;
	return buf;
}

#endif
