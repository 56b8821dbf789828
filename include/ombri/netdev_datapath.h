/* The packet paths of the device core: packet types and taps, the transmit path, the
 * per-CPU receive backlogs, the core receive function and NAPI. Included by
 * <ombri/netdevice.h>. */
#ifndef OMBRI_NETDEV_DATAPATH_H
#define OMBRI_NETDEV_DATAPATH_H

#include <ombri/list.h>
#include <ombri/netdev_features.h>
#include <ombri/skbuff.h>
#include <ombri/smp.h>
#include <ombri/hrtimer_types.h>
#include <uapi/ombri/if_ether.h>

struct net_device;
struct sock;
struct netdev_queue;
struct cpumask;

/* Transmit results beyond the NET_XMIT_* codes: a driver result below NET_XMIT_MASK
 * (negative errors included) means the driver took the packet. */
#define NET_XMIT_MASK 0x0f
#define XMIT_RECURSION_LIMIT 8

static inline bool dev_xmit_complete(int rc) { return rc < NET_XMIT_MASK; }

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

enum rx_handler_result {
	RX_HANDLER_CONSUMED,
	RX_HANDLER_ANOTHER,
	RX_HANDLER_EXACT,
	RX_HANDLER_PASS,
};

struct packet_type {
	__be16 type;
	bool ignore_outgoing;
	struct net_device *dev;
	int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev);
	void (*list_func)(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev);
	bool (*id_match)(struct packet_type *pt, struct sock *sk);
	void *af_packet_priv;
	struct list_head list;
};

struct offload_callbacks {
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
	struct sk_buff *(*gro_receive)(struct list_head *head, struct sk_buff *skb);
	int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

struct packet_offload {
	__be16 type;
	u16 priority;
	struct offload_callbacks callbacks;
	struct list_head list;
};

struct hh_cache;
struct neighbour;
/* A link layer's header operations. */
struct header_ops {
	int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		      const void *saddr, unsigned int len);
	int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
	int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, __be16 type);
	void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
	bool (*validate)(const char *ll_header, unsigned int len);
	__be16 (*parse_protocol)(const struct sk_buff *skb);
};

/* The control-block fields the transmit path and the deferred frees keep in a packet. */
struct qdisc_skb_cb {
	unsigned int pkt_len;
	u16 slave_dev_queue_mapping;
	u16 tc_classid;
#define QDISC_CB_PRIV_LEN 20
	unsigned char data[QDISC_CB_PRIV_LEN];
};
static inline struct qdisc_skb_cb *qdisc_skb_cb(const struct sk_buff *skb) { return (struct qdisc_skb_cb *)skb->cb; }

enum skb_free_reason {
	SKB_REASON_CONSUMED,
	SKB_REASON_DROPPED,
};
struct dev_kfree_skb_cb {
	int reason;
};
#define skb_free_reason(skb) (((struct dev_kfree_skb_cb *)(skb)->cb)->reason)

static inline void skb_set_queue_mapping(struct sk_buff *skb, u16 queue_mapping) { skb->queue_mapping = queue_mapping; }
static inline u16 skb_get_queue_mapping(const struct sk_buff *skb) { return skb->queue_mapping; }
/* A receive queue is recorded as its number plus one, 0 meaning none. */
static inline void skb_record_rx_queue(struct sk_buff *skb, u16 rx_queue) { skb->queue_mapping = (u16)(rx_queue + 1); }
static inline bool skb_rx_queue_recorded(const struct sk_buff *skb) { return skb->queue_mapping != 0; }
static inline u16 skb_get_rx_queue(const struct sk_buff *skb) { return (u16)(skb->queue_mapping - 1); }

#define VLAN_VID_MASK 0x0fff

static inline void skb_list_del_init(struct sk_buff *skb)
{
	list_del_init(&skb->list);
	skb->next = nullptr;
}

static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
	if (skb_queue_empty(list))
		return;
	struct sk_buff *first = list->next, *last = list->prev, *next = (struct sk_buff *)head, *prev = head->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
	head->qlen += list->qlen;
	__skb_queue_head_init(list);
}

/* Offload answers of the transmit and GRO paths. */
// Does the feature set cover every GSO type of `gso_type`.
static inline bool net_gso_ok(netdev_features_t features, unsigned int gso_type)
{
	netdev_features_t feature = (netdev_features_t)gso_type << NETIF_F_GSO_SHIFT;
	return (features & feature) == feature;
}

static inline bool can_checksum_protocol(netdev_features_t features, __be16 protocol)
{
	if (protocol == cpu_to_be16(ETH_P_FCOE))
		return features & NETIF_F_FCOE_CRC;
	if (features & NETIF_F_HW_CSUM)
		return true;
	if (protocol == cpu_to_be16(ETH_P_IP))
		return features & NETIF_F_IP_CSUM;
	if (protocol == cpu_to_be16(ETH_P_IPV6))
		return features & NETIF_F_IPV6_CSUM;
	return false;
}

