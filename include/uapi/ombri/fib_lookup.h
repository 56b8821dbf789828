/* The FIB look-up protocol (NETLINK_FIB_LOOKUP): a request carries this record, and the
 * answer comes back in it. */
#ifndef UAPI_OMBRI_FIB_LOOKUP_H
#define UAPI_OMBRI_FIB_LOOKUP_H

#include <uapi/ombri/types.h>

struct fib_result_nl {
	__be32 fl_addr; /* the destination */
	__u32 fl_mark;
	unsigned char fl_tos;
	unsigned char fl_scope;
	unsigned char tb_id_in;
	unsigned char tb_id;
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	int err;
};
static_assert(sizeof(struct fib_result_nl) == 20, "look-up record");

#endif
