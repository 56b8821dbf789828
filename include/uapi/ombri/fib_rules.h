/* Policy-routing rules as requests and dumps carry them. */
#ifndef UAPI_OMBRI_FIB_RULES_H
#define UAPI_OMBRI_FIB_RULES_H

#include <uapi/ombri/types.h>

/* Lays out a routing rule as a fixed 12-byte header plus attributes numbered by the FRA_ values,
   with FR_ACT_ codes for the header's action byte. User space shares these numbers, so existing
   values and field offsets must not move. */
#define FIB_RULE_PERMANENT 0x00000001
#define FIB_RULE_INVERT 0x00000002
#define FIB_RULE_UNRESOLVED 0x00000004
#define FIB_RULE_IIF_DETACHED 0x00000008
#define FIB_RULE_DEV_DETACHED FIB_RULE_IIF_DETACHED
#define FIB_RULE_OIF_DETACHED 0x00000010
#define FIB_RULE_FIND_SADDR 0x00010000

struct fib_rule_hdr {
	__u8 family;
	__u8 dst_len;
	__u8 src_len;
	__u8 tos;
	/* One byte holds table ids only up to 255; a larger id, such as 1000, has to travel in the
	   FRA_TABLE attribute. */
	__u8 table;
	__u8 res1;
	__u8 res2;
	__u8 action;
	__u32 flags;
};
static_assert(sizeof(struct fib_rule_hdr) == 12, "rule header");

struct fib_rule_uid_range {
	__u32 start;
	__u32 end;
};

struct fib_rule_port_range {
	__u16 start;
	__u16 end;
};

enum {
	FRA_UNSPEC,
	FRA_DST,
	FRA_SRC,
	FRA_IIFNAME,
	FRA_GOTO,
	/* The unused entries keep later numbers in place: without this one FRA_PRIORITY would slip
	   from 6 to 5. */
	FRA_UNUSED2,
	FRA_PRIORITY,
	FRA_UNUSED3,
	FRA_UNUSED4,
	FRA_UNUSED5,
	FRA_FWMARK,
	FRA_FLOW,
	FRA_TUN_ID,
	FRA_SUPPRESS_IFGROUP,
	FRA_SUPPRESS_PREFIXLEN,
	FRA_TABLE,
	FRA_FWMASK,
	FRA_OIFNAME,
	FRA_PAD,
	FRA_L3MDEV,
	FRA_UID_RANGE,
	FRA_PROTOCOL,
	FRA_IP_PROTO,
	FRA_SPORT_RANGE,
	FRA_DPORT_RANGE,
	__FRA_MAX
};
#define FRA_MAX (__FRA_MAX - 1)
static_assert(FRA_MAX == 24, "rule attributes");

enum {
	FR_ACT_UNSPEC,
	FR_ACT_TO_TBL,
	FR_ACT_GOTO,
	FR_ACT_NOP,
	FR_ACT_RES3,
	FR_ACT_RES4,
	FR_ACT_BLACKHOLE,
	FR_ACT_UNREACHABLE,
	FR_ACT_PROHIBIT,
	__FR_ACT_MAX,
};

#define RT_TABLE_COMPAT 252
#define RTPROT_KERNEL 2

#endif