// The network protocol under the packet's VLAN tags (data at the link-layer header), or 0
// when the tags cannot be read or eight or more are stacked; *depth gets the bytes before it.
static inline __be16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
	__be16 type = skb->protocol;
	int vlan_depth = skb->mac_len;
	if (!eth_type_vlan(type)) {
		if (depth)
			*depth = vlan_depth;
		return type;
	}
	if (vlan_depth) {
		if (vlan_depth < VLAN_HLEN)
			return 0;
		vlan_depth -= VLAN_HLEN;
	} else {
		vlan_depth = ETH_HLEN;
	}
	int tags = 0;
	do {
		__be16 tag[2];
		const __be16 *h = (const __be16 *)skb_header_pointer(skb, vlan_depth, sizeof(tag), tag);
		if (!h || ++tags >= 8)
			return 0;
		type = h[1];
		vlan_depth += VLAN_HLEN;
	} while (eth_type_vlan(type));
	if (depth)
		*depth = vlan_depth;
	return type;
}

/* The GRO control block in a received packet's cb. */
struct napi_gro_cb {
	void *frag0;
	unsigned int frag0_len;
	int data_offset;
	u16 flush;
	u16 flush_id;
	u16 count;
	u16 gro_remcsum_start;
	unsigned long age;
	u16 proto;
	u8 same_flow : 1, encap_mark : 1, csum_valid : 1, csum_cnt : 3, free : 2;
	u8 is_ipv6 : 1, is_fou : 1, is_atomic : 1, recursion_counter : 4, is_flist : 1;
	__wsum csum;
	struct sk_buff *last;
};
static_assert(sizeof(struct napi_gro_cb) <= sizeof(((struct sk_buff *)nullptr)->cb), "GRO block fits cb");

#define NAPI_GRO_CB(skb) ((struct napi_gro_cb *)(skb)->cb)
#define NAPI_GRO_FREE 1
#define NAPI_GRO_FREE_STOLEN_HEAD 2

static inline unsigned int skb_gro_offset(const struct sk_buff *skb) { return (unsigned int)NAPI_GRO_CB(skb)->data_offset; }
static inline unsigned int skb_gro_len(const struct sk_buff *skb) { return skb->len - skb_gro_offset(skb); }


/* The GRO offset of a packet: where the header its current offload handler reads begins. */
static inline void skb_gro_pull(struct sk_buff *skb, unsigned int len) { NAPI_GRO_CB(skb)->data_offset += (int)len; }

/* The bytes at the GRO offset, read in place from the first fragment when they lie there. */
static inline void *skb_gro_header_fast(struct sk_buff *skb, unsigned int offset)
{
	return (char *)NAPI_GRO_CB(skb)->frag0 + offset;
}
static inline bool skb_gro_header_hard(struct sk_buff *skb, unsigned int hlen)
{
	return NAPI_GRO_CB(skb)->frag0_len < hlen;
}
static inline void skb_gro_frag0_invalidate(struct sk_buff *skb)
{
	NAPI_GRO_CB(skb)->frag0 = nullptr;
	NAPI_GRO_CB(skb)->frag0_len = 0;
}
/* Pulls up to hlen bytes into the linear part; NULL when the packet is shorter. */
static inline void *skb_gro_header_slow(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
	if (!pskb_may_pull(skb, hlen))
		return nullptr;
	skb_gro_frag0_invalidate(skb);
	return skb->data + offset;
}

/* Takes a header's bytes out of a complete checksum carried through GRO. */
static inline void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	if (NAPI_GRO_CB(skb)->csum_valid)
		NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(start, (int)len, 0));
}

/* Offload handlers nest (tunnels in tunnels); past this depth a packet is flushed. */
#define GRO_RECURSION_LIMIT 15
static inline int gro_recursion_inc_test(struct sk_buff *skb) { return ++NAPI_GRO_CB(skb)->recursion_counter == GRO_RECURSION_LIMIT; }

typedef struct sk_buff *(*gro_receive_t)(struct list_head *, struct sk_buff *);
static inline struct sk_buff *call_gro_receive(gro_receive_t cb, struct list_head *head, struct sk_buff *skb)
{
	if (unlikely(gro_recursion_inc_test(skb))) {
		NAPI_GRO_CB(skb)->flush |= 1;
		return nullptr;
	}
	return cb(head, skb);
}

/* Receive steering, per receive queue: the CPUs a queue's flows are spread over, and the
 * CPU each flow last went to with the backlog position of its last packet there. */
