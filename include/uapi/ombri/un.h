/* Unix-domain socket addresses. */
#ifndef UAPI_OMBRI_UN_H
#define UAPI_OMBRI_UN_H

#include <uapi/ombri/socket.h>
#include <uapi/ombri/sockios.h>

#define UNIX_PATH_MAX 108

struct sockaddr_un {
	__kernel_sa_family_t sun_family;
	char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(struct sockaddr_un) == 110, "Unix address");

/* Opens the socket inode of a path-bound socket as an O_PATH descriptor. */
#define SIOCUNIXFILE (SIOCPROTOPRIVATE + 0)

#endif
