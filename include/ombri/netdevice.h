/* Network devices: the record of one interface, its queue records and the operations a
 * driver gives it. The record is configured under the RTNL; the fields the packet paths
 * read without it are published with RCU. */
#ifndef OMBRI_NETDEVICE_H
#define OMBRI_NETDEVICE_H

#include <ombri/atomic.h>
#include <ombri/bitops.h>
#include <ombri/device.h>
#include <ombri/dynamic_queue_limits.h>
#include <ombri/list.h>
#include <ombri/netdev_features.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>
#include <ombri/types.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_link.h>
#ifndef __user
#define __user
#endif


/* Declared ahead so that the records and prototypes below can point to these types; a file that
   touches their members needs the header that defines them. */
struct net;
struct sk_buff;
struct sockaddr;
struct ifreq;
struct ifmap;
struct neigh_parms;
struct neighbour;
struct rtnl_link_stats64;
struct ifla_vf_info;
struct ifla_vf_stats;
struct nlattr;
struct nlmsghdr;
struct ndmsg;
struct netlink_callback;
struct netlink_ext_ack;
struct netdev_phys_item_id;
struct udp_tunnel_info;
struct netdev_bpf;
struct xdp_frame;
struct devlink_port;
struct ethtool_ops;
struct header_ops;
struct rtnl_link_ops;
struct bpf_prog;
struct Qdisc;
struct kset;
struct attribute_group;
struct rps_map;
struct rps_dev_flow_table;
struct xps_dev_maps;
struct cpu_rmap;
struct mini_Qdisc;
struct nf_hook_entries;
struct phy_device;
struct sfp_bus;
struct xdp_umem;

/* Sizes the inline arrays perm_addr and broadcast in net_device and addr in netdev_hw_addr.
   Changing it moves the fields after them, so everything that uses the records has to be rebuilt. */
#define MAX_ADDR_LEN 32
/* What the transmit path writes is kept apart from what it reads, a cache line each. */
#define NETDEV_CACHE_BYTES 64
/* Has to stay a power of two, because netdev_priv rounds with the mask NETDEV_ALIGN - 1. */
#define NETDEV_ALIGN 32
/* One more than 16 bits can hold, hence the unsigned int gso_max_size in the device; GSO_MAX_SEGS
   just fits the u16 gso_max_segs. */
#define GSO_MAX_SIZE 65536
#define GSO_MAX_SEGS 65535
#define TC_MAX_QUEUE 16
/* A priority masked with this is a valid index of prio_tc_map, which has TC_BITMASK + 1 = 16
   entries: priority 18 becomes 18 & 15 = 2. */
#define TC_BITMASK 15
#define NETDEV_HASHBITS 8
/* 1 << 8 = 256, the bucket count of a namespace's dev_name_head and dev_index_head. As a power of
   two it lets a hash be cut to a bucket number with a mask. */
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

/* Answers of ndo_start_xmit; below NETDEV_TX_BUSY they are transmit codes of a consumed packet. */
#define NET_XMIT_SUCCESS 0x00
/* A drop still means the packet is gone: the code is below NET_XMIT_MASK, so dev_xmit_complete
   says true and the caller must neither send nor free the packet again. */
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
/* NETDEV_TX_BUSY is 16, above NET_XMIT_MASK (15), so dev_xmit_complete is false for it and the
   caller still owns the packet. A negative error is below 15 and therefore counts as a packet
   taken. */
enum netdev_tx {
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
};
typedef enum netdev_tx netdev_tx_t;

/* Bit numbers for net_device.state, to be used with test_bit and its relatives, not masks.
   NOCARRIER is the inverted one: in a zeroed state word the carrier reads as on, while the device
   reads as neither started nor present. */
enum netdev_state_t {
	__LINK_STATE_START,
	__LINK_STATE_PRESENT,
	__LINK_STATE_NOCARRIER,
	__LINK_STATE_LINKWATCH_PENDING,
	__LINK_STATE_DORMANT,
};

/* Bit numbers for a queue's state word. Each reason to hold a queue has its own bit, so several
   can apply at once and clearing one leaves the others in force. */
enum netdev_queue_state_t {
	__QUEUE_STATE_DRV_XOFF,
	__QUEUE_STATE_STACK_XOFF,
	__QUEUE_STATE_FROZEN,
};

/* Private flags, bit by bit. */
enum netdev_priv_flags : unsigned int {
	IFF_802_1Q_VLAN = 1U << 0,
	IFF_EBRIDGE = 1U << 1,
	IFF_BONDING = 1U << 2,
	IFF_ISATAP = 1U << 3,
	IFF_WAN_HDLC = 1U << 4,
	IFF_XMIT_DST_RELEASE = 1U << 5,
	IFF_DONT_BRIDGE = 1U << 6,
	IFF_DISABLE_NETPOLL = 1U << 7,
	IFF_MACVLAN_PORT = 1U << 8,
	IFF_BRIDGE_PORT = 1U << 9,
	IFF_OVS_DATAPATH = 1U << 10,
	IFF_TX_SKB_SHARING = 1U << 11,
	IFF_UNICAST_FLT = 1U << 12,
	IFF_TEAM_PORT = 1U << 13,
	IFF_SUPP_NOFCS = 1U << 14,
	IFF_LIVE_ADDR_CHANGE = 1U << 15,
	IFF_MACVLAN = 1U << 16,
	IFF_XMIT_DST_RELEASE_PERM = 1U << 17,
	IFF_L3MDEV_MASTER = 1U << 18,
	IFF_NO_QUEUE = 1U << 19,
	IFF_OPENVSWITCH = 1U << 20,
	IFF_L3MDEV_SLAVE = 1U << 21,
	IFF_TEAM = 1U << 22,
	IFF_RXFH_CONFIGURED = 1U << 23,
	IFF_PHONY_HEADROOM = 1U << 24,
	IFF_MACSEC = 1U << 25,
	IFF_NO_RX_HANDLER = 1U << 26,
	IFF_FAILOVER = 1U << 27,
	IFF_FAILOVER_SLAVE = 1U << 28,
	IFF_L3MDEV_RX_HANDLER = 1U << 29,
	/* With bits 0 to 30 taken, only bit 31 is left. Beyond that the enum's underlying type and
	   net_device.priv_flags, both unsigned int, would have to grow together. */
	IFF_LIVE_RENAME_OK = 1U << 30,
};

