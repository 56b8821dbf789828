/* ICMP message types and codes, and the message header. */
#ifndef UAPI_OMBRI_ICMP_H
#define UAPI_OMBRI_ICMP_H

#include <uapi/ombri/types.h>

/* Describes the 8 bytes that begin an ICMP message: type selects the meaning of code and of the
   last four bytes, and the multi-byte fields are in network byte order. */
#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_INFO_REQUEST 15
#define ICMP_INFO_REPLY 16
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
/* This is the highest type, not a count: a table indexed by type needs NR_ICMP_TYPES + 1 = 19
   entries. */
#define NR_ICMP_TYPES 18

#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_SR_FAILED 5
#define ICMP_PKT_FILTERED 13
#define NR_ICMP_UNREACH 15

#define ICMP_EXC_TTL 0
#define ICMP_EXC_FRAGTIME 1

#define ICMP_REDIR_NET 0
#define ICMP_REDIR_HOST 1
#define ICMP_REDIR_NETTOS 2
#define ICMP_REDIR_HOSTTOS 3

struct icmphdr {
	__u8 type;
	__u8 code;
	__sum16 checksum;
	union {
		struct {
			__be16 id;
			__be16 sequence;
		} echo;
		__be32 gateway;
		struct {
			__be16 __unused;
			__be16 mtu;
		} frag;
	} un;
};
#ifdef __cplusplus
static_assert(sizeof(struct icmphdr) == 8, "ICMP header");
#endif

/* SOL_RAW option of ICMP raw sockets: bit t set hides messages of type t. */
#define ICMP_FILTER 1
struct icmp_filter {
	/* The 32 bits cover types 0 to 31; hiding ICMP_ECHO takes 1 << 8 = 0x100. */
	__u32 data;
};

#endif
