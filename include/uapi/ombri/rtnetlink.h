/* Routing netlink (protocol NETLINK_ROUTE): message types, multicast groups, the headers of
 * link requests and the one-byte family header of requests that name no object. */
#ifndef UAPI_OMBRI_RTNETLINK_H
#define UAPI_OMBRI_RTNETLINK_H

#include <uapi/ombri/netlink.h>
#include <uapi/ombri/if_link.h>

/* Types come in groups of four: new, delete, get, set (or a type of its own). */
#define RTM_BASE 16
/* The low two bits of (type - RTM_BASE) give the kind: 0 new, 1 delete, 2 get, 3 set. RTM_GETROUTE
   is 26, and 10 & 3 is 2. Gaps in the list keep every group starting on a multiple of four, so a
   new group must do the same. */
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_GETADDR 22
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_NEWRULE 32
#define RTM_DELRULE 33
#define RTM_GETRULE 34
#define RTM_NEWQDISC 36
#define RTM_DELQDISC 37
#define RTM_GETQDISC 38
#define RTM_NEWTCLASS 40
#define RTM_DELTCLASS 41
#define RTM_GETTCLASS 42
#define RTM_NEWTFILTER 44
#define RTM_DELTFILTER 45
#define RTM_GETTFILTER 46
#define RTM_NEWACTION 48
#define RTM_DELACTION 49
#define RTM_GETACTION 50
#define RTM_NEWPREFIX 52
#define RTM_GETMULTICAST 58
#define RTM_GETANYCAST 62
#define RTM_NEWNEIGHTBL 64
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67
#define RTM_NEWADDRLABEL 72
#define RTM_DELADDRLABEL 73
#define RTM_GETADDRLABEL 74
#define RTM_GETDCB 78
#define RTM_SETDCB 79
#define RTM_NEWNETCONF 80
#define RTM_DELNETCONF 81
#define RTM_GETNETCONF 82
#define RTM_NEWMDB 84
#define RTM_DELMDB 85
#define RTM_GETMDB 86
#define RTM_NEWNSID 88
#define RTM_DELNSID 89
#define RTM_GETNSID 90
#define RTM_NEWSTATS 92
#define RTM_GETSTATS 94
#define RTM_NEWCACHEREPORT 96
#define RTM_NEWCHAIN 100
#define RTM_DELCHAIN 101
#define RTM_GETCHAIN 102
#define RTM_NEWNEXTHOP 104
#define RTM_DELNEXTHOP 105
#define RTM_GETNEXTHOP 106
/* The end of the last group of four (104 to 107), not the last named type, so that the counts
   below cover whole groups. It must grow with each group added. */
#define RTM_MAX 107
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
/* 92 types make 23 groups. */
#define RTM_NR_FAMILIES (RTM_NR_MSGTYPES >> 2)
/* Group index of a type: RTM_NEWROUTE gives 8 >> 2 = 2 and RTM_GETROUTE 10 >> 2 = 2. Check that
   cmd is at least RTM_BASE first, since a smaller one falls outside the table. */
#define RTM_FAM(cmd) (((cmd) - RTM_BASE) >> 2)
static_assert(RTM_NR_MSGTYPES == 92, "one slot per type");

struct rtgenmsg {
	unsigned char rtgen_family;
};

/* The header of every link message. */
struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type;
	int ifi_index;
	unsigned int ifi_flags;
	/* Mask of the ifi_flags bits that the request means to change. */
	unsigned int ifi_change;
};
static_assert(sizeof(struct ifinfomsg) == 16, "link header");

/* Route attributes used outside the route code. */
#define RTA_METRICS 8
#define RTA_CACHEINFO 12

struct rta_cacheinfo {
	__u32 rta_clntref;
	__u32 rta_lastuse;
	__s32 rta_expires;
	__u32 rta_error;
	__u32 rta_used;
	__u32 rta_id;
	__u32 rta_ts;
	__u32 rta_tsage;
};
static_assert(sizeof(struct rta_cacheinfo) == 32, "route cache record");