/* The u8 underlying type sets the width of reg_state inside net_device. Zero is
   NETREG_UNINITIALIZED, so a freshly zeroed record already carries the right state. */
enum netdev_reg_state : u8 {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED,
	NETREG_DUMMY,
};

/* Zero means initialized, so a zeroed record counts as complete; a creator that still has work to
   do after registration has to set RTNL_LINK_INITIALIZING itself. */
enum netdev_rtnl_link_state : u16 {
	RTNL_LINK_INITIALIZED,
	RTNL_LINK_INITIALIZING,
};

/* How the hardware address was assigned. */
#define NET_ADDR_PERM 0
/* Being 0, this is what a zeroed addr_assign_type says; a driver that makes up its address has to
   record NET_ADDR_RANDOM explicitly. */
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET 3

/* How the name was chosen. */
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER 3
#define NET_NAME_RENAMED 4

/* The text is allocated together with the record, through the flexible array. A new alias is a new
   record swapped in whole, and rcuhead lets the old one be freed once readers under RCU are done
   with it. */
struct dev_ifalias {
	struct rcu_head rcuhead;
	char ifalias[];
};

/* The counters are unsigned long, so where that is 32 bits a byte counter starts again at 0 after
   4294967295. Drivers that must avoid this fill the 64-bit record of ndo_get_stats64 instead. */
struct net_device_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
		multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
		rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
		tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};

/* One link-layer address of a device's lists, counted per user. */
struct netdev_hw_addr {
	struct list_head list;
	/* Always 32 bytes of room whatever the link layer; how many of them count comes from outside,
	   as the addr_len argument of __hw_addr_sync or the addr_len of a device. */
	unsigned char addr[MAX_ADDR_LEN];
	unsigned char type;
#define NETDEV_HW_ADDR_T_LAN 1
#define NETDEV_HW_ADDR_T_SAN 2
#define NETDEV_HW_ADDR_T_SLAVE 3
#define NETDEV_HW_ADDR_T_UNICAST 4
#define NETDEV_HW_ADDR_T_MULTICAST 5
	bool global_use;
	int sync_cnt;
	/* Two users adding the same address share one entry, which has to stay until both have deleted
	   it. Every successful add therefore needs its own delete. */
	int refcount;
	int synced;
	/* Lets an entry taken off its list be freed only after RCU readers that may still stand on it
	   have finished. */
	struct rcu_head rcu_head;
};

/* The count is the number of entries, not the sum of their refcounts. It has to change together
   with the list, under the same lock, because the empty test below looks at the count alone. */
struct netdev_hw_addr_list {
	struct list_head list;
	int count;
};

#define netdev_hw_addr_list_count(l) ((l)->count)
#define netdev_hw_addr_list_empty(l) (netdev_hw_addr_list_count(l) == 0)
/* Walks with the plain iterator, which reads the next link from the current entry after the body:
   the body must not delete ha, and the caller has to keep the list from changing meanwhile. */
#define netdev_hw_addr_list_for_each(ha, l) list_for_each_entry(ha, &(l)->list, list)
#define netdev_uc_count(dev) netdev_hw_addr_list_count(&(dev)->uc)
#define netdev_uc_empty(dev) netdev_hw_addr_list_empty(&(dev)->uc)
#define netdev_mc_count(dev) netdev_hw_addr_list_count(&(dev)->mc)
#define netdev_mc_empty(dev) netdev_hw_addr_list_empty(&(dev)->mc)

struct xdp_mem_info {
	u32 type;
	u32 id;
};

/* Kept in the u32 reg_state of xdp_rxq_info. Zero is RXQ_STATE_NEW, so a zeroed record is one that
   was never registered. */
enum xdp_rxq_state {
	RXQ_STATE_NEW,
	RXQ_STATE_REGISTERED,
	RXQ_STATE_UNREGISTERED,
	RXQ_STATE_UNUSED,
};

struct xdp_rxq_info {
	struct net_device *dev;
	u32 queue_index;
	u32 reg_state;
	struct xdp_mem_info mem;
} __attribute__((aligned(64)));
/* The members need only part of the line; the alignment pads the rest. A member that pushed the
   record past 64 bytes would double its size and stops the build here. */
static_assert(sizeof(struct xdp_rxq_info) == 64, "one cache line");

/* One traffic class's block of consecutive transmit queues, from offset to offset + count - 1:
   count 4 at offset 8 is queues 8 to 11. netdev_set_tc_queue takes the two values in the same
   order. */
struct netdev_tc_txq {
	u16 count;
	u16 offset;
};

/* One transmit queue; the lock and the state the transmit path writes sit on their own
 * cache line, away from the fields it only reads. */
struct netdev_queue {
	struct net_device *dev;
	struct Qdisc *qdisc;
	struct Qdisc *qdisc_sleeping;
	struct kobject kobj;
	int numa_node;
	unsigned long tx_maxrate;
	unsigned long trans_timeout;
	struct net_device *sb_dev;
	struct xdp_umem *umem;
	/* The alignment starts a new cache line here, so taking the lock on one CPU does not evict the
	   fields above from the others. The alignment of the whole record does the same between
	   neighbours in the _tx array. */
	spinlock_t _xmit_lock __attribute__((aligned(NETDEV_CACHE_BYTES)));
	int xmit_lock_owner;
	unsigned long trans_start;
	unsigned long state;
	struct dql dql;
} __attribute__((aligned(NETDEV_CACHE_BYTES)));

