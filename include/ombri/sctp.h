/* PLACEHOLDER for SCTP's endpoint record and the socket options that bind or connect a
 * list of addresses, as the security hooks see them (SCTP is not built; its issue replaces
 * this header with its own). Only tests make endpoints. */
#ifndef OMBRI_SCTP_H
#define OMBRI_SCTP_H

#include <ombri/types.h>

struct sock;

struct sctp_ep_common {
	struct sock *sk;
};

/* An endpoint: its socket, and the connection and peer SIDs of its association. */
struct sctp_endpoint {
	struct sctp_ep_common base;
	u32 secid;
	u32 peer_secid;
};

/* The calls that hand the security hooks a list of addresses: adding bound addresses, and
 * connecting to a list, setting the primary address or sending with an implicit connect. */
enum sctp_addr_list_op {
	SCTP_SOCKOPT_BINDX_ADD = 100,
	SCTP_SOCKOPT_CONNECTX = 110,
	SCTP_PRIMARY_ADDR = 6,
	SCTP_SET_PEER_PRIMARY_ADDR = 5,
	SCTP_SENDMSG_CONNECT = 108,
};

#endif
