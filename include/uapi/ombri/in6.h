/* IPv6 socket addresses shared with user space. Port and flow information are in network
 * order. */
#ifndef UAPI_OMBRI_IN6_H
#define UAPI_OMBRI_IN6_H

#include <uapi/ombri/socket.h>

/* IPv6 extension headers, as next-header values. */
#define IPPROTO_HOPOPTS 0
#define IPPROTO_ROUTING 43
#define IPPROTO_FRAGMENT 44
#define IPPROTO_ICMPV6 58
#define IPPROTO_NONE 59
#define IPPROTO_DSTOPTS 60

struct in6_addr {
	union {
		__u8 u6_addr8[16];
		__be16 u6_addr16[8];
		__be32 u6_addr32[4];
	} in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

struct sockaddr_in6 {
	unsigned short sin6_family;
	__be16 sin6_port;
	__be32 sin6_flowinfo;
	struct in6_addr sin6_addr;
	__u32 sin6_scope_id;
};

#ifdef __cplusplus
static_assert(sizeof(struct in6_addr) == 16, "in6_addr is 16 bytes");
static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6 is 28 bytes");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_addr) == 8, "sockaddr_in6 layout");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_scope_id) == 24, "sockaddr_in6 layout");
#endif

/* The IPv6 level's packet information (its IPV6_PKTINFO option and message). */
#define SOL_IPV6 41
#define IPV6_PKTINFO 50
struct in6_pktinfo {
	struct in6_addr ipi6_addr;
	int ipi6_ifindex;
};
#ifdef __cplusplus
static_assert(sizeof(struct in6_pktinfo) == 20, "in6_pktinfo is 20 bytes");
#endif

#endif