/* Route metrics: slot i carries attribute i + 1. */
enum {
	RTAX_UNSPEC,
	/* Its value is a bit mask of locked metrics, bit n for metric n: locking RTAX_MTU sets 1 << 2
	   = 4. */
	RTAX_LOCK,
	RTAX_MTU,
	RTAX_WINDOW,
	RTAX_RTT,
	RTAX_RTTVAR,
	RTAX_SSTHRESH,
	RTAX_CWND,
	RTAX_ADVMSS,
	RTAX_REORDERING,
	RTAX_HOPLIMIT,
	RTAX_INITCWND,
	RTAX_FEATURES,
	RTAX_RTO_MIN,
	RTAX_INITRWND,
	RTAX_QUICKACK,
	RTAX_CC_ALGO,
	RTAX_FASTOPEN_NO_COOKIE,
	/* Stays last: new metrics go just above it, so that RTAX_MAX (17 now) follows by itself and
	   existing numbers keep their meaning. */
	__RTAX_MAX
};
#define RTAX_MAX (__RTAX_MAX - 1)
/* Bits inside the RTAX_FEATURES value, not metric numbers. */
#define RTAX_FEATURE_ECN (1 << 0)
#define RTAX_FEATURE_SACK (1 << 1)
#define RTAX_FEATURE_TIMESTAMP (1 << 2)
#define RTAX_FEATURE_ALLFRAG (1 << 3)
#define RTAX_FEATURE_MASK (RTAX_FEATURE_ECN | RTAX_FEATURE_SACK | RTAX_FEATURE_TIMESTAMP | RTAX_FEATURE_ALLFRAG)


/* The header of every route message. */
struct rtmsg {
	unsigned char rtm_family;
	unsigned char rtm_dst_len;
	unsigned char rtm_src_len;
	unsigned char rtm_tos;
	/* Holds only ids up to 255. A larger table id travels in the 32-bit RTA_TABLE attribute, with
	   RT_TABLE_COMPAT here. */
	unsigned char rtm_table;
	unsigned char rtm_protocol;
	unsigned char rtm_scope;
	unsigned char rtm_type;
	unsigned int rtm_flags;
};
static_assert(sizeof(struct rtmsg) == 12, "route header");

/* Route types. */
enum {
	RTN_UNSPEC,
	RTN_UNICAST,
	RTN_LOCAL,
	RTN_BROADCAST,
	RTN_ANYCAST,
	RTN_MULTICAST,
	RTN_BLACKHOLE,
	RTN_UNREACHABLE,
	RTN_PROHIBIT,
	RTN_THROW,
	RTN_NAT,
	RTN_XRESOLVE,
	__RTN_MAX
};
#define RTN_MAX (__RTN_MAX - 1)

/* Who made a route. */
#define RTPROT_UNSPEC 0
#define RTPROT_REDIRECT 1
#ifndef RTPROT_KERNEL
/* Guarded because another header may define it first; the values must agree. */
#define RTPROT_KERNEL 2
#endif
#define RTPROT_BOOT 3
#define RTPROT_STATIC 4

/* How far a route or an address reaches. */
enum rt_scope_t {
	/* A larger number means a narrower reach, so scopes can be compared by order. The gap between
	   0 and 200 leaves room for scopes in between. */
	RT_SCOPE_UNIVERSE = 0,
	RT_SCOPE_SITE = 200,
	RT_SCOPE_LINK = 253,
	RT_SCOPE_HOST = 254,
	RT_SCOPE_NOWHERE = 255
};

/* rtm_flags */
#define RTM_F_NOTIFY 0x100
/* These flags start at bit 8, clear of the RTNH_F_ bits (32 at most), so one flag word can carry
   both. */
#define RTM_F_CLONED 0x200
#define RTM_F_EQUALIZE 0x400
#define RTM_F_PREFIX 0x800
#define RTM_F_LOOKUP_TABLE 0x1000
#define RTM_F_FIB_MATCH 0x2000

/* Table ids. */
#define RT_TABLE_UNSPEC 0
#ifndef RT_TABLE_COMPAT
#define RT_TABLE_COMPAT 252
#endif
#define RT_TABLE_DEFAULT 253
#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255
#define RT_TABLE_MAX 0xFFFFFFFF