/* Both steering tables carry an RCU head and are read by the receive path without a lock, so a
   change installs a new table rather than editing the old one. rx_queue_release_rps drops them
   when the queue goes away. */
struct netdev_rx_queue {
	struct rps_map *rps_map;
	struct rps_dev_flow_table *rps_flow_table;
	struct kobject kobj;
	struct net_device *dev;
	struct xdp_rxq_info xdp_rxq;
	struct xdp_umem *umem;
} __attribute__((aligned(NETDEV_CACHE_BYTES)));

/* The fixed underlying type makes the enum complete without its enumerators, so ndo_setup_tc can
   take it by value. The full definition has to repeat ": int" or the two will not agree. */
enum tc_setup_type : int;

/* A driver's operations. Every slot may be empty: the core tests each before calling it.
 * Drivers built apart from the kernel rely on the order of the slots. */
struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	/* Who owns the packet afterwards depends on the answer: with NETDEV_TX_BUSY it is still the
	   caller's, with any value dev_xmit_complete accepts it belongs to the driver, which must free
	   it in the end. */
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	/* Gets the features worked out for this packet and returns the set to use, so a driver can
	   withdraw an offload for a shape of packet its hardware cannot handle. */
	netdev_features_t (*ndo_features_check)(struct sk_buff *skb, struct net_device *dev,
						netdev_features_t features);
	u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
	void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
	void (*ndo_set_rx_mode)(struct net_device *dev);
	int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
	int (*ndo_validate_addr)(struct net_device *dev);
	int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_set_config)(struct net_device *dev, struct ifmap *map);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
	int (*ndo_neigh_setup)(struct net_device *dev, struct neigh_parms *parms);
	void (*ndo_tx_timeout)(struct net_device *dev);
	/* Fills the caller's 64-bit storage, whereas ndo_get_stats further down returns a record of
	   unsigned long counters that netdev_stats_to_stats64 has to widen. */
	void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
	bool (*ndo_has_offload_stats)(const struct net_device *dev, int attr_id);
	int (*ndo_get_offload_stats)(int attr_id, const struct net_device *dev, void *attr_data);
	struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
	int (*ndo_vlan_rx_add_vid)(struct net_device *dev, __be16 proto, u16 vid);
	int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, __be16 proto, u16 vid);
	int (*ndo_set_vf_mac)(struct net_device *dev, int queue, u8 *mac);
	int (*ndo_set_vf_vlan)(struct net_device *dev, int queue, u16 vlan, u8 qos, __be16 proto);
	int (*ndo_set_vf_rate)(struct net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
	int (*ndo_set_vf_spoofchk)(struct net_device *dev, int vf, bool setting);
	int (*ndo_set_vf_trust)(struct net_device *dev, int vf, bool setting);
	int (*ndo_get_vf_config)(struct net_device *dev, int vf, struct ifla_vf_info *ivf);
	int (*ndo_set_vf_link_state)(struct net_device *dev, int vf, int link_state);
	int (*ndo_get_vf_stats)(struct net_device *dev, int vf, struct ifla_vf_stats *vf_stats);
	int (*ndo_set_vf_port)(struct net_device *dev, int vf, struct nlattr *port[]);
	int (*ndo_get_vf_port)(struct net_device *dev, int vf, struct sk_buff *skb);
	int (*ndo_set_vf_guid)(struct net_device *dev, int vf, u64 guid, int guid_type);
	int (*ndo_set_vf_rss_query_en)(struct net_device *dev, int vf, bool setting);
	int (*ndo_setup_tc)(struct net_device *dev, enum tc_setup_type type, void *type_data);
	int (*ndo_rx_flow_steer)(struct net_device *dev, const struct sk_buff *skb, u16 rxq_index, u32 flow_id);
	int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave_dev, struct netlink_ext_ack *extack);
	int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave_dev);
	/* Only answers which set is possible and has nothing to report but that set; ndo_set_features,
	   next, is the one that applies a set and can fail. */
	netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
	int (*ndo_neigh_construct)(struct net_device *dev, struct neighbour *n);
	void (*ndo_neigh_destroy)(struct net_device *dev, struct neighbour *n);
	int (*ndo_fdb_add)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
			   u16 vid, u16 flags, struct netlink_ext_ack *extack);
	int (*ndo_fdb_del)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
			   u16 vid);
	int (*ndo_fdb_dump)(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
			    struct net_device *filter_dev, int *idx);
	int (*ndo_fdb_get)(struct sk_buff *skb, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
			   u16 vid, u32 portid, u32 seq, struct netlink_ext_ack *extack);
	int (*ndo_bridge_setlink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags,
				  struct netlink_ext_ack *extack);
	int (*ndo_bridge_getlink)(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask,
				  int nlflags);
	int (*ndo_bridge_dellink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags);
	int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
	int (*ndo_get_phys_port_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);
	int (*ndo_get_port_parent_id)(struct net_device *dev, struct netdev_phys_item_id *ppid);
	int (*ndo_get_phys_port_name)(struct net_device *dev, char *name, size_t len);
	void (*ndo_udp_tunnel_add)(struct net_device *dev, struct udp_tunnel_info *ti);
	void (*ndo_udp_tunnel_del)(struct net_device *dev, struct udp_tunnel_info *ti);
	/* The pointer returned is the driver's own handle for the station and comes back as priv in
	   ndo_dfwd_del_station. */
	void *(*ndo_dfwd_add_station)(struct net_device *pdev, struct net_device *dev);
	void (*ndo_dfwd_del_station)(struct net_device *pdev, void *priv);
	int (*ndo_set_tx_maxrate)(struct net_device *dev, int queue_index, u32 maxrate);
	int (*ndo_get_iflink)(const struct net_device *dev);
	int (*ndo_change_proto_down)(struct net_device *dev, bool proto_down);
	int (*ndo_fill_metadata_dst)(struct net_device *dev, struct sk_buff *skb);
	void (*ndo_set_rx_headroom)(struct net_device *dev, int needed_headroom);
	int (*ndo_bpf)(struct net_device *dev, struct netdev_bpf *bpf);
	int (*ndo_xdp_xmit)(struct net_device *dev, int n, struct xdp_frame **xdp, u32 flags);
	int (*ndo_xsk_wakeup)(struct net_device *dev, u32 queue_id, u32 flags);
	struct devlink_port *(*ndo_get_devlink_port)(struct net_device *dev);
};
/* A slot added or removed changes the size and stops the build. With 8-byte pointers the table is
   66 * 8 = 528 bytes. */
