/* Nexthop objects over rtnetlink: the message header, the group entry and the attributes. */
#ifndef UAPI_OMBRI_NEXTHOP_H
#define UAPI_OMBRI_NEXTHOP_H

#include <uapi/ombri/types.h>

struct nhmsg {
	unsigned char nh_family;
	unsigned char nh_scope;
	unsigned char nh_protocol;
	unsigned char resvd;
	unsigned int nh_flags;
};
static_assert(sizeof(struct nhmsg) == 8, "nhmsg");

/* One member of a group: its id and its weight less one. */
struct nexthop_grp {
	__u32 id;
	__u8 weight;
	__u8 resvd1;
	__u16 resvd2;
};
static_assert(sizeof(struct nexthop_grp) == 8, "nexthop_grp");

enum {
	NEXTHOP_GRP_TYPE_MPATH,
	__NEXTHOP_GRP_TYPE_MAX,
};
#define NEXTHOP_GRP_TYPE_MAX (__NEXTHOP_GRP_TYPE_MAX - 1)

enum {
	NHA_UNSPEC,
	NHA_ID,
	NHA_GROUP,
	NHA_GROUP_TYPE,
	NHA_BLACKHOLE,
	NHA_OIF,
	NHA_GATEWAY,
	NHA_ENCAP_TYPE,
	NHA_ENCAP,
	NHA_GROUPS,
	NHA_MASTER,
	__NHA_MAX,
};
#define NHA_MAX (__NHA_MAX - 1)
static_assert(NHA_MASTER == 10, "nexthop attributes");

#endif
