/* Routing netlink (protocol NETLINK_ROUTE): the message types and groups used so far, and
 * the one-byte family header of requests that name no object. */
#ifndef UAPI_OMBRI_RTNETLINK_H
#define UAPI_OMBRI_RTNETLINK_H

#include <uapi/ombri/netlink.h>

#define RTM_BASE 16
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_NEWNSID 88
#define RTM_DELNSID 89
#define RTM_GETNSID 90

struct rtgenmsg {
	unsigned char rtgen_family;
};

#define RTNLGRP_NSID 28

#endif