static_assert(sizeof(struct net_device_ops) == 66 * sizeof(void *), "66 slots");
/* The size alone would not notice slots that changed places, so one in the middle and the last one
   are pinned too. Counted from 0, ndo_fix_features is slot 38, at byte 304 with 8-byte pointers.
   The order between the pinned slots is kept by hand. */
static_assert(__builtin_offsetof(struct net_device_ops, ndo_fix_features) == 38 * sizeof(void *), "slot order");
static_assert(__builtin_offsetof(struct net_device_ops, ndo_get_devlink_port) == 65 * sizeof(void *),
	      "slot order");

/* Events of the device notifier chain. */
enum netdev_cmd {
	/* The values run from 1 to 34 and are written out, so 0 is no event. A new event belongs at
	   the end: renumbering would make subscribers built earlier act on the wrong one. */
	NETDEV_UP = 1,
	NETDEV_DOWN = 2,
	NETDEV_REBOOT = 3,
	NETDEV_CHANGE = 4,
	NETDEV_REGISTER = 5,
	NETDEV_UNREGISTER = 6,
	NETDEV_CHANGEMTU = 7,
	NETDEV_CHANGEADDR = 8,
	/* Goes out before the address changes, through dev_pre_changeaddr_notify, whose answer can
	   stop the change; NETDEV_CHANGEADDR reports one that has happened. */
	NETDEV_PRE_CHANGEADDR = 9,
	NETDEV_GOING_DOWN = 10,
	NETDEV_CHANGENAME = 11,
	NETDEV_FEAT_CHANGE = 12,
	NETDEV_BONDING_FAILOVER = 13,
	NETDEV_PRE_UP = 14,
	NETDEV_PRE_TYPE_CHANGE = 15,
	NETDEV_POST_TYPE_CHANGE = 16,
	NETDEV_POST_INIT = 17,
	NETDEV_RELEASE = 18,
	NETDEV_NOTIFY_PEERS = 19,
	NETDEV_JOIN = 20,
	NETDEV_CHANGEUPPER = 21,
	NETDEV_RESEND_IGMP = 22,
	NETDEV_PRECHANGEMTU = 23,
	NETDEV_CHANGEINFODATA = 24,
	NETDEV_BONDING_INFO = 25,
	NETDEV_PRECHANGEUPPER = 26,
	NETDEV_CHANGELOWERSTATE = 27,
	NETDEV_UDP_TUNNEL_PUSH_INFO = 28,
	NETDEV_UDP_TUNNEL_DROP_INFO = 29,
	NETDEV_CHANGE_TX_QUEUE_LEN = 30,
	NETDEV_CVLAN_FILTER_PUSH_INFO = 31,
	NETDEV_CVLAN_FILTER_DROP_INFO = 32,
	NETDEV_SVLAN_FILTER_PUSH_INFO = 33,
	NETDEV_SVLAN_FILTER_DROP_INFO = 34,
};

struct notifier_block;
struct netlink_ext_ack;

/* What a subscriber is handed; every record starts with the plain one. */
struct netdev_notifier_info {
	/* The device the event is about. A subscriber receives a pointer to this record, not to the
	   device, and gets from one to the other with netdev_notifier_info_to_dev. */
	struct net_device *dev;
	struct netlink_ext_ack *extack;
};

struct netdev_notifier_info_ext {
	/* Has to stay the first member: the chain passes a pointer to the plain record, and a
	   subscriber that knows the event casts it back to the larger one. The same holds for the
	   records below. */
	struct netdev_notifier_info info;
	union {
		u32 mtu;
	} ext;
};

struct netdev_notifier_change_info {
	struct netdev_notifier_info info;
	unsigned int flags_changed;
};

/* Serves both the event before a change of stacking and the one after it. info.dev is the lower
   device, and linking tells a link being made (true) from one being removed (false). */
struct netdev_notifier_changeupper_info {
	struct netdev_notifier_info info;
	struct net_device *upper_dev;
	bool master;
	bool linking;
	/* The untyped value the caller gave netdev_master_upper_dev_link. What it points to depends on
	   the kind of upper device, so check that before casting. */
	void *upper_info;
};

struct netdev_notifier_changelowerstate_info {
	struct netdev_notifier_info info;
	void *lower_state_info;
};

struct netdev_notifier_pre_changeaddr_info {
	struct netdev_notifier_info info;
	/* The address about to be set; info.dev still has its present one, so a subscriber can compare
	   the two. */
	const unsigned char *dev_addr;
};

/* Works on every record above, since each begins with the plain one at the same address. */
static inline struct net_device *netdev_notifier_info_to_dev(const struct netdev_notifier_info *info)
{
	return info->dev;
}

/* The handler gets the address of the packet pointer, so it can put another packet in its place
   and the caller must read the pointer again afterwards. The answer is one of the RX_HANDLER_*
   values but typed int, because their enum comes from netdev_datapath.h, which is included only at
   the end and itself needs this typedef. */
typedef int (*rx_handler_func_t)(struct sk_buff **pskb);

