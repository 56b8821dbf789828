/* IPv4 socket addresses shared with user space. Address and port are in network order. */
#ifndef UAPI_OMBRI_IN_H
#define UAPI_OMBRI_IN_H

#include <uapi/ombri/socket.h>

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
