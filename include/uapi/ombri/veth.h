/* Attributes of a virtual Ethernet pair's link request: the peer's interface header and
 * link attributes, nested. */
#ifndef UAPI_OMBRI_VETH_H
#define UAPI_OMBRI_VETH_H

enum {
	VETH_INFO_UNSPEC,
	VETH_INFO_PEER,
	__VETH_INFO_MAX
#define VETH_INFO_MAX (__VETH_INFO_MAX - 1)
};

#endif