/* alloc_netdev_mqs allocates the record with the driver's private area behind it, and netdev_priv
   finds that area from the size of the record. A new field therefore moves not only the fields
   after it but also the private area, and drivers must be compiled against the same layout. */
struct net_device {
	char name[IFNAMSIZ];
	/* Links the device into the bucket its name hashes to, so a rename has to take it out and put
	   it into the bucket of the new name; changing name alone would leave it where no look-up
	   finds it. */
	struct hlist_node name_hlist;
	struct dev_ifalias *ifalias;
	unsigned long mem_end;
	unsigned long mem_start;
	unsigned long base_addr;
	int irq;
	/* Bits of netdev_state_t, changed with atomic bit operations because the driver, the core and
	   the link-watch work touch them without a common lock. */
	unsigned long state;
	struct list_head dev_list;
	struct list_head napi_list;
	/* The link in an unregistration batch. It is separate from close_list, so a device can be in a
	   batch to unregister and at the same time in one to close. */
	struct list_head unreg_list;
	struct list_head close_list;
	struct list_head ptype_all;
	struct list_head ptype_specific;
	/* The direct neighbours in a stack of devices. A link between two devices appears twice, in
	   the lower one's upper list and in the upper one's lower list, and both entries have to come
	   and go together. */
	struct {
		struct list_head upper;
		struct list_head lower;
	} adj_list;
	netdev_features_t features;
	netdev_features_t hw_features;
	netdev_features_t wanted_features;
	netdev_features_t vlan_features;
	netdev_features_t hw_enc_features;
	netdev_features_t mpls_features;
	netdev_features_t gso_partial_features;
	int ifindex;
	int group;
	struct net_device_stats stats;
	/* Drops counted by the core itself, atomic because several CPUs may drop packets at once.
	   dev_get_stats adds them to the driver's figure: 5 from the driver and 2 here are reported as
	   7. */
	atomic_long_t rx_dropped;
	atomic_long_t tx_dropped;
	atomic_long_t rx_nohandler;
	atomic_t carrier_up_count;
	atomic_t carrier_down_count;
	const void *wireless_handlers;
	void *wireless_data;
	const struct net_device_ops *netdev_ops;
	const struct ethtool_ops *ethtool_ops;
	const void *ndisc_ops;
	const struct header_ops *header_ops;
	unsigned int flags;
	unsigned int priv_flags;
	unsigned short gflags;
	unsigned short padded;
	unsigned char operstate;
	unsigned char link_mode;
	unsigned char if_port;
	unsigned char dma;
	unsigned int mtu;
	unsigned int min_mtu;
	unsigned int max_mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned char min_header_len;
	unsigned short needed_headroom;
	unsigned short needed_tailroom;
	unsigned char perm_addr[MAX_ADDR_LEN];
	unsigned char addr_assign_type;
	/* How many bytes of an address are meaningful on this link layer, 6 for Ethernet; it must not
	   exceed MAX_ADDR_LEN, the size of the arrays. */
	unsigned char addr_len;
	unsigned char upper_level;
	unsigned char lower_level;
	unsigned short neigh_priv_len;
	unsigned short dev_id;
	unsigned short dev_port;
	/* Guards uc and mc below, through the netif_addr_lock helpers at the end of this header. */
	spinlock_t addr_list_lock;
	unsigned char name_assign_type;
	bool uc_promisc;
	struct netdev_hw_addr_list uc;
	struct netdev_hw_addr_list mc;
	struct netdev_hw_addr_list dev_addrs;
	struct kset *queues_kset;
	/* A count of users, not a flag: two users each add 1 through dev_set_promiscuity, and when one
	   leaves with -1 the mode stays on for the other. It is unsigned, so a decrement too many
	   would wrap to a huge count. allmulti works the same way. */
	unsigned int promiscuity;
	unsigned int allmulti;
	void *tipc_ptr;
	void *ip_ptr;
	void *ip6_ptr;
	void *ieee80211_ptr;
	void *ieee802154_ptr;
	/* A pointer, unlike perm_addr and broadcast, so sizeof gives the size of a pointer; copy and
	   compare with addr_len. */
	unsigned char *dev_addr;
	struct netdev_rx_queue *_rx;
	unsigned int num_rx_queues;
	/* The queues in use, at most the num_rx_queues that _rx has room for. The transmit side has
	   the same pair: with 8 queues allocated and 4 real ones, 0 to 3 carry traffic and the other
	   records stay allocated. */
	unsigned int real_num_rx_queues;
	struct bpf_prog *xdp_prog;
	unsigned long gro_flush_timeout;
	/* There is one slot, so a device has at most one receive handler at a time. rx_handler_data
	   belongs to it, and the two are set and cleared together by netdev_rx_handler_register and
	   its counterpart. */
	rx_handler_func_t rx_handler;
	void *rx_handler_data;
	struct mini_Qdisc *miniq_ingress;
	struct netdev_queue *ingress_queue;
	struct nf_hook_entries *nf_hooks_ingress;
	unsigned char broadcast[MAX_ADDR_LEN];
	struct cpu_rmap *rx_cpu_rmap;
	struct hlist_node index_hlist;
	struct netdev_queue *_tx;
	unsigned int num_tx_queues;
	unsigned int real_num_tx_queues;
	struct Qdisc *qdisc;
	struct hlist_head qdisc_hash[16];
	unsigned int tx_queue_len;
	spinlock_t tx_global_lock;
	int watchdog_timeo;
	struct xps_dev_maps *xps_cpus_map;
	struct xps_dev_maps *xps_rxqs_map;
	struct mini_Qdisc *miniq_egress;
	struct timer_list watchdog_timer;
	/* One counter for each CPU, and only their sum means something: a reference taken on CPU 0 and
	   dropped on CPU 1 leaves 1 and -1. netdev_refcnt_read does the adding. */
	int __percpu *pcpu_refcnt;
	struct list_head todo_list;
	struct list_head link_watch_list;
	enum netdev_reg_state reg_state;
	bool dismantle;
	enum netdev_rtnl_link_state rtnl_link_state;
	bool needs_free_netdev;
	void (*priv_destructor)(struct net_device *dev);
	struct net *nd_net;
	/* These share one pointer, so a device can use just one of them; storing ml_priv on a device
	   that counts in lstats would lose the counters. */
	union {
		void *ml_priv;
		void __percpu *lstats;
		void __percpu *tstats;
		void __percpu *dstats;
	};
	/* Embedded, not pointed to: the memory of the whole net_device has to last until the last
	   reference on this object, such as an open sysfs file, is gone. */
	struct device dev;
	const struct attribute_group *sysfs_groups[4];
	const struct attribute_group *sysfs_rx_queue_group;
	const struct rtnl_link_ops *rtnl_link_ops;
	unsigned int gso_max_size;
	u16 gso_max_segs;
	/* Signed, and the transmit steering maps count max(num_tc, 1) classes, so a device without
	   classes is treated there as having one. */
	s16 num_tc;
	struct netdev_tc_txq tc_to_txq[TC_MAX_QUEUE];
	/* Gives the class of a priority, which then selects a block in tc_to_txq, so each entry has to
	   be below TC_MAX_QUEUE. If priority 5 maps to class 1 and class 1 has count 4 at offset 4,
	   the packet goes to one of queues 4 to 7. */
	u8 prio_tc_map[TC_BITMASK + 1];
	struct phy_device *phydev;
	struct sfp_bus *sfp_bus;
	bool proto_down;
	unsigned wol_enabled : 1;
};