/* Route attributes (RTA_METRICS and RTA_CACHEINFO above). */
#define RTA_UNSPEC 0
#define RTA_DST 1
#define RTA_SRC 2
#define RTA_IIF 3
#define RTA_OIF 4
#define RTA_GATEWAY 5
#define RTA_PRIORITY 6
#define RTA_PREFSRC 7
/* Number 8 is skipped here because RTA_METRICS has it; 12 likewise belongs to RTA_CACHEINFO. */
#define RTA_MULTIPATH 9
#define RTA_PROTOINFO 10
#define RTA_FLOW 11
#define RTA_SESSION 13
#define RTA_MP_ALGO 14
#define RTA_TABLE 15
#define RTA_MARK 16
#define RTA_MFC_STATS 17
#define RTA_VIA 18
#define RTA_NEWDST 19
#define RTA_PREF 20
#define RTA_ENCAP_TYPE 21
#define RTA_ENCAP 22
#define RTA_EXPIRES 23
#define RTA_PAD 24
#define RTA_UID 25
#define RTA_TTL_PROPAGATE 26
#define RTA_IP_PROTO 27
#define RTA_SPORT 28
#define RTA_DPORT 29
#define RTA_NH_ID 30
/* Must name the highest attribute. A table indexed by attribute needs RTA_MAX + 1 = 31 entries, as
   0 is a slot too. */
#define RTA_MAX RTA_NH_ID

/* One path of a route. */
struct rtnexthop {
	/* Length of this record together with the attributes nested after it. A walk over
	   RTA_MULTIPATH steps by it, rounded up to 4, so a value below 8 must end the walk; zero would
	   never advance. */
	unsigned short rtnh_len;
	unsigned char rtnh_flags;
	/* The path's weight minus one, so 0 means weight 1. */
	unsigned char rtnh_hops;
	int rtnh_ifindex;
};
static_assert(sizeof(struct rtnexthop) == 8, "path record");

#define RTNH_F_DEAD 1
#define RTNH_F_PERVASIVE 2
#define RTNH_F_ONLINK 4
#define RTNH_F_OFFLOAD 8
#define RTNH_F_LINKDOWN 16
#define RTNH_F_UNRESOLVED 32
#define RTNH_COMPARE_MASK (RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD)

/* A gateway of another family (RTA_VIA). */
struct rtvia {
	unsigned short rtvia_family;
	/* Address length isn't stored: it is the attribute's payload less the 2 family bytes, so an
	   IPv6 gateway makes an 18-byte payload. */
	unsigned char rtvia_addr[];
};


/* What link dumps and gets may add (IFLA_EXT_MASK). */
#define RTEXT_FILTER_VF (1 << 0)
#define RTEXT_FILTER_BRVLAN (1 << 1)
#define RTEXT_FILTER_BRVLAN_COMPRESSED (1 << 2)
#define RTEXT_FILTER_SKIP_STATS (1 << 3)

/* Multicast groups (numbered from 1; a socket joins group g through bit g - 1). */
enum rtnetlink_groups {
	RTNLGRP_NONE,
	RTNLGRP_LINK,
	RTNLGRP_NOTIFY,
	RTNLGRP_NEIGH,
	RTNLGRP_TC,
	RTNLGRP_IPV4_IFADDR,
	RTNLGRP_IPV4_MROUTE,
	RTNLGRP_IPV4_ROUTE,
	RTNLGRP_IPV4_RULE,
	RTNLGRP_IPV6_IFADDR,
	RTNLGRP_IPV6_MROUTE,
	RTNLGRP_IPV6_ROUTE,
	RTNLGRP_IPV6_IFINFO,
	RTNLGRP_DECnet_IFADDR,
	/* The NOP entries hold their numbers so that later groups don't shift; group numbers are part
	   of the interface. */
	RTNLGRP_NOP2,
	RTNLGRP_DECnet_ROUTE,
	RTNLGRP_DECnet_RULE,
	RTNLGRP_NOP4,
	RTNLGRP_IPV6_PREFIX,
	RTNLGRP_IPV6_RULE,
	RTNLGRP_ND_USEROPT,
	RTNLGRP_PHONET_IFADDR,
	RTNLGRP_PHONET_ROUTE,
	RTNLGRP_DCB,
	RTNLGRP_IPV4_NETCONF,
	RTNLGRP_IPV6_NETCONF,
	RTNLGRP_MDB,
	RTNLGRP_MPLS_ROUTE,
	RTNLGRP_NSID,
	RTNLGRP_MPLS_NETCONF,
	RTNLGRP_IPV4_MROUTE_R,
	RTNLGRP_IPV6_MROUTE_R,
	/* Group 32 takes bit 31, the last in a 32-bit group mask. Later groups can be joined only by
	   number, through a socket option. */
	RTNLGRP_NEXTHOP,
	__RTNLGRP_MAX
};
#define RTNLGRP_MAX (__RTNLGRP_MAX - 1)
static_assert(RTNLGRP_NSID == 28 && RTNLGRP_IPV4_MROUTE_R == 30 && RTNLGRP_NEXTHOP == 32, "group numbers");

#endif
