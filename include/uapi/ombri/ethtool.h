/* The device control records that drivers fill: driver information, statistics strings and
 * values, interrupt coalescing, time-stamping capabilities and link settings. */
#ifndef UAPI_OMBRI_ETHTOOL_H
#define UAPI_OMBRI_ETHTOOL_H

#include <uapi/ombri/types.h>

/* Defines the binary interface through which user space queries and configures a network device. A
   request is a record whose first word is the command; that number decides which record layout
   applies and whether values are read or set. Several records end in a flexible array whose length
   comes from a count in the fixed part, so a caller has to learn the count before it can size the
   buffer. Sizes are asserted because a shifted field would break existing programs without a build
   error. */
#define ETH_GSTRING_LEN 32

/* String sets. */
enum ethtool_stringset {
	/* The values are ABI: they are passed as string_set and also serve as bit numbers in
	   sset_mask. */
	ETH_SS_TEST = 0,
	ETH_SS_STATS = 1,
	ETH_SS_PRIV_FLAGS = 2,
	ETH_SS_NTUPLE_FILTERS = 3,
	ETH_SS_FEATURES = 4,
	ETH_SS_RSS_HASH_FUNCS = 5,
	ETH_SS_TUNABLES = 6,
	ETH_SS_PHY_STATS = 7,
	ETH_SS_PHY_TUNABLES = 8,
};

#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01
#define PORT_TP 0x00
#define AUTONEG_DISABLE 0x00
#define AUTONEG_ENABLE 0x01
#define SPEED_10 10
#define SPEED_10000 10000

/* The counts at the end tell user space how large its buffers for statistics, self-test, EEPROM
   and register dumps must be. Five 32-byte strings, 12 reserved bytes and six words make 196. */
struct ethtool_drvinfo {
	__u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char erom_version[32];
	char reserved2[12];
	__u32 n_priv_flags;
	__u32 n_stats;
	__u32 testinfo_len;
	__u32 eedump_len;
	__u32 regdump_len;
};
_Static_assert(sizeof(struct ethtool_drvinfo) == 196, "ethtool_drvinfo");

/* The plain values apply in general. The _low and _high sets are for adaptive moderation, when the
   packet rate is below pkt_rate_low or above pkt_rate_high. It is 23 words, 92 bytes. */
struct ethtool_coalesce {
	__u32 cmd;
	__u32 rx_coalesce_usecs;
	__u32 rx_max_coalesced_frames;
	__u32 rx_coalesce_usecs_irq;
	__u32 rx_max_coalesced_frames_irq;
	__u32 tx_coalesce_usecs;
	__u32 tx_max_coalesced_frames;
	__u32 tx_coalesce_usecs_irq;
	__u32 tx_max_coalesced_frames_irq;
	__u32 stats_block_coalesce_usecs;
	__u32 use_adaptive_rx_coalesce;
	__u32 use_adaptive_tx_coalesce;
	__u32 pkt_rate_low;
	__u32 rx_coalesce_usecs_low;
	__u32 rx_max_coalesced_frames_low;
	__u32 tx_coalesce_usecs_low;
	__u32 tx_max_coalesced_frames_low;
	__u32 pkt_rate_high;
	__u32 rx_coalesce_usecs_high;
	__u32 rx_max_coalesced_frames_high;
	__u32 tx_coalesce_usecs_high;
	__u32 tx_max_coalesced_frames_high;
	__u32 rate_sample_interval;
};
_Static_assert(sizeof(struct ethtool_coalesce) == 92, "ethtool_coalesce");

/* sizeof covers the header alone; ten counters need 8 + 10 * 8 = 88 bytes. The order of the values
   matches that of the ETH_SS_STATS strings, which is how a value gets its name. */
struct ethtool_stats {
	__u32 cmd;
	__u32 n_stats;
	__u64 data[];
};
_Static_assert(sizeof(struct ethtool_stats) == 8, "ethtool_stats");

struct ethtool_ts_info {
	__u32 cmd;
	__u32 so_timestamping;
	/* Signed because -1 reports that the device has no hardware clock. */
	__s32 phc_index;
	/* A bit mask with one bit per supported mode value, as is rx_filters. */
	__u32 tx_types;
	__u32 tx_reserved[3];
	__u32 rx_filters;
	__u32 rx_reserved[3];
};
_Static_assert(sizeof(struct ethtool_ts_info) == 44, "ethtool_ts_info");