/* The driver's private area, at the next NETDEV_ALIGN boundary after the record. */
static inline void *netdev_priv(const struct net_device *dev)
{
	/* Adding 31 and clearing the low five bits rounds the size up to a multiple of 32: 2500
	   becomes 2531 and then 2528, while 2496, already a multiple, stays 2496. Nothing is looked
	   up, so the result is meaningful only for a device allocated with a private area. */
	return (char *)dev + ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1));
}

static inline struct net *dev_net(const struct net_device *dev) { return dev->nd_net; }
/* Stores the pointer and nothing else: no reference on the old or the new namespace is dropped or
   taken, and the device is not moved between their lists. dev_change_net_namespace does a real
   move. */
static inline void dev_net_set(struct net_device *dev, struct net *net) { dev->nd_net = net; }

/* A reference on the calling CPU's share of the count: cheap from every CPU at once. */
static inline void dev_hold(struct net_device *dev)
{
	/* The task must stay on this CPU while it picks the counter and updates it. If it moved in
	   between, it would change another CPU's counter with a plain, non-atomic addition and an
	   update could be lost. */
	preempt_disable();
	__this_cpu_inc(*dev->pcpu_refcnt);
	preempt_enable();
}
/* Does not look for zero, unlike put_net: a single CPU's counter may pass zero or go negative
   while references remain elsewhere. The last dev_put thus frees nothing; whoever unregisters the
   device has to watch the sum. */
static inline void dev_put(struct net_device *dev)
{
	preempt_disable();
	__this_cpu_dec(*dev->pcpu_refcnt);
	preempt_enable();
}

/* Tells that the device has been started, not that it has a link; netif_carrier_ok answers that. */
static inline bool netif_running(const struct net_device *dev) { return test_bit(__LINK_STATE_START, &dev->state); }
static inline bool netif_carrier_ok(const struct net_device *dev)
{
	/* The bit records the absence of a carrier, hence the negation. */
	return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
static inline bool netif_device_present(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_PRESENT, &dev->state);
}
static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int i)
{
	/* The index is not checked: it has to be below num_tx_queues, and below real_num_tx_queues if
	   the queue is to carry traffic. */
	return &dev->_tx[i];
}
static inline struct netdev_rx_queue *__netif_get_rx_queue(struct net_device *dev, unsigned int i)
{
	/* Unchecked as well; i has to be below num_rx_queues. */
	return &dev->_rx[i];
}

__BEGIN_DECLS
/* Subscribing replays REGISTER (and UP for a device that is up) of every device; leaving
 * replays GOING_DOWN and DOWN for those up, then UNREGISTER. */
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
/* The chain's answer; the RTNL is held. */
int netdev_chain_call_info(unsigned long val, struct netdev_notifier_info *info);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int call_netdevice_notifiers_extack(unsigned long val, struct net_device *dev, struct netlink_ext_ack *extack);
int call_netdevice_notifiers_mtu(unsigned long val, struct net_device *dev, u32 arg);
const char *netdev_cmd_to_name(enum netdev_cmd cmd);
void netdev_state_change(struct net_device *dev);
void netdev_features_change(struct net_device *dev);
void netdev_notify_peers(struct net_device *dev);
int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_ext_ack *extack);

/* The device's counters: the driver's, then the core's own drops added. */
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats);
/* The ingress queue record, made on first use; none when memory is short. */
struct netdev_queue *dev_ingress_queue_create(struct net_device *dev);
/* Lock classes per device are not kept in this configuration. */
static inline void netdev_update_lockdep_key(struct net_device *dev) {}

/* The sum of the device's references over all possible CPUs. */
int netdev_refcnt_read(const struct net_device *dev);

bool dev_valid_name(const char *name);
/* Expands a "%d" pattern to the lowest free unit into dev->name: the unit or an error. */
int dev_alloc_name(struct net_device *dev, const char *name);
/* Validates name and, for a pattern, expands it into dev->name (RTNL held). */
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name);
/* Renames a device that is down (or may be renamed live), rolled back when a subscriber
 * refuses; RTNL held. */
