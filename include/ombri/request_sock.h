/* PLACEHOLDER for the connection request record of listening sockets, as the security
 * hooks see it (TCP is not built; its issue replaces this header with its own): the SID
 * the connection will carry and its peer's. Only tests make requests. */
#ifndef OMBRI_REQUEST_SOCK_H
#define OMBRI_REQUEST_SOCK_H

#include <ombri/types.h>

struct request_sock {
	u32 secid;
	u32 peer_secid;
};

#endif
