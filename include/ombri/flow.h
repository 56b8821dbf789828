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

struct flowi {
	union {
		struct flowi_common __fl_common;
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