int dev_change_name(struct net_device *dev, const char *newname);
/* At most IFALIASZ - 1 bytes; len 0 removes the alias. len or an error. */
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
int dev_get_alias(const struct net_device *dev, char *name, size_t len);
int netdev_get_name(struct net *net, char *name, int ifindex);

/* Look-ups: with the RTNL held (no reference), under RCU (no reference), or taking a
 * reference the caller drops with dev_put. */
/* The interface ioctls (ifr in kernel memory; *need_copyout says whether it goes back),
 * SIOCGIFCONF's list through per-family callbacks, and the module request for a name. */
struct ifconf;
/* This is a function type, not a pointer type, so the star in register_gifconf's parameter is
   needed. */
typedef int gifconf_func_t(struct net_device *dev, char __user *bufptr, int len, int size);
int register_gifconf(unsigned int family, gifconf_func_t *gifconf);
/* A null callback is how a family is withdrawn, so register_gifconf has to take null as a valid
   argument. */
static inline int unregister_gifconf(unsigned int family) { return register_gifconf(family, nullptr); }
int dev_ifconf(struct net *net, struct ifconf *ifc, int size);
int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, bool *need_copyout);
void dev_load(struct net *net, const char *name);
/* The three forms of each look-up follow in order: RTNL held, RCU, counted. A pointer from the
   first two is good only while the lock or the read section lasts; to keep it longer, call
   dev_hold before leaving. */
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);

/* Life of a device: allocation with a private area, registration, unregistration (alone or
 * in a batch), the end of unregistration once every reference is gone, and the free. */
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs);
void free_netdev(struct net_device *dev);
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
int init_dummy_netdev(struct net_device *dev);
/* With a null head the device is torn down alone. With a list it is only queued there through
   unreg_list, and the caller has to finish the batch with unregister_netdevice_many. */
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
void unregister_netdev(struct net_device *dev);
/* Completes only when the devices' references are gone, so a caller that still holds one of its
   own on such a device would wait for itself. */
void netdev_run_todo(void);
/* Waits for the packet paths that may still see a device: RCU readers. */
void synchronize_net(void);
extern struct wait_queue_head netdev_unregistering_wq;

/* Open, close and interface flags; RTNL held. */
int dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
void dev_close(struct net_device *dev);
void dev_close_many(struct list_head *head, bool unlink);
int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
int __dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
/* Needs the flags as they were before the change, so a caller that pairs it with
   __dev_change_flags has to save them first. */
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges);
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
unsigned int dev_get_flags(const struct net_device *dev);
void dev_set_rx_mode(struct net_device *dev);
void __dev_set_rx_mode(struct net_device *dev);

/* The boot settings "netdev=" gave, for drivers that probe fixed addresses. */
#define NETDEV_BOOT_SETUP_MAX 8
struct netdev_boot_setup {
	char name[IFNAMSIZ];
	struct ifmap map;
};
int netdev_boot_setup_check(struct net_device *dev);
unsigned long netdev_boot_base(const char *prefix, int unit);
/* One "netdev=" value: irq, I/O base, memory start and end, then the device name. */
int netdev_boot_setup(char *str);

/* Moves a registered device to net, renaming it by the pattern pat when its name is taken
 * there; RTNL held. */
int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat);

/* A port's identity as its hardware reports it. */
#define MAX_PHYS_ITEM_ID_LEN 32
struct netdev_phys_item_id {
	unsigned char id[MAX_PHYS_ITEM_ID_LEN];
	/* The bytes of id in use, at most MAX_PHYS_ITEM_ID_LEN. Two identities are equal only if the
	   lengths match as well as that many bytes. */
	unsigned char id_len;
};

/* Attributes; RTNL held. */
int dev_validate_mtu(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack);
int __dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len);
void dev_set_group(struct net_device *dev, int group);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack);
int dev_set_mac_address_user(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack);
int dev_get_mac_address(struct sockaddr *sa, struct net *net, char *dev_name);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid);
int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len);
int dev_get_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid, bool recurse);
bool netdev_port_same_parent_id(struct net_device *a, struct net_device *b);
int dev_change_proto_down(struct net_device *dev, bool proto_down);
int dev_change_proto_down_generic(struct net_device *dev, bool proto_down);

/* Offload features; RTNL held. */
int __netdev_update_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
void dev_disable_lro(struct net_device *dev);
/* What the packet may use of its device's features, by its shape. */
netdev_features_t netif_skb_features(struct sk_buff *skb);
netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);

/* Carrier, dormancy and the link-watch queue that turns them into operational state. */
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
void netif_dormant_on(struct net_device *dev);
void netif_dormant_off(struct net_device *dev);
/* A carrier change shows in the state bits at once but reaches operstate only when the queue runs,
   so netif_carrier_ok and netif_oper_up can disagree for a moment. */
void linkwatch_fire_event(struct net_device *dev);
void linkwatch_run_queue(void);
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_init_dev(struct net_device *dev);
int dev_get_iflink(const struct net_device *dev);

/* Messages about a device, prefixed with its identity and registration state. */
const char *netdev_name(const struct net_device *dev);
const char *netdev_reg_state(const struct net_device *dev);
/* The attribute gives the positions of the format and of its first argument, so the compiler
   checks calls; the level shifts them to 3 and 4 here, while the variants below have 2 and 3. */
__printf(3, 4) void netdev_printk(const char *level, const struct net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_emerg(const struct net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_alert(const struct net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_crit(const struct net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_err(const struct net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_warn(const struct net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_notice(const struct net_device *dev, const char *fmt, ...);
__printf(2, 3) void netdev_info(const struct net_device *dev, const char *fmt, ...);

/* Hardware address lists. */
int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
void __hw_addr_init(struct netdev_hw_addr_list *list);
int __hw_addr_sync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len);
void __hw_addr_unsync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len);
/* Brings a device's own filter up to date rather than a second list: sync is called for addresses
   to be added and unsync for those to be removed. The variant with "ref" in its name hands its
   callbacks one more number. */
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *));
void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *));
int __hw_addr_ref_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			   int (*sync)(struct net_device *, const unsigned char *, int),
			   int (*unsync)(struct net_device *, const unsigned char *, int));
