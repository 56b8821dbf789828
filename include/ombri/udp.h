/* UDP and UDP-Lite over IPv4: the socket, its two tables (by port and by address and
 * port), the control block a received datagram carries, and the services the input, send,
 * queue and offload paths share with the other IPv4 datagram protocols. */
#ifndef OMBRI_UDP_H
#define OMBRI_UDP_H

#include <ombri/inet_sock.h>
#include <ombri/sock.h>
#include <ombri/spinlock.h>
#include <ombri/jump_label.h>
#include <ombri/proc_fs.h>
#include <ombri/snmp.h>
#include <uapi/ombri/udp.h>

struct seq_file;
struct seq_operations;

/* One bucket: a chain read under RCU, its length and the writers' lock. */
struct udp_hslot {
	struct hlist_head head;
	int count;
	spinlock_t lock;
} __attribute__((aligned(2 * sizeof(long))));

/* The buckets by port (`hash`) and by address and port (`hash2`), `mask` + 1 of each. */
struct udp_table {
	struct udp_hslot *hash;
	struct udp_hslot *hash2;
	unsigned int mask;
	unsigned int log;
};
#define UDP_HTABLE_SIZE_MIN 256

static inline struct udp_hslot *udp_hashslot(struct udp_table *table, const struct net *net, unsigned int num)
{
	return &table->hash[(num + net->hash_mix) & table->mask];
}
static inline struct udp_hslot *udp_hashslot2(struct udp_table *table, unsigned int hash)
{
	return &table->hash2[hash & table->mask];
}

/* UDP-Lite's coverage flags (`pcflag`). */
#define UDPLITE_BIT 0x1
#define UDPLITE_SEND_CC 0x2
#define UDPLITE_RECV_CC 0x4

#define UDP_MAX_SEGMENTS 64

/* A computed sum of 0 goes out as its other form: 0 means "no checksum". */
#define CSUM_MANGLED_0 ((__sum16)0xffff)

struct udp_sock {
	struct inet_sock inet;
#define udp_port_hash inet.sk.__sk_common.skc_u16hashes[0]
#define udp_portaddr_hash inet.sk.__sk_common.skc_u16hashes[1]
#define udp_portaddr_node inet.sk.__sk_common.skc_portaddr_node
	int pending;            /* AF_INET while corked frames wait */
	unsigned int corkflag;  /* UDP_CORK */
	__u8 encap_type;
	unsigned char no_check6_tx : 1, no_check6_rx : 1, encap_enabled : 1, gro_enabled : 1, accept_udp_l4 : 1,
		accept_udp_fraglist : 1;
	__u16 len;              /* the pending datagram with its header */
	__u16 gso_size;
	__u16 pcslen;
	__u16 pcrlen;
	__u8 pcflag;
	int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
	int (*encap_err_lookup)(struct sock *sk, struct sk_buff *skb);
	void (*encap_destroy)(struct sock *sk);
	struct sk_buff *(*gro_receive)(struct sock *sk, struct list_head *head, struct sk_buff *skb);
	int (*gro_complete)(struct sock *sk, struct sk_buff *skb, int nhoff);
	/* The reader's own queue, away from the producers' lines. */
	struct sk_buff_head reader_queue __attribute__((aligned(64)));
	int forward_deficit;
};

static inline struct udp_sock *udp_sk(const struct sock *sk) { return (struct udp_sock *)sk; }
static inline int udp_is_lite(const struct sock *sk) { return udp_sk(sk)->pcflag; }

/* A received datagram's control block: IPv4's, then the checksum coverage. */
struct udp_skb_cb {
	union {
		struct inet_skb_parm h4;
	} header;
	__u16 cscov;
	__u8 partial_cov;
};
#define UDP_SKB_CB(skb) ((struct udp_skb_cb *)((skb)->cb))
static_assert(sizeof(struct udp_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb), "control block");

/* What the queue keeps of a datagram in its device word, from enqueue to consumption. */
struct udp_dev_scratch {
	u32 _tsize_state; /* truesize; bit 31: no head state left to release */
	u16 len;
	bool is_linear;
	bool csum_unnecessary;
};
#define UDP_SCRATCH_STATELESS 0x80000000U
static_assert(sizeof(struct udp_dev_scratch) <= sizeof(unsigned long), "fits the device word");
static inline struct udp_dev_scratch *udp_skb_scratch(struct sk_buff *skb)
{
	return (struct udp_dev_scratch *)&skb->dev_scratch;
}

static inline struct udphdr *udp_hdr(const struct sk_buff *skb) { return (struct udphdr *)skb_transport_header(skb); }

/* The pseudo-header sum of a received datagram's own addresses. */
static inline __wsum udp_csum_pseudo(const struct sk_buff *skb, u32 len, u8 proto)
{
	const struct iphdr *iph = ip_hdr(skb);
	return csum_tcpudp_nofold(iph->saddr, iph->daddr, len, proto, 0);
}

