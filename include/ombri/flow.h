/* What a route lookup is asked about: the fields every family's flow shares. Families
 * add their own keys behind the common part. */
#ifndef OMBRI_FLOW_H
#define OMBRI_FLOW_H

#include <ombri/types.h>
#include <ombri/uidgid.h>

struct flowi_tunnel {
	__be64 tun_id;
};

struct flowi_common {
	int flowic_oif;
	int flowic_iif;
	__u32 flowic_mark;
	__u8 flowic_tos;
	__u8 flowic_scope;
	__u8 flowic_proto;
	__u8 flowic_flags;
	__u32 flowic_secid;
	kuid_t flowic_uid;
	struct flowi_tunnel flowic_tun_key;
};


/* An IPv4 flow: the common part, the addresses and the ports. */
#define FLOWI_FLAG_ANYSRC 0x01
#define FLOWI_FLAG_KNOWN_NH 0x02
#define FLOWI_FLAG_SKIP_NH_OIF 0x04
struct flowi4 {
	struct flowi_common __fl_common;
	__be32 saddr;
	__be32 daddr;
	struct {
		__be16 dport;
		__be16 sport;
	} ports;
};
#define flowi4_oif __fl_common.flowic_oif
#define flowi4_iif __fl_common.flowic_iif
#define flowi4_mark __fl_common.flowic_mark
#define flowi4_tos __fl_common.flowic_tos
#define flowi4_scope __fl_common.flowic_scope
#define flowi4_proto __fl_common.flowic_proto
#define flowi4_flags __fl_common.flowic_flags
#define flowi4_uid __fl_common.flowic_uid
#define fl4_sport ports.sport
#define fl4_dport ports.dport

struct flowi {
	union {
		struct flowi_common __fl_common;
		struct flowi4 ip4;
	} u;
};

#define flowi_oif u.__fl_common.flowic_oif
#define flowi_iif u.__fl_common.flowic_iif
#define flowi_mark u.__fl_common.flowic_mark
#define flowi_tos u.__fl_common.flowic_tos
#define flowi_proto u.__fl_common.flowic_proto
#define flowi_uid u.__fl_common.flowic_uid
#define flowi_tun_key u.__fl_common.flowic_tun_key

#endif