struct ethtool_link_settings {
	__u32 cmd;
	__u32 speed;
	__u8 duplex;
	__u8 port;
	__u8 phy_address;
	__u8 autoneg;
	__u8 mdio_support;
	__u8 eth_tp_mdix;
	__u8 eth_tp_mdix_ctrl;
	/* Length of one link-mode map in 32-bit words, signed for a handshake: when the caller's count
	   does not match, the kernel answers with the needed count negated and the caller asks again.
	   With 3 words, the three maps add 36 bytes after the 48 here. */
	__s8 link_mode_masks_nwords;
	__u8 transceiver;
	__u8 reserved1[3];
	__u32 reserved[7];
	/* The three link-mode maps follow in the user record. */
};
_Static_assert(sizeof(struct ethtool_link_settings) == 48, "ethtool_link_settings");

/* ---- the device control ioctl: command numbers (the record's first word) ---- */
#define ETHTOOL_GSET 0x00000001
/* In most pairs G reads and S sets. The numbers are ABI, so a new command takes a fresh number at
   the end. */
#define ETHTOOL_SSET 0x00000002
#define ETHTOOL_GDRVINFO 0x00000003
#define ETHTOOL_GREGS 0x00000004
#define ETHTOOL_GWOL 0x00000005
#define ETHTOOL_SWOL 0x00000006
#define ETHTOOL_GMSGLVL 0x00000007
#define ETHTOOL_SMSGLVL 0x00000008
#define ETHTOOL_NWAY_RST 0x00000009
#define ETHTOOL_GLINK 0x0000000a
#define ETHTOOL_GEEPROM 0x0000000b
#define ETHTOOL_SEEPROM 0x0000000c
/* 0x0d is skipped in this list. */
#define ETHTOOL_GCOALESCE 0x0000000e
#define ETHTOOL_SCOALESCE 0x0000000f
#define ETHTOOL_GRINGPARAM 0x00000010
#define ETHTOOL_SRINGPARAM 0x00000011
#define ETHTOOL_GPAUSEPARAM 0x00000012
#define ETHTOOL_SPAUSEPARAM 0x00000013
#define ETHTOOL_GRXCSUM 0x00000014
#define ETHTOOL_SRXCSUM 0x00000015
#define ETHTOOL_GTXCSUM 0x00000016
#define ETHTOOL_STXCSUM 0x00000017
#define ETHTOOL_GSG 0x00000018
#define ETHTOOL_SSG 0x00000019
#define ETHTOOL_TEST 0x0000001a
#define ETHTOOL_GSTRINGS 0x0000001b
#define ETHTOOL_PHYS_ID 0x0000001c
#define ETHTOOL_GSTATS 0x0000001d
#define ETHTOOL_GTSO 0x0000001e
#define ETHTOOL_STSO 0x0000001f
#define ETHTOOL_GPERMADDR 0x00000020
#define ETHTOOL_GUFO 0x00000021
#define ETHTOOL_SUFO 0x00000022
#define ETHTOOL_GGSO 0x00000023
#define ETHTOOL_SGSO 0x00000024
#define ETHTOOL_GFLAGS 0x00000025
#define ETHTOOL_SFLAGS 0x00000026
#define ETHTOOL_GPFLAGS 0x00000027
#define ETHTOOL_SPFLAGS 0x00000028
#define ETHTOOL_GRXFH 0x00000029
#define ETHTOOL_SRXFH 0x0000002a
#define ETHTOOL_GGRO 0x0000002b
#define ETHTOOL_SGRO 0x0000002c
#define ETHTOOL_GRXRINGS 0x0000002d
#define ETHTOOL_GRXCLSRLCNT 0x0000002e
#define ETHTOOL_GRXCLSRULE 0x0000002f
#define ETHTOOL_GRXCLSRLALL 0x00000030
#define ETHTOOL_SRXCLSRLDEL 0x00000031
#define ETHTOOL_SRXCLSRLINS 0x00000032
#define ETHTOOL_FLASHDEV 0x00000033
#define ETHTOOL_RESET 0x00000034
#define ETHTOOL_SRXNTUPLE 0x00000035
#define ETHTOOL_GRXNTUPLE 0x00000036
#define ETHTOOL_GSSET_INFO 0x00000037
#define ETHTOOL_GRXFHINDIR 0x00000038
#define ETHTOOL_SRXFHINDIR 0x00000039
#define ETHTOOL_GFEATURES 0x0000003a
#define ETHTOOL_SFEATURES 0x0000003b
#define ETHTOOL_GCHANNELS 0x0000003c
#define ETHTOOL_SCHANNELS 0x0000003d
#define ETHTOOL_SET_DUMP 0x0000003e
#define ETHTOOL_GET_DUMP_FLAG 0x0000003f
#define ETHTOOL_GET_DUMP_DATA 0x00000040
#define ETHTOOL_GET_TS_INFO 0x00000041
#define ETHTOOL_GMODULEINFO 0x00000042
#define ETHTOOL_GMODULEEEPROM 0x00000043
#define ETHTOOL_GEEE 0x00000044
#define ETHTOOL_SEEE 0x00000045
#define ETHTOOL_GRSSH 0x00000046
#define ETHTOOL_SRSSH 0x00000047
#define ETHTOOL_GTUNABLE 0x00000048
#define ETHTOOL_STUNABLE 0x00000049
#define ETHTOOL_GPHYSTATS 0x0000004a
#define ETHTOOL_PERQUEUE 0x0000004b
#define ETHTOOL_GLINKSETTINGS 0x0000004c
#define ETHTOOL_SLINKSETTINGS 0x0000004d
#define ETHTOOL_PHY_GTUNABLE 0x0000004e
#define ETHTOOL_PHY_STUNABLE 0x0000004f
#define ETHTOOL_GFECPARAM 0x00000050
#define ETHTOOL_SFECPARAM 0x00000051

