/* IPv4 socket addresses shared with user space. Address and port are in network order. */
#ifndef UAPI_OMBRI_IN_H
#define UAPI_OMBRI_IN_H

#include <uapi/ombri/socket.h>

/* IP protocol numbers (the IPv4 protocol field, the IPv6 next header). */
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_DCCP 33
#define IPPROTO_GRE 47
#define IPPROTO_ESP 50
#define IPPROTO_AH 51
#define IPPROTO_SCTP 132
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255

#define INADDR_ANY 0x00000000U
#define INADDR_BROADCAST 0xffffffffU
#define INADDR_LOOPBACK 0x7f000001U

struct in_addr {
	__be32 s_addr;
};

struct sockaddr_in {
	__kernel_sa_family_t sin_family;
	__be16 sin_port;
	struct in_addr sin_addr;
	unsigned char __pad[8];
};

#ifdef __cplusplus
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in is 16 bytes");
static_assert(__builtin_offsetof(struct sockaddr_in, sin_addr) == 4, "sockaddr_in layout");
#endif

/* Protocol-independent multicast group options (the IP and IPv6 levels). */
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER 48

#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

struct group_req {
	__u32 gr_interface;
	struct __kernel_sockaddr_storage gr_group;
};
struct group_source_req {
	__u32 gsr_interface;
	struct __kernel_sockaddr_storage gsr_group;
	struct __kernel_sockaddr_storage gsr_source;
};
struct group_filter {
	__u32 gf_interface;
	struct __kernel_sockaddr_storage gf_group;
	__u32 gf_fmode;
	__u32 gf_numsrc;
	struct __kernel_sockaddr_storage gf_slist[1];
};
/* The filter's length with n sources. */
#define GROUP_FILTER_SIZE(n) \
	(__builtin_offsetof(struct group_filter, gf_slist) + (n) * sizeof(struct __kernel_sockaddr_storage))
#ifdef __cplusplus
static_assert(sizeof(struct group_req) == 136 && sizeof(struct group_source_req) == 264 &&
		      GROUP_FILTER_SIZE(0) == 144,
	      "multicast requests");
#endif

#endif
