/* Netconf messages of the routing protocol: one family's per-device settings. */
#ifndef UAPI_OMBRI_NETCONF_H
#define UAPI_OMBRI_NETCONF_H

#include <uapi/ombri/types.h>

/* The family byte opens the message and the numbered attributes follow it. The selectors for all
   attributes, all devices and the defaults are negative, so they cannot collide with attribute
   numbers or real interface indexes. */
struct netconfmsg {
	__u8 ncm_family;
};

enum {
	NETCONFA_UNSPEC,
	NETCONFA_IFINDEX,
	NETCONFA_FORWARDING,
	NETCONFA_RP_FILTER,
	NETCONFA_MC_FORWARDING,
	NETCONFA_PROXY_NEIGH,
	NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
	NETCONFA_INPUT,
	NETCONFA_BC_FORWARDING,
	__NETCONFA_MAX
};
#define NETCONFA_MAX (__NETCONFA_MAX - 1)
#define NETCONFA_ALL (-1)

#define NETCONFA_IFINDEX_ALL (-1)
#define NETCONFA_IFINDEX_DEFAULT (-2)

#endif