/* Legacy offload flags of GFLAGS and SFLAGS. */
#define ETH_FLAG_TXVLAN (1 << 7)
/* The bit positions are scattered, not consecutive, so test them by name and don't loop over them. */
#define ETH_FLAG_RXVLAN (1 << 8)
#define ETH_FLAG_LRO (1 << 15)
#define ETH_FLAG_NTUPLE (1 << 27)
#define ETH_FLAG_RXHASH (1 << 28)

/* What SFEATURES reports beside success. */
#define ETHTOOL_F_UNSUPPORTED (1 << 0)
/* The request was recorded but the active features differ from it, for example because another
   feature is off. It can come together with ETHTOOL_F_UNSUPPORTED, giving 3. */
#define ETHTOOL_F_WISH (1 << 1)

/* Legacy link settings. */
struct ethtool_cmd {
	__u32 cmd;
	__u32 supported;
	__u32 advertising;
	/* Low 16 bits of the speed in Mb/s, with speed_hi as the high 16. 100000 is stored as speed_hi
	   1 and speed 34464; reading this half alone is wrong from 65536 up. */
	__u16 speed;
	__u8 duplex;
	__u8 port;
	__u8 phy_address;
	__u8 transceiver;
	__u8 autoneg;
	__u8 mdio_support;
	__u32 maxtxpkt;
	__u32 maxrxpkt;
	__u16 speed_hi;
	__u8 eth_tp_mdix;
	__u8 eth_tp_mdix_ctrl;
	__u32 lp_advertising;
	__u32 reserved[2];
};
_Static_assert(sizeof(struct ethtool_cmd) == 44, "ethtool_cmd");

/* len counts the data bytes. version tells user space how to decode a dump whose layout belongs to
   the driver. */
struct ethtool_regs {
	__u32 cmd;
	__u32 version;
	__u32 len;
	__u8 data[];
};
_Static_assert(sizeof(struct ethtool_regs) == 12, "ethtool_regs");

#define SOPASS_MAX 6
/* The fields end at 18 and the compiler pads to 20, so clear the whole record before copying it
   out, or two stale bytes go along. */
struct ethtool_wolinfo {
	__u32 cmd;
	__u32 supported;
	__u32 wolopts;
	__u8 sopass[SOPASS_MAX];
};
_Static_assert(sizeof(struct ethtool_wolinfo) == 20, "ethtool_wolinfo");

/* Shared by commands that carry a single word, such as link state, message level and the legacy
   offload switches. */
struct ethtool_value {
	__u32 cmd;
	__u32 data;
};
_Static_assert(sizeof(struct ethtool_value) == 8, "ethtool_value");

/* offset and len are bytes and select a window of the EEPROM; data follows at 16. */
struct ethtool_eeprom {
	__u32 cmd;
	__u32 magic;
	__u32 offset;
	__u32 len;
	__u8 data[];
};
_Static_assert(sizeof(struct ethtool_eeprom) == 16, "ethtool_eeprom");

