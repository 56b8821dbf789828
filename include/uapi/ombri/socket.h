/* Socket address families shared with user space. */
#ifndef UAPI_OMBRI_SOCKET_H
#define UAPI_OMBRI_SOCKET_H

#include <uapi/ombri/types.h>

typedef unsigned short __kernel_sa_family_t;

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10

struct sockaddr {
	__kernel_sa_family_t sa_family;
	char sa_data[14];
};

#endif
