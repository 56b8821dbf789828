/* SEOmbri's netlink notices (protocol NETLINK_SEOMBRI): enforcing-mode switches and policy
 * loads, multicast to one group that any process may join. */
#ifndef UAPI_OMBRI_SEOMBRI_NETLINK_H
#define UAPI_OMBRI_SEOMBRI_NETLINK_H

#include <uapi/ombri/types.h>

#define SEONL_MSG_BASE 0x10
#define SEONL_MSG_SETENFORCE 0x10
#define SEONL_MSG_POLICYLOAD 0x11
#define SEONL_MSG_MAX 0x12

#define SEONLGRP_NONE 0
#define SEONLGRP_AVC 1
#define SEONLGRP_MAX 1

struct seonl_msg_setenforce {
	__s32 val;
};

struct seonl_msg_policyload {
	__u32 seqno;
};

#endif