/* The _max_pending fields are the hardware limits and the others the current ring sizes; a set
   request must stay within the limits. */
struct ethtool_ringparam {
	__u32 cmd;
	__u32 rx_max_pending;
	__u32 rx_mini_max_pending;
	__u32 rx_jumbo_max_pending;
	__u32 tx_max_pending;
	__u32 rx_pending;
	__u32 rx_mini_pending;
	__u32 rx_jumbo_pending;
	__u32 tx_pending;
};
_Static_assert(sizeof(struct ethtool_ringparam) == 36, "ethtool_ringparam");

struct ethtool_pauseparam {
	__u32 cmd;
	__u32 autoneg;
	__u32 rx_pause;
	__u32 tx_pause;
};
_Static_assert(sizeof(struct ethtool_pauseparam) == 16, "ethtool_pauseparam");

/* data carries one 64-bit result per test, and flags carries both the request and the overall
   verdict. */
struct ethtool_test {
	__u32 cmd;
	__u32 flags;
	__u32 reserved;
	__u32 len;
	__u64 data[];
};
_Static_assert(sizeof(struct ethtool_test) == 16, "ethtool_test");

/* len counts strings, not bytes, and each takes ETH_GSTRING_LEN: ten strings need 12 + 10 * 32 =
   332 bytes. */
struct ethtool_gstrings {
	__u32 cmd;
	__u32 string_set;
	__u32 len;
	__u8 data[];
};
_Static_assert(sizeof(struct ethtool_gstrings) == 12, "ethtool_gstrings");

/* size goes in as the room in data and comes back as the address length, 6 for Ethernet. */
struct ethtool_perm_addr {
	__u32 cmd;
	__u32 size;
	__u8 data[];
};
_Static_assert(sizeof(struct ethtool_perm_addr) == 8, "ethtool_perm_addr");

/* Receive classification: the header fields of each flow kind. */
struct ethtool_tcpip4_spec {
	/* Addresses and ports are in network byte order. The record ends at 13 and is padded to 16. */
	__be32 ip4src;
	__be32 ip4dst;
	__be16 psrc;
	__be16 pdst;
	__u8 tos;
};
struct ethtool_tcpip6_spec {
	__be32 ip6src[4];
	__be32 ip6dst[4];
	__be16 psrc;
	__be16 pdst;
	__u8 tclass;
};
struct ethtool_ether_spec {
	unsigned char h_dest[6];
	unsigned char h_source[6];
	__be16 h_proto;
};
/* flow_type tells which member is valid. The largest named record is 40 bytes, so hdata sets the
   size to 52 and leaves room for other kinds without moving what follows. */
union ethtool_flow_union {
	struct ethtool_tcpip4_spec tcp_ip4_spec;
	struct ethtool_tcpip4_spec udp_ip4_spec;
	struct ethtool_tcpip6_spec tcp_ip6_spec;
	struct ethtool_tcpip6_spec udp_ip6_spec;
	struct ethtool_ether_spec ether_spec;
	__u8 hdata[52];
};
_Static_assert(sizeof(union ethtool_flow_union) == 52, "ethtool_flow_union");
/* Valid when flow_type carries FLOW_EXT (VLAN and data) or FLOW_MAC_EXT (h_dest). */
struct ethtool_flow_ext {
	__u8 padding[2];
	unsigned char h_dest[6];
	__be16 vlan_etype;
	__be16 vlan_tci;
	__be32 data[2];
};
_Static_assert(sizeof(struct ethtool_flow_ext) == 20, "ethtool_flow_ext");

#define TCP_V4_FLOW 0x01
#define UDP_V4_FLOW 0x02
#define SCTP_V4_FLOW 0x03
#define TCP_V6_FLOW 0x05
#define UDP_V6_FLOW 0x06
#define ETHER_FLOW 0x12
/* These three are flags ORed into flow_type, so strip them before comparing the kind: 0x80000001
   is TCP_V4_FLOW with extension fields. */
#define FLOW_EXT 0x80000000
#define FLOW_MAC_EXT 0x40000000
#define FLOW_RSS 0x20000000
/* Check for the two special cookies before splitting out a ring, since their low half would
   otherwise read as a very large ring number. */
