/* The IPv4 header and its type-of-service bits. */
#ifndef UAPI_OMBRI_IP_H
#define UAPI_OMBRI_IP_H

#include <uapi/ombri/types.h>

#define IPTOS_TOS_MASK 0x1E
#define IPTOS_TOS(tos) ((tos) & IPTOS_TOS_MASK)
#define IPVERSION 4

/* Version and header length share the first byte: the length in the low half. A header in a
 * received frame is only sure of 2-byte alignment (behind a 14-byte link header, with no
 * padding in front of the frame), so the record asks no more of its address. */
struct iphdr {
	__u8 ihl : 4, version : 4;
	__u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	__u8 ttl;
	__u8 protocol;
	__sum16 check;
	__be32 saddr;
	__be32 daddr;
} __attribute__((packed, aligned(2)));
#ifdef __cplusplus
static_assert(sizeof(struct iphdr) == 20 && alignof(struct iphdr) == 2, "IPv4 header");
#endif

#endif