struct rps_map {
	unsigned int len;
	struct rcu_head rcu;
	u16 cpus[];
};
#define RPS_MAP_SIZE(_num) (sizeof(struct rps_map) + ((_num) * sizeof(u16)))

#define RPS_NO_FILTER 0xffff
struct rps_dev_flow {
	u16 cpu;
	u16 filter;
	unsigned int last_qtail;
};
static_assert(sizeof(struct rps_dev_flow) == 8, "two 16-bit fields, then the queue position");

struct rps_dev_flow_table {
	unsigned int mask;
	struct rcu_head rcu;
	struct rps_dev_flow flows[];
};
#define RPS_DEV_FLOW_TABLE_SIZE(_num) (sizeof(struct rps_dev_flow_table) + ((_num) * sizeof(struct rps_dev_flow)))

/* Transmit packet steering: the queues one CPU (or receive queue) and class may use. */
struct xps_map {
	unsigned int len;
	unsigned int alloc_len;
	struct rcu_head rcu;
	u16 queues[];
};
struct xps_dev_maps {
	struct rcu_head rcu;
	struct xps_map *attr_map[]; /* attribute x max(num_tc, 1) + class */
};

/* NAPI context states (bits of napi_struct.state). */
enum {
	NAPI_STATE_SCHED,
	NAPI_STATE_MISSED,
	NAPI_STATE_DISABLE,
	NAPI_STATE_NPSVC,
	NAPI_STATE_HASHED,
	NAPI_STATE_NO_BUSY_POLL,
	NAPI_STATE_IN_BUSY_POLL,
};

#define NAPI_POLL_WEIGHT 64
#define GRO_HASH_BUCKETS 8
#define MAX_GRO_SKBS 8

struct gro_list {
	struct list_head list;
	int count;
};

enum gro_result {
	GRO_MERGED,
	GRO_MERGED_FREE,
	GRO_HELD,
	GRO_NORMAL,
	GRO_DROP,
	GRO_CONSUMED,
};
typedef enum gro_result gro_result_t;
#define MIN_NAPI_ID 33

struct napi_struct {
	struct list_head poll_list;
	unsigned long state;
	int weight;
	unsigned long gro_bitmask;
	int (*poll)(struct napi_struct *napi, int budget);
	int poll_owner;
	struct net_device *dev;
	struct gro_list gro_hash[GRO_HASH_BUCKETS];
	struct sk_buff *skb;
	struct list_head rx_list;
	int rx_count;
	struct hrtimer timer;
	struct list_head dev_list;
	struct hlist_node napi_hash_node;
	unsigned int napi_id;
};

/* The per-CPU state of the receive and transmit paths. */
struct softnet_data {
	struct list_head poll_list;
	struct sk_buff_head process_queue;
	unsigned int processed;
	unsigned int time_squeeze;
	unsigned int received_rps;
	struct softnet_data *rps_ipi_list;
	struct sd_flow_limit *flow_limit;
	struct Qdisc *output_queue;
	struct Qdisc **output_queue_tailp;
	struct sk_buff *completion_queue;
	struct {
		u16 recursion;
		u8 more;
	} xmit;
	unsigned int input_queue_head __attribute__((aligned(64)));
	call_single_data_t csd __attribute__((aligned(64)));
	struct softnet_data *rps_ipi_next;
	unsigned int cpu;
	unsigned int input_queue_tail;
	unsigned int dropped;
	struct sk_buff_head input_pkt_queue;
	struct napi_struct backlog;
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct softnet_data, softnet_data);

/* Packet types, offloads and taps. */
void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
struct packet_offload *gro_find_receive_by_type(__be16 type);
struct packet_offload *gro_find_complete_by_type(__be16 type);
struct list_head *dev_offload_list(void);
bool dev_nit_active(struct net_device *dev);
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
bool net_timestamp_wanted(void);
/* Where outside modules may name the list a packet type joins; empty here. */
extern struct list_head *(*virelan_vh_ptype_head)(const struct packet_type *pt);