#define RX_CLS_FLOW_DISC 0xffffffffffffffffULL
#define RX_CLS_FLOW_WAKE 0xfffffffffffffffeULL
/* Cookie 0x0000000200000005 means ring 5 with VF field 2, the latter after masking and shifting
   right by 32. */
#define ETHTOOL_RX_FLOW_SPEC_RING 0x00000000FFFFFFFFULL
#define ETHTOOL_RX_FLOW_SPEC_RING_VF 0x000000FF00000000ULL
#define ETHTOOL_RX_FLOW_SPEC_RING_VF_OFF 32

/* h_u and h_ext hold the values to match, m_u and m_ext the masks for them. ring_cookie must be
   8-byte aligned, so 4 bytes of padding precede it: the masks end at 148 and it starts at 152. */
struct ethtool_rx_flow_spec {
	__u32 flow_type;
	union ethtool_flow_union h_u;
	struct ethtool_flow_ext h_ext;
	union ethtool_flow_union m_u;
	struct ethtool_flow_ext m_ext;
	__u64 ring_cookie;
	__u32 location;
};
_Static_assert(sizeof(struct ethtool_rx_flow_spec) == 168, "ethtool_rx_flow_spec");

struct ethtool_rxnfc {
	__u32 cmd;
	__u32 flow_type;
	__u64 data;
	struct ethtool_rx_flow_spec fs;
	/* Which one is meant depends on the command: a rule count for the rule listings, a context for
	   RSS requests. */
	union {
		__u32 rule_cnt;
		__u32 rss_context;
	};
	__u32 rule_locs[];
};
_Static_assert(sizeof(struct ethtool_rxnfc) == 192, "ethtool_rxnfc");
/* rule_locs starts inside the 4 bytes of tail padding, at 188 and not at sizeof 192. Buffer sizes
   and copies of the list must use the offset, or entries shift by one. */
_Static_assert(__builtin_offsetof(struct ethtool_rxnfc, rule_locs) == 188, "ethtool_rxnfc");

#define ETHTOOL_FLASH_MAX_FILENAME 128
struct ethtool_flash {
	__u32 cmd;
	__u32 region;
	char data[ETHTOOL_FLASH_MAX_FILENAME];
};
_Static_assert(sizeof(struct ethtool_flash) == 136, "ethtool_flash");

/* data holds one count per bit left set in sset_mask, in rising bit order and without gaps. Mask
   0x12 puts the ETH_SS_STATS count in data[0] and the ETH_SS_FEATURES count in data[1]. */
struct ethtool_sset_info {
	__u32 cmd;
	__u32 reserved;
	__u64 sset_mask;
	__u32 data[];
};
_Static_assert(sizeof(struct ethtool_sset_info) == 16, "ethtool_sset_info");

/* size counts table entries: 128 entries need 8 + 128 * 4 = 520 bytes. */
struct ethtool_rxfh_indir {
	__u32 cmd;
	__u32 size;
	__u32 ring_index[];
};
_Static_assert(sizeof(struct ethtool_rxfh_indir) == 8, "ethtool_rxfh_indir");

/* Placed in rss_context to ask for a new context. The next value is equal but belongs in
   indir_size, where 0 already means a reset to the default table. */
#define ETH_RXFH_CONTEXT_ALLOC 0xffffffff
#define ETH_RXFH_INDIR_NO_CHANGE 0xffffffff
#define ETH_RSS_HASH_NO_CHANGE 0
/* rss_config holds indir_size words of table and then key_size bytes of key. With 128 entries and
   a 40-byte key, the key starts at 24 + 512 = 536 and the record ends at 576. */
struct ethtool_rxfh {
	__u32 cmd;
	__u32 rss_context;
	__u32 indir_size;
	__u32 key_size;
	__u8 hfunc;
	__u8 rsvd8[3];
	__u32 rsvd32;
	__u32 rss_config[];
};
_Static_assert(sizeof(struct ethtool_rxfh) == 24, "ethtool_rxfh");

struct ethtool_get_features_block {
	__u32 available;
	__u32 requested;
	__u32 active;
	__u32 never_changed;
};
/* size counts blocks of 32 features, not bytes or features: 64 features take two blocks, 8 + 2 *
   16 = 40 bytes. */
struct ethtool_gfeatures {
	__u32 cmd;
	__u32 size;
	struct ethtool_get_features_block features[];
};
_Static_assert(sizeof(struct ethtool_gfeatures) == 8, "ethtool_gfeatures");
/* Bits clear in valid leave their features alone; for bits set there, requested gives the new
   state. */