void __hw_addr_ref_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			      int (*unsync)(struct net_device *, const unsigned char *, int));
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
/* The destination comes first, here and in the unsync calls: swapping the two devices still
   compiles but copies addresses the wrong way. */
int dev_uc_sync(struct net_device *to, struct net_device *from);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
void dev_uc_flush(struct net_device *dev);
void dev_uc_init(struct net_device *dev);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);
void dev_mc_flush(struct net_device *dev);
void dev_mc_init(struct net_device *dev);

/* A driver's receive queues as XDP sees them. */
int xdp_rxq_info_reg(struct xdp_rxq_info *xdp_rxq, struct net_device *dev, u32 queue_index);
void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq);
void xdp_rxq_info_unused(struct xdp_rxq_info *xdp_rxq);
bool xdp_rxq_info_is_reg(struct xdp_rxq_info *xdp_rxq);

/* Stacked devices; RTNL held unless the name says RCU. */
int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, struct netlink_ext_ack *extack);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
				 void *upper_info, struct netlink_ext_ack *extack);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_any_upper_dev(struct net_device *dev);
bool netdev_has_any_lower_dev(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
int netdev_walk_all_upper_dev_rcu(struct net_device *dev, int (*fn)(struct net_device *, void *), void *data);
int netdev_walk_all_lower_dev(struct net_device *dev, int (*fn)(struct net_device *, void *), void *data);
/* The neighbour of the adjacency entry an iterator stands on. */
struct net_device *netdev_adjacent_dev(struct list_head *iter);

/* The traffic-control hooks of a device's life. */
void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_shutdown(struct net_device *dev);
int dev_qdisc_change_tx_queue_len(struct net_device *dev);
void __netdev_watchdog_up(struct net_device *dev);

/* The device's place in class "net". */
int netdev_sysfs_register(struct net_device *dev);
void netdev_sysfs_unregister(struct net_device *dev);
int netdev_class_init(void);
__END_DECLS

static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name, unsigned char name_assign_type,
					      void (*setup)(struct net_device *))
{
	/* One transmit and one receive queue. The number allocated is the upper limit for
	   netif_set_real_num_tx_queues later, so a driver that may want more has to call
	   alloc_netdev_mqs. */
	return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
static inline void unregister_netdevice(struct net_device *dev) { unregister_netdevice_queue(dev, nullptr); }

/* Direct neighbours only, in list order. */
#define netdev_for_each_upper_dev_rcu(dev, updev, iter)                                                \
	for (iter = rcu_dereference_raw((dev)->adj_list.upper.next);                                    \
	     iter != &(dev)->adj_list.upper && ((updev) = netdev_adjacent_dev(iter), true);             \
	     iter = rcu_dereference_raw(iter->next))
/* The test against the list head comes first, so netdev_adjacent_dev is never given the head,
   which is no entry. The comma expression ends in true, so the loop does not depend on the value
   assigned to ldev. The links are read plainly, which needs the RTNL, and the body must not free
   the entry iter stands on, as the step reads iter->next. */
#define netdev_for_each_lower_dev(dev, ldev, iter)                                                      \
	for (iter = (dev)->adj_list.lower.next;                                                         \
	     iter != &(dev)->adj_list.lower && ((ldev) = netdev_adjacent_dev(iter), true); iter = iter->next)

/* Flags user space may set, and those only the driver and the core own. */
#define IFF_USER_SETTABLE (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA)
/* IFF_UP, IFF_PROMISC and IFF_ALLMULTI are in neither mask: the first goes through opening and
   closing, the other two through the counts promiscuity and allmulti, so they cannot simply be
   copied from a request. */
#define IFF_VOLATILE (IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | IFF_RUNNING | \
		      IFF_LOWER_UP | IFF_DORMANT)
/* 0x8000 + 0x4000 + 0x2000 + 0x1000 + 0x80 + 0x20 + 0x04 = 0xF0A4. A flag added to or lost from
   the mask stops the build. */
static_assert(IFF_USER_SETTABLE == 0xF0A4, "the user-settable mask");

/* The unicast and multicast lists' lock; a lower device's nests inside its upper's. */
static inline void netif_addr_lock(struct net_device *dev) { spin_lock(&dev->addr_list_lock); }
/* The body is that of netif_addr_lock; the name marks the second lock of a pair. Take the upper
   device's lock first and the lower's with this one, since two CPUs locking in opposite orders
   would wait for each other for ever. */
static inline void netif_addr_lock_nested(struct net_device *dev)
{
	spin_lock(&dev->addr_list_lock);
}
/* For callers that can be interrupted by a softirq wanting the same lock on the same CPU, which
   would then spin for ever. Release it with netif_addr_unlock_bh, or bottom halves stay off. */
static inline void netif_addr_lock_bh(struct net_device *dev) { spin_lock_bh(&dev->addr_list_lock); }
static inline void netif_addr_unlock(struct net_device *dev) { spin_unlock(&dev->addr_list_lock); }
static inline void netif_addr_unlock_bh(struct net_device *dev) { spin_unlock_bh(&dev->addr_list_lock); }

static inline bool netif_dormant(const struct net_device *dev) { return test_bit(__LINK_STATE_DORMANT, &dev->state); }
static inline bool netif_oper_up(const struct net_device *dev)
{
	/* IF_OPER_UNKNOWN counts as up, so a device whose driver never reports an operational state is
	   still usable. A dormant device does not count. */
	return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

/* The packet paths: packet types, transmit, receive and NAPI. */
#include <ombri/netdev_datapath.h>

#endif
