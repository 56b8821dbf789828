/* IPv4 socket addresses shared with user space. Address and port are in network order. */
#ifndef UAPI_OMBRI_IN_H
#define UAPI_OMBRI_IN_H

#include <uapi/ombri/socket.h>

/* IP protocol numbers (the IPv4 protocol field, the IPv6 next header). */
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_GRE 47
#define IPPROTO_ESP 50
#define IPPROTO_AH 51
#define IPPROTO_SCTP 132
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255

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

#endif
