/* TUN/TAP inside: the interface's private record, one queue per open file, the flow table
 * and the counters, shared by the control side (tun.cpp) and the data path (tun_data.cpp). */
#ifndef DRIVERS_NET_TUN_INTERNAL_H
#define DRIVERS_NET_TUN_INTERNAL_H

#include <ombri/crc32.h>
#include <ombri/ethtool.h>
#include <ombri/if_tun.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/netdevice.h>
#include <ombri/ptr_ring.h>
#include <ombri/sock.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>
#include <ombri/uidgid.h>
#include <uapi/ombri/filter.h>
#include <uapi/ombri/if_ether.h>

#define TUN_MAX_QUEUES 256
#define TUN_FLOW_BUCKETS 1024
#define TUN_FLOW_MAX 4096
#define TUN_RX_PAD 64
#define TUN_VNET_HDR_MIN 10
#define TUN_NAPI_WEIGHT 64
#define TUN_RX_BATCH_MAX 64

/* Flags the user may set, what TUNGETFEATURES reports, and what a device shows. */
#define TUN_FEATURES (IFF_NO_PI | IFF_ONE_QUEUE | IFF_VNET_HDR | IFF_MULTI_QUEUE | IFF_NAPI | IFF_NAPI_FRAGS)
#define TUN_TYPE_MASK 0x000f
#define TUN_SHOWN_FLAGS (TUN_FEATURES | IFF_PERSIST | TUN_TYPE_MASK)
/* Device-internal flags. */
#define TUN_VNET_LE 0x80000000U
#define TUN_VNET_BE 0x40000000U
/* The queue's asynchronous-notification bit. */
#define TUN_FASYNC IFF_ATTACH_QUEUE

#define TUN_USER_FEATURES (NETIF_F_HW_CSUM | NETIF_F_TSO_ECN | NETIF_F_TSO | NETIF_F_TSO6)

struct tun_device;

struct tun_flow {
	struct hlist_node hash_link;
	struct rcu_head rcu;
	struct tun_device *tun;
	u32 flow_hash;
	u32 rps_hash;
	u16 queue_no;
	unsigned long touched;
};

struct tun_cpu_counters {
	u64 rx_packets;
	u64 rx_bytes;
	u64 tx_packets;
	u64 tx_bytes;
	u32 syncp;
	u32 rx_dropped;
	u32 tx_dropped;
	u32 rx_frame_errors;
};

struct tun_tx_mac_filter {
	u32 count;
	u32 mask[2];
	u8 addr[8][ETH_ALEN];
};

struct tun_queue {
	struct sock sk; /* first: the queue is the socket's own allocation */
	struct socket socket;
	struct tun_device *bound_to; /* RCU-published */
	struct fasync_struct *async_queue;
	u32 queue_flags;
	union {
		u16 index;
		unsigned int requested_ifindex;
	};
	struct napi_struct napi_ctx;
	bool napi_on;
	bool napi_frags_on;
	struct mutex napi_mutex;
	struct list_head next;
	struct tun_device *detached_from;
	struct ptr_ring ring;
};

struct tun_device {
	struct tun_queue *queues[TUN_MAX_QUEUES]; /* RCU-published */
	unsigned int queue_count;
	unsigned int flags;
	kuid_t owner;
	kgid_t group;
	struct net_device *dev;
	netdev_features_t user_features;
	int rx_headroom;
	int vnet_hdr_len;
	int send_buffer;
	struct tun_tx_mac_filter mac_filter;
	struct sock_fprog classic_filter;
	bool classic_filter_on;
	spinlock_t flow_lock;
	struct hlist_head flow_buckets[TUN_FLOW_BUCKETS];
	struct timer_list flow_ageing_timer;
	unsigned long flow_ageing;
	unsigned int disabled_count;
	struct list_head detached_queues;
	void *lsm_blob;
	unsigned int flow_total;
	unsigned int rx_batch;
	struct tun_cpu_counters __percpu *counters;
	struct bpf_prog *xdp_program;
	void *steering_program;
	void *filter_program;
	struct ethtool_link_ksettings link_settings;
};

static inline struct tun_device *tun_of(const struct net_device *dev)
{
	return (struct tun_device *)netdev_priv(dev);
}

static inline struct tun_queue *tun_queue_of(struct sock *sk) { return (struct tun_queue *)sk; }

/* Drops and errors count atomically; a CPU's other counters only on that CPU. */
#define tun_count_error(tun, field) __atomic_fetch_add(&this_cpu_ptr((tun)->counters)->field, 1, __ATOMIC_RELAXED)

/* The multicast hash bit of an address in the transmit filter: the top 6 bits of the
 * bit-reversed CRC-32, started at all ones and not inverted after. */
static inline u32 tun_mc_hash_bit(const u8 *addr)
{
	u32 crc = crc32_le(~0U, addr, ETH_ALEN), rev = 0;
	for (int i = 0; i < 32; i++)
		rev |= ((crc >> i) & 1) << (31 - i);
	return rev >> 26;
}

__BEGIN_DECLS
/* The data path (tun_data.cpp). */
netdev_tx_t tun_dev_xmit(struct sk_buff *skb, struct net_device *dev);
u16 tun_pick_queue(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev);
ssize_t tun_file_read(struct kiocb *iocb, struct iov_iter *to);
ssize_t tun_file_write(struct kiocb *iocb, struct iov_iter *from);
int tun_sock_sendmsg(struct socket *sock, struct msghdr *m, size_t total_len);
int tun_sock_recvmsg(struct socket *sock, struct msghdr *m, size_t total_len, int flags);
int tun_sock_peek_len(struct socket *sock);
void tun_sock_writable(struct sock *sk);
int tun_napi_poll_rx(struct napi_struct *napi, int budget);
void tun_flow_table_init(struct tun_device *tun);
void tun_flow_table_flush(struct tun_device *tun);
void tun_flow_delete_by_queue(struct tun_device *tun, u16 index);
void tun_queue_drain(struct tun_queue *tfile);
/* A reference on the queue's interface for one operation, or null. */
struct tun_device *tun_get(struct tun_queue *tfile);
void tun_put(struct tun_device *tun);
__END_DECLS

#endif
