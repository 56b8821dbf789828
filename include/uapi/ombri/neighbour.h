/* Neighbour messages: entries (the header, its attributes, flags and states) and tables
 * (their header, attributes, configuration, statistics and parameter attributes). */
#ifndef UAPI_OMBRI_NEIGHBOUR_H
#define UAPI_OMBRI_NEIGHBOUR_H

#include <uapi/ombri/types.h>

/* An entry message starts with ndmsg and a table message with ndtmsg, and netlink attributes
   follow: NDA numbers for an entry, NDTA for a table, and NDTPA nested inside NDTA_PARMS. The
   structures travel as raw bytes, so explicit pad fields and the size checks hold their layouts
   still. Attribute numbers are ABI, so a new one goes just before the closing __..._MAX entry. */
struct ndmsg {
	__u8 ndm_family;
	__u8 ndm_pad1;
	__u16 ndm_pad2;
	__s32 ndm_ifindex;
	__u16 ndm_state;
	__u8 ndm_flags;
	__u8 ndm_type;
};
static_assert(sizeof(struct ndmsg) == 12, "neighbour header");

enum {
	NDA_UNSPEC,
	NDA_DST,
	NDA_LLADDR,
	NDA_CACHEINFO,
	NDA_PROBES,
	NDA_VLAN,
	NDA_PORT,
	NDA_VNI,
	NDA_IFINDEX,
	NDA_MASTER,
	NDA_LINK_NETNSID,
	NDA_SRC_VNI,
	NDA_PROTOCOL,
	__NDA_MAX
};
/* __NDA_MAX is 13, one past NDA_PROTOCOL, so this is 12. An array indexed by attribute type needs
   NDA_MAX + 1 slots, because index 0 is NDA_UNSPEC. */
#define NDA_MAX (__NDA_MAX - 1)
static_assert(NDA_MAX == 12, "neighbour attributes");

#define NTF_USE 0x01
#define NTF_SELF 0x02
#define NTF_MASTER 0x04
#define NTF_PROXY 0x08
#define NTF_EXT_LEARNED 0x10
#define NTF_OFFLOADED 0x20
#define NTF_STICKY 0x40
/* This takes the last bit of the 8-bit ndm_flags; a further flag would not fit in that field. */
#define NTF_ROUTER 0x80

#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
/* No state bit is set, so test for it by equality; a mask test with & never matches. */
#define NUD_NONE 0x00

struct nda_cacheinfo {
	__u32 ndm_confirmed;
	__u32 ndm_used;
	__u32 ndm_updated;
	__u32 ndm_refcnt;
};
static_assert(sizeof(struct nda_cacheinfo) == 16, "cache times");

struct ndtmsg {
	__u8 ndtm_family;
	__u8 ndtm_pad1;
	__u16 ndtm_pad2;
};
static_assert(sizeof(struct ndtmsg) == 4, "table header");

struct ndt_config {
	__u16 ndtc_key_len;
	__u16 ndtc_entry_size;
	__u32 ndtc_entries;
	__u32 ndtc_last_flush;
	__u32 ndtc_last_rand;
	__u32 ndtc_hash_rnd;
	__u32 ndtc_hash_mask;
	__u32 ndtc_hash_chain_gc;
	__u32 ndtc_proxy_qlen;
};
static_assert(sizeof(struct ndt_config) == 32, "table configuration");

struct ndt_stats {
	__u64 ndts_allocs;
	__u64 ndts_destroys;
	__u64 ndts_hash_grows;
	__u64 ndts_res_failed;
	__u64 ndts_lookups;
	__u64 ndts_hits;
	__u64 ndts_rcv_probes_mcast;
	__u64 ndts_rcv_probes_ucast;
	__u64 ndts_periodic_gc_runs;
	__u64 ndts_forced_gc_runs;
	__u64 ndts_table_fulls;
};
static_assert(sizeof(struct ndt_stats) == 88, "table statistics");

enum {
	NDTA_UNSPEC,
	NDTA_NAME,
	NDTA_THRESH1,
	NDTA_THRESH2,
	NDTA_THRESH3,
	NDTA_CONFIG,
	NDTA_PARMS,
	NDTA_STATS,
	NDTA_GC_INTERVAL,
	/* Filler attribute used to align the 64-bit payload of another attribute. */
	NDTA_PAD,
	__NDTA_MAX
};
#define NDTA_MAX (__NDTA_MAX - 1)

enum {
	NDTPA_UNSPEC,
	NDTPA_IFINDEX,
	NDTPA_REFCNT,
	NDTPA_REACHABLE_TIME,
	NDTPA_BASE_REACHABLE_TIME,
	NDTPA_RETRANS_TIME,
	NDTPA_GC_STALETIME,
	NDTPA_DELAY_PROBE_TIME,
	NDTPA_QUEUE_LEN,
	NDTPA_APP_PROBES,
	NDTPA_UCAST_PROBES,
	NDTPA_MCAST_PROBES,
	NDTPA_ANYCAST_DELAY,
	NDTPA_PROXY_DELAY,
	NDTPA_PROXY_QLEN,
	NDTPA_LOCKTIME,
	NDTPA_QUEUE_LENBYTES,
	NDTPA_MCAST_REPROBES,
	NDTPA_PAD,
	__NDTPA_MAX
};
#define NDTPA_MAX (__NDTPA_MAX - 1)
static_assert(NDTPA_MAX == 18, "parameter attributes");

#endif