/* The counter block of a socket's protocol, or of a packet's where there is no socket. */
static inline struct udp_mib __percpu *udp_mib_of(struct net *net, bool is_udplite)
{
	return is_udplite ? net->mib.udplite_statistics : net->mib.udp_statistics;
}
#define __UDP_INC_STATS(net, field, is_udplite) SNMP_ADD_STATS_BH(udp_mib_of(net, is_udplite), field, 1)
#define __UDP_ADD_STATS(net, field, val, is_udplite) SNMP_ADD_STATS_BH(udp_mib_of(net, is_udplite), field, val)
#define UDP_INC_STATS(net, field, is_udplite) SNMP_ADD_STATS(udp_mib_of(net, is_udplite), field, 1)

/* The proc file's choice of family and table. */
struct udp_seq_afinfo {
	unsigned short family;
	struct udp_table *udp_table;
};
/* A reader's place in the walk: the bucket whose lock it holds. */
struct udp_iter_state {
	struct seq_net_private p;
	int bucket;
};

__BEGIN_DECLS
extern struct udp_table udp_table;
extern struct udp_table udplite_table;
extern struct proto udp_prot;
extern struct proto udplite_prot;
extern atomic_long_t udp_memory_allocated;
extern long sysctl_udp_mem[3];
extern struct static_key_false udp_encap_needed_key;

/* Tables and lookup. */
void udp_table_init(struct udp_table *table, const char *name);
int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr);
int udp4_bind_port(struct sock *sk, unsigned short snum);
int udp_lib_hash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
void udp_lib_rehash(struct sock *sk, u16 newhash);
void udp4_rehash_addr(struct sock *sk);
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
			       int sdif, struct udp_table *udptable, struct sk_buff *skb);
struct sock *udp4_lib_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport);
struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif);
void udp_encap_enable(void);
void udp_encap_disable(void);

/* Input. */
int udp_rcv(struct sk_buff *skb);
int udplite_input(struct sk_buff *skb);
int udp_err(struct sk_buff *skb, u32 info);
int udplite_icmp_err(struct sk_buff *skb, u32 info);
int udp_v4_early_demux(struct sk_buff *skb);
int udp_sock_queue(struct sock *sk, struct sk_buff *skb);
bool udp_sk_rx_dst_set(struct sock *sk, struct dst_entry *dst);
int udp_lib_checksum_complete(struct sk_buff *skb);
void udp_sock_destroy(struct sock *sk);

/* Sending, options, disconnect, proc. */
int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udp4_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
int udp_cmsg_send(struct sock *sk, struct msghdr *msg, u16 *gso_size);
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst);
void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
		       struct sockopt_buf optlen);
int udp4_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen);
int udp4_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, struct sockopt_buf optlen);
int udp_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* Back to unconnected: the peer forgotten, the local address kept only if bound
 * explicitly, the port kept (and the socket rehashed) only if bound explicitly. */
int __udp_disconnect(struct sock *sk, int flags);
/* The same under the socket lock. */
int udp_disconnect(struct sock *sk, int flags);
int udp_abort(struct sock *sk, int err);
void udp_lib_close(struct sock *sk, long timeout);
void udp_tunnel_encap_enable(struct socket *sock);
u32 udp_flow_hashrnd(void);
void *udp_seq_start(struct seq_file *seq, loff_t *pos);
void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void udp_seq_stop(struct seq_file *seq, void *v);
int udp4_proc_show(struct seq_file *seq, void *v);
extern const struct seq_operations udp_seq_ops;

/* The receive queue. */
int __udp_enqueue_schedule_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *__skb_recv_udp(struct sock *sk, unsigned int flags, int noblock, int *off, int *err);
void skb_consume_udp(struct sock *sk, struct sk_buff *skb, int len);
void udp_skb_destructor(struct sock *sk, struct sk_buff *skb);
void udp_destruct_sock(struct sock *sk);
int udp_init_sock(struct sock *sk);
int udplite_sk_init(struct sock *sk);
int udp4_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
__poll_t udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);

/* Offloads: segmentation of datagrams built with a segment size, and receive merging. */
struct sk_buff *__udp_gso_segment(struct sk_buff *gso_skb, netdev_features_t features, bool is_ipv6);
struct sk_buff *udp4_offload_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *udp_gro_receive(struct list_head *head, struct sk_buff *skb, struct udphdr *uh, struct sock *sk);
struct sk_buff *udp4_offload_gro_receive(struct list_head *head, struct sk_buff *skb);
int udp_gro_complete(struct sk_buff *skb, int nhoff,
		     struct sock *(*lookup)(struct sk_buff *skb, __be16 sport, __be16 dport));
int udp4_offload_gro_complete(struct sk_buff *skb, int nhoff);
int udpv4_offload_init(void);

/* Start-up. */
void udp_init(void);
void udp_busylocks_init(void);
int udp4_proc_init(void);
void udplite4_register(void);
__END_DECLS

#endif
