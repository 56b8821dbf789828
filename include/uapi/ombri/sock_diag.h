/* The socket-diagnostics netlink protocol: request types, the request prefix every family's
 * request starts with and the destroy-notice groups. */
#ifndef UAPI_OMBRI_SOCK_DIAG_H
#define UAPI_OMBRI_SOCK_DIAG_H

#include <uapi/ombri/types.h>

/* The older TCP and DCCP requests, answered by the internet family's handler. */
#define TCPDIAG_GETSOCK 18
#define DCCPDIAG_GETSOCK 19

#define SOCK_DIAG_BY_FAMILY 20
#define SOCK_DESTROY 21

struct sock_diag_req {
	__u8 sdiag_family;
	__u8 sdiag_protocol;
};

/* The groups that hear of destroyed sockets. */
enum {
	SKNLGRP_NONE,
	SKNLGRP_INET_TCP_DESTROY,
	SKNLGRP_INET_UDP_DESTROY,
	SKNLGRP_INET6_TCP_DESTROY,
	SKNLGRP_INET6_UDP_DESTROY,
	__SKNLGRP_MAX,
};
#define SKNLGRP_MAX (__SKNLGRP_MAX - 1)

/* A cookie word that names no socket: both words so mean "any". */
#define INET_DIAG_NOCOOKIE (~0U)

#ifdef __cplusplus
static_assert(sizeof(struct sock_diag_req) == 2, "diag request prefix");
#endif

#endif