struct ethtool_set_features_block {
	__u32 valid;
	__u32 requested;
};
struct ethtool_sfeatures {
	__u32 cmd;
	__u32 size;
	struct ethtool_set_features_block features[];
};
_Static_assert(sizeof(struct ethtool_sfeatures) == 8, "ethtool_sfeatures");

/* The max_ fields are limits, the _count fields the current setting. A combined channel serves
   both receive and transmit. */
struct ethtool_channels {
	__u32 cmd;
	__u32 max_rx;
	__u32 max_tx;
	__u32 max_other;
	__u32 max_combined;
	__u32 rx_count;
	__u32 tx_count;
	__u32 other_count;
	__u32 combined_count;
};
_Static_assert(sizeof(struct ethtool_channels) == 36, "ethtool_channels");

struct ethtool_dump {
	__u32 cmd;
	__u32 version;
	__u32 flag;
	__u32 len;
	__u8 data[];
};
_Static_assert(sizeof(struct ethtool_dump) == 16, "ethtool_dump");

struct ethtool_modinfo {
	__u32 cmd;
	__u32 type;
	__u32 eeprom_len;
	__u32 reserved[8];
};
_Static_assert(sizeof(struct ethtool_modinfo) == 44, "ethtool_modinfo");

struct ethtool_eee {
	__u32 cmd;
	__u32 supported;
	__u32 advertised;
	__u32 lp_advertised;
	__u32 eee_active;
	__u32 eee_enabled;
	__u32 tx_lpi_enabled;
	__u32 tx_lpi_timer;
	__u32 reserved[2];
};
_Static_assert(sizeof(struct ethtool_eee) == 40, "ethtool_eee");

/* Tunables and their value types. */
enum tunable_id {
	ETHTOOL_ID_UNSPEC,
	ETHTOOL_RX_COPYBREAK,
	ETHTOOL_TX_COPYBREAK,
	ETHTOOL_PFC_PREVENTION_TOUT,
	/* Stays last so that it equals the number of ids (4); new ids go directly above it. */
	__ETHTOOL_TUNABLE_COUNT,
};
enum phy_tunable_id {
	ETHTOOL_PHY_ID_UNSPEC,
	ETHTOOL_PHY_DOWNSHIFT,
	ETHTOOL_PHY_FAST_LINK_DOWN,
	ETHTOOL_PHY_EDPD,
	__ETHTOOL_PHY_TUNABLE_COUNT,
};
enum tunable_type_id {
	ETHTOOL_TUNABLE_UNSPEC,
	ETHTOOL_TUNABLE_U8,
	ETHTOOL_TUNABLE_U16,
	ETHTOOL_TUNABLE_U32,
	ETHTOOL_TUNABLE_U64,
	ETHTOOL_TUNABLE_STRING,
	ETHTOOL_TUNABLE_S8,
	ETHTOOL_TUNABLE_S16,
	ETHTOOL_TUNABLE_S32,
	ETHTOOL_TUNABLE_S64,
};
/* len is the byte size of the value in data and has to agree with type_id, for example 4 for
   ETHTOOL_TUNABLE_U32. */
struct ethtool_tunable {
	__u32 cmd;
	__u32 id;
	__u32 type_id;
	__u32 len;
	__u8 data[];
};
_Static_assert(sizeof(struct ethtool_tunable) == 16, "ethtool_tunable");

/* Per-queue commands: a 4096-bit queue mask, then one record per selected queue. */
#define MAX_NUM_QUEUE 4096
/* Queue 37 is bit 5 of queue_mask[1]. The 128 mask words and two command words make 520, where the
   records for sub_command begin. */
struct ethtool_per_queue_op {
	__u32 cmd;
	__u32 sub_command;
	__u32 queue_mask[MAX_NUM_QUEUE / 32];
	char data[];
};
_Static_assert(sizeof(struct ethtool_per_queue_op) == 520, "ethtool_per_queue_op");

/* fec is the mask of configured modes, active_fec the one in use on the link. */
struct ethtool_fecparam {
	__u32 cmd;
	__u32 active_fec;
	__u32 fec;
	__u32 reserved;
};
_Static_assert(sizeof(struct ethtool_fecparam) == 16, "ethtool_fecparam");

#endif