/* Transmit. */
int dev_queue_xmit(struct sk_buff *skb);
int dev_queue_xmit_accel(struct sk_buff *skb, struct net_device *sb_dev);
int dev_direct_xmit(struct sk_buff *skb, u16 queue_id);
struct netdev_queue *netdev_core_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
u16 netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
u16 dev_pick_tx_zero(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
u16 dev_pick_tx_cpu_id(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev, bool *again);
struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq, int *ret);
int skb_checksum_help(struct sk_buff *skb);
int skb_csum_hwoffload_help(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path);
int dev_loopback_xmit(struct net *net, struct sock *sk, struct sk_buff *skb);
/* The queue-length estimate that the transmit path stores in the packet. */
unsigned int qdisc_pkt_len_estimate(const struct sk_buff *skb);
void __dev_kfree_skb_irq(struct sk_buff *skb, int reason);
void __dev_kfree_skb_any(struct sk_buff *skb, int reason);
struct softirq_action;
void net_tx_action(struct softirq_action *h);
void net_rx_action(struct softirq_action *h);
void netif_tx_stop_all_queues(struct net_device *dev);
/* Queues in use, within those allocated; RTNL held on a registered device. */
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
/* Traffic classes and transmit steering maps. */
int netdev_txq_to_tc(struct net_device *dev, unsigned int txq);
int netdev_set_num_tc(struct net_device *dev, u8 num_tc);
int netdev_set_tc_queue(struct net_device *dev, u8 tc, u16 count, u16 offset);
void netdev_reset_tc(struct net_device *dev);
int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index);
int __netif_set_xps_queue(struct net_device *dev, const unsigned long *mask, u16 index, bool is_rxqs_map);
void netif_reset_xps_queues(struct net_device *dev, u16 offset, u16 count);
int get_xps_queue(struct net_device *dev, struct net_device *sb_dev, struct sk_buff *skb);
void netif_tx_wake_queue(struct netdev_queue *txq);

/* Receive. */
int netif_rx(struct sk_buff *skb);
int netif_rx_ni(struct sk_buff *skb);
int netif_receive_skb(struct sk_buff *skb);
void netif_receive_skb_list(struct list_head *head);
int netif_receive_skb_core(struct sk_buff *skb);
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
bool netdev_is_rx_handler_busy(struct net_device *dev);
void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb);
bool is_skb_forwardable(const struct net_device *dev, const struct sk_buff *skb);
int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
/* Called with every packet that reached the taps, when an outside module sets it. */
extern void (*embms_tm_multicast_recv)(struct sk_buff *skb);
/* The backlog poll, for tests that drive one CPU's backlog by hand. */
int process_backlog(struct napi_struct *napi, int quota);
/* Takes over the queues of a CPU that went away. */
int dev_cpu_dead(unsigned int oldcpu);

/* Receive steering. */
bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id);
/* A reader records on which CPU it reads the flow of hash; the flow follows it. */
void rps_record_sock_flow(struct rps_sock_flow_table *table, u32 hash);
void sock_rps_record_flow_hash(u32 hash);
void sock_rps_record_flow(const struct sock *sk);
/* A receive queue's "rps_cpus" and "rps_flow_cnt" files. */
struct netdev_rx_queue;
ssize_t show_rps_map(struct netdev_rx_queue *queue, char *buf);
ssize_t store_rps_map(struct netdev_rx_queue *queue, const char *buf, size_t len);
ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, char *buf);
ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, const char *buf, size_t len);
/* Drops a queue's map and flow table when the queue goes away. */
void rx_queue_release_rps(struct netdev_rx_queue *queue);

/* NAPI. */
void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
		    int weight);
void netif_napi_del(struct napi_struct *napi);
bool napi_schedule_prep(struct napi_struct *n);
void __napi_schedule(struct napi_struct *n);
void __napi_schedule_irqoff(struct napi_struct *n);
bool napi_complete_done(struct napi_struct *n, int work_done);
void napi_disable(struct napi_struct *n);
void napi_enable(struct napi_struct *n);
struct net_device *napi_device(struct napi_struct *napi);
/* Generic receive offload on a NAPI context. */
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
struct sk_buff *napi_get_frags(struct napi_struct *napi);
gro_result_t napi_gro_frags(struct napi_struct *napi);
void napi_gro_flush(struct napi_struct *napi, bool flush_old);
/* Hands the batch of packets GRO let go to the stack. */
void gro_normal_list(struct napi_struct *napi);
/* One run of the receive softirq on this CPU (bottom halves off). */
void net_rx_action_run(void);
/* The data-path steps of the device core's start-up. */
int net_dev_datapath_init(void);
const char *skb_dev_name(const struct net_device *dev);
const char *netdev_drivername(const struct net_device *dev);
/* The device stale routes point at: never registered, it drops what it is given. */
extern struct net_device *blackhole_netdev;
int blackhole_dev_init(void);
__END_DECLS

static inline void napi_schedule(struct napi_struct *n)
{
	if (napi_schedule_prep(n))
		__napi_schedule(n);
}
static inline bool napi_complete(struct napi_struct *n) { return napi_complete_done(n, 0); }

static inline void dev_kfree_skb_irq(struct sk_buff *skb) { __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED); }
static inline void dev_consume_skb_irq(struct sk_buff *skb) { __dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED); }
static inline void dev_kfree_skb_any(struct sk_buff *skb) { __dev_kfree_skb_any(skb, SKB_REASON_DROPPED); }
static inline void dev_consume_skb_any(struct sk_buff *skb) { __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED); }

#endif
