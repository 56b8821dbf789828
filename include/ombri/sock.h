/* The sock: the protocol half of an endpoint, with its queues, memory counters, callbacks
 * and the owner lock with its backlog; the proto table a transport protocol describes itself
 * with; and the accounting helpers protocols charge packets through. */
#ifndef OMBRI_SOCK_H
#define OMBRI_SOCK_H

#include <ombri/atomic.h>
#include <ombri/cred.h>
#include <ombri/dst.h>
#include <ombri/gfp.h>
#include <ombri/ktime.h>
#include <ombri/list.h>
#include <ombri/list_nulls.h>
#include <ombri/net.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/percpu_counter.h>
#include <ombri/poll.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/sched.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock_cgroup.h>
#include <ombri/spinlock.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/sched/signal.h>
#include <ombri/uidgid.h>
#include <ombri/wait.h>

struct cred;
struct dst_entry;
struct kmem_cache;
struct mem_cgroup;
struct module;
struct pid;
struct proto;
struct request_sock_ops;
struct timewait_sock_ops;
struct xfrm_policy;
struct sk_filter;
struct seq_file;

#ifndef OMBRI_NETDEV_FEATURES_T
#define OMBRI_NETDEV_FEATURES_T
typedef u64 netdev_features_t;
#endif

/* A page being filled by appends. */
struct page_frag {
	struct page *page;
	__u32 offset;
	__u32 size;
};

/* TCP-style states that every sock's skc_state uses. */
#include <uapi/ombri/tcp.h>

#define IPPROTO_TCP_SOCK 6
#define IPPROTO_UDP_SOCK 17

// The head that every record reachable through the socket hash tables begins with. Its unions let
// smaller records reuse words that a full sock uses otherwise, so skc_state has to be looked at
// before one of the overlaid fields is trusted to have the full sock's meaning.
struct sock_common {
	// The two addresses overlay one 64-bit word, so a lookup can compare both with a single load.
	// The same trick joins the ports in skc_portpair below.
	union {
		u64 skc_addrpair;
		struct {
			__be32 skc_daddr;
			__be32 skc_rcv_saddr;
		};
	};
	union {
		unsigned int skc_hash;
		__u16 skc_u16hashes[2];
	};
	union {
		__u32 skc_portpair;
		// The two halves differ in byte order: skc_dport is in network order and skc_num in host
		// order. A value built for comparison with skc_portpair has to mix them the same way.
		struct {
			__be16 skc_dport;
			__u16 skc_num;
		};
	};
	unsigned short skc_family;
	volatile unsigned char skc_state;
	unsigned char skc_reuse : 4;
	unsigned char skc_reuseport : 1;
	unsigned char skc_ipv6only : 1;
	unsigned char skc_net_refcnt : 1;
	int skc_bound_dev_if;
	union {
		struct hlist_node skc_bind_node;
		struct hlist_node skc_portaddr_node;
	};
	struct proto *skc_prot;
	struct net *skc_net;
	u8 skc_v6_daddr[16];
	u8 skc_v6_rcv_saddr[16];
	atomic64_t skc_cookie;
	// On a full sock this word is the flag bits, on other records a pointer. sock_flag on such a
	// record would test address bits, and sock_set_flag would corrupt the pointer; sk_fullsock
	// tells the kinds apart.
	union {
		unsigned long skc_flags;
		struct sock *skc_listener;
		void *skc_tw_dr;
	};
	/* From here to skc_refcnt: what a clone does not copy. */
	int skc_dontcopy_begin[0];
	union {
		struct hlist_node skc_node;
		struct hlist_nulls_node skc_nulls_node;
	};
	unsigned short skc_tx_queue_mapping;
	unsigned short skc_rx_queue_mapping;
	union {
		int skc_incoming_cpu;
		u32 skc_rcv_wnd;
		u32 skc_tw_rcv_nxt;
	};
	// Inside the range that is not copied, so a clone does not inherit the references held on its
	// parent. skc_rxhash and its overlays lie past the end marker and do get copied.
	refcount_t skc_refcnt;
	int skc_dontcopy_end[0];
	union {
		u32 skc_rxhash;
		u32 skc_window_clamp;
		u32 skc_tw_snd_nxt;
	};
};

/* Clears a reused record that starts with a sock_common, all but the established-table
 * link's first word: a lock-free lookup still standing on the old record must find a
 * valid chain behind it. The link is left unhashed. */
static inline void sk_common_clear_keep_chain(struct sock_common *skc, size_t size)
{
	// The record is cleared in two pieces around one pointer: bytes 0 up to hole, then from after
	// to size. The link's back pointer falls in the second piece, and its being zero is what makes
	// the node count as unhashed.
	size_t hole = __builtin_offsetof(struct sock_common, skc_nulls_node.next);
	size_t after = hole + sizeof(skc->skc_nulls_node.next);
	__builtin_memset((void *)skc, 0, hole);
	// size must be at least after; both are unsigned, so a smaller size would wrap to a huge
	// length. Pass the size of the whole object to have the protocol's own part cleared too.
	__builtin_memset((char *)skc + after, 0, size - after);
}

/* The owner lock: a spinlock, and the owned flag that makes it a sleeping lock. */
typedef struct {
	// Held for short stretches, by softirq code and while the owner flag is changed. A process
	// that needs the sock for longer sets owned and drops the spinlock; softirq code that then
	// finds owned set must leave its packet on the backlog instead of working on the sock.
	spinlock_t slock;
	int owned;
	// Where tasks sleep while another task has the sock owned.
	wait_queue_head_t wq;
} socket_lock_t;

struct sock {
	// Has to stay the first member: lookups and sk_common_clear_keep_chain treat a pointer to the
	// common head and a pointer to the whole record as the same address. The sk_ macros below are
	// plain aliases into it.
	struct sock_common __sk_common;
#define sk_node __sk_common.skc_node
#define sk_nulls_node __sk_common.skc_nulls_node
#define sk_refcnt __sk_common.skc_refcnt
#define sk_tx_queue_mapping __sk_common.skc_tx_queue_mapping
#define sk_rx_queue_mapping __sk_common.skc_rx_queue_mapping
#define sk_dontcopy_begin __sk_common.skc_dontcopy_begin
#define sk_dontcopy_end __sk_common.skc_dontcopy_end
#define sk_hash __sk_common.skc_hash
#define sk_portpair __sk_common.skc_portpair
#define sk_num __sk_common.skc_num
#define sk_dport __sk_common.skc_dport
#define sk_addrpair __sk_common.skc_addrpair
#define sk_daddr __sk_common.skc_daddr
#define sk_rcv_saddr __sk_common.skc_rcv_saddr
#define sk_family __sk_common.skc_family
#define sk_state __sk_common.skc_state
#define sk_reuse __sk_common.skc_reuse
#define sk_reuseport __sk_common.skc_reuseport
#define sk_ipv6only __sk_common.skc_ipv6only
#define sk_net_refcnt __sk_common.skc_net_refcnt
#define sk_bound_dev_if __sk_common.skc_bound_dev_if
#define sk_bind_node __sk_common.skc_bind_node
#define sk_prot __sk_common.skc_prot
#define sk_net __sk_common.skc_net
#define sk_cookie __sk_common.skc_cookie
#define sk_incoming_cpu __sk_common.skc_incoming_cpu
#define sk_flags __sk_common.skc_flags
#define sk_rxhash __sk_common.skc_rxhash
	socket_lock_t sk_lock;
	atomic_t sk_drops;
	int sk_rcvlowat;
	struct sk_buff_head sk_error_queue;
	struct sk_buff_head sk_receive_queue;
	// Packets that arrived while a process owned the sock, linked through skb->next and guarded by
	// sk_lock.slock. len sums their truesize, not their payload. rmem_alloc counts the receive
	// memory and sits beside len because sk_rcvqueues_full adds the two.
	struct {
		atomic_t rmem_alloc;
		int len;
		struct sk_buff *head;
		struct sk_buff *tail;
	} sk_backlog;
#define sk_rmem_alloc sk_backlog.rmem_alloc
	// Bytes already reserved from the protocol's pool but not yet used by a packet. sk_mem_charge
	// takes from it and sk_mem_uncharge gives back, both with plain arithmetic, so whoever changes
	// it must be serialized against others doing so.
	int sk_forward_alloc;
	unsigned int sk_ll_usec;
	unsigned int sk_napi_id;
	int sk_rcvbuf;
	struct sk_filter *sk_filter;
	// RCU-protected, and null once sock_orphan has run. sk_sleep, sk_set_bit and sk_clear_bit go
	// through it without a null test, so they need a sock that still has its socket.
	struct socket_wq *sk_wq;
	struct xfrm_policy *sk_policy[2];
	struct dst_entry *sk_rx_dst;
	struct dst_entry *sk_dst_cache;
	atomic_t sk_omem_alloc;
	int sk_sndbuf;
	int sk_wmem_queued;
	// Runs one higher than the bytes in flight: a value of 1 means no transmit memory is out. The
	// extra unit stands for the sock itself, which lets the record outlive its last user until the
	// last transmit packet is freed. sk_wmem_alloc_get takes the unit off again.
	refcount_t sk_wmem_alloc;
	unsigned long sk_tsq_flags;
	struct sk_buff *sk_send_head;
	struct sk_buff_head sk_write_queue;
	// A negative value means peek offsets are off, and the helpers that move the offset leave it
	// alone then. Zero or more is the byte at which the next peek starts.
	__s32 sk_peek_off;
	int sk_write_pending;
	__u32 sk_dst_pending_confirm;
	u32 sk_pacing_status;
	long sk_sndtimeo;
	struct timer_list sk_timer;
	__u32 sk_priority;
	__u32 sk_mark;
	unsigned long sk_pacing_rate;
	unsigned long sk_max_pacing_rate;
	struct page_frag sk_frag;
	netdev_features_t sk_route_caps;
	netdev_features_t sk_route_nocaps;
	netdev_features_t sk_route_forced_caps;
	int sk_gso_type;
	unsigned int sk_gso_max_size;
	gfp_t sk_allocation;
	__u32 sk_txhash;
	// These fields fill one 32-bit word (4 + 4 + 8 + 16 bits), so writing one of them rewrites its
	// neighbours. Two unserialized writers to different fields can lose an update, unlike with the
	// atomic bits in sk_flags.
	unsigned int sk_padding : 1, sk_kern_sock : 1, sk_no_check_tx : 1, sk_no_check_rx : 1, sk_userlocks : 4,
		sk_protocol : 8, sk_type : 16;
	u16 sk_gso_max_segs;
	u8 sk_pacing_shift;
	unsigned long sk_lingertime;
	struct proto *sk_prot_creator;
	// Guards the tie to the socket: sock_orphan cuts sk_socket and sk_wq under the write side, so
	// a callback holding the read side sees them stay put.
	rwlock_t sk_callback_lock;
	// Errors are stored as positive errno values; sock_error negates sk_err as it hands it out.
	int sk_err, sk_err_soft;
	u32 sk_ack_backlog;
	u32 sk_max_ack_backlog;
	kuid_t sk_uid;
	spinlock_t sk_peer_lock;
	struct pid *sk_peer_pid;
	const struct cred *sk_peer_cred;
	long sk_rcvtimeo;
	ktime_t sk_stamp;
	u16 sk_tsflags;
	u8 sk_shutdown;
	u32 sk_tskey;
	atomic_t sk_zckey;
	u8 sk_clockid;
	u8 sk_txtime_deadline_mode : 1, sk_txtime_report_errors : 1, sk_txtime_unused : 6;
	struct socket *sk_socket;
	void *sk_user_data;
	void *sk_security;
	struct sock_cgroup_data sk_cgrp_data;
	struct mem_cgroup *sk_memcg;
	void (*sk_state_change)(struct sock *sk);
	void (*sk_data_ready)(struct sock *sk);
	void (*sk_write_space)(struct sock *sk);
	void (*sk_error_report)(struct sock *sk);
	int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	struct sk_buff *(*sk_validate_xmit_skb)(struct sock *sk, struct net_device *dev, struct sk_buff *skb);
	void (*sk_destruct)(struct sock *sk);
	void *sk_reuseport_cb;
	void *sk_bpf_storage;
	struct rcu_head sk_rcu;
	u64 reserved[4];
};

/* sk_flags bits. */
enum sock_flags {
	// Bit numbers, not masks: the helpers shift by them or give them to set_bit, so new entries
	// belong at the end and must fit the bits of an unsigned long.
	SOCK_DEAD,
	SOCK_DONE,
	SOCK_URGINLINE,
	SOCK_KEEPOPEN,
	SOCK_LINGER,
	SOCK_DESTROY,
	SOCK_BROADCAST,
	SOCK_TIMESTAMP,
	SOCK_ZAPPED,
	SOCK_USE_WRITE_QUEUE,
	SOCK_DBG,
	SOCK_RCVTSTAMP,
	SOCK_RCVTSTAMPNS,
	SOCK_LOCALROUTE,
	SOCK_QUEUE_SHRUNK,
	SOCK_MEMALLOC,
	SOCK_TIMESTAMPING_RX_SOFTWARE,
	SOCK_FASYNC,
	SOCK_RXQ_OVFL,
	SOCK_ZEROCOPY,
	SOCK_WIFI_STATUS,
	SOCK_NOFCS,
	SOCK_FILTER_LOCKED,
	SOCK_SELECT_ERR_QUEUE,
	SOCK_RCU_FREE,
	SOCK_TXTIME,
	SOCK_XDP,
	SOCK_TSTAMP_NEW,
};
// Stops the build when an entry is added or removed ahead of the last one, which would renumber
// those after it. Two entries swapped would still get past it.
static_assert(SOCK_TSTAMP_NEW == 27, "flag numbers");

/* sk_userlocks */
#define SOCK_SNDBUF_LOCK 1
// The four lock values 1, 2, 4 and 8 use up the 4-bit sk_userlocks field; a fifth one, 16, would
// be cut off on assignment.
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

/* sk_shutdown */
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
// Both directions: RCV_SHUTDOWN | SEND_SHUTDOWN, 1 | 2 = 3.
#define SHUTDOWN_MASK 3

/* sk_pacing_status */
enum sk_pacing {
	SK_PACING_NONE = 0,
	SK_PACING_NEEDED = 1,
	SK_PACING_FQ = 2,
};

#define SK_MEM_QUANTUM 4096
// Must remain the base-2 logarithm of SK_MEM_QUANTUM (1 << 12 = 4096), since sk_mem_pages rounds
// up with the one and divides with the other.
#define SK_MEM_QUANTUM_SHIFT 12
// The direction a charge is for, passed as the kind argument of the __sk_mem_ functions.
enum {
	SK_MEM_SEND,
	SK_MEM_RECV,
};
/* Per-packet overhead of option memory: the packet record and its shared info. */
#define SOCK_OMEM_OVERHEAD 640

#define PROTO_INUSE_NR 64
// Minus one second in nanoseconds, so it cannot be confused with the zero that stands for a packet
// without a stamp.
#define SK_DEFAULT_STAMP (-1L * 1000000000L)

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

/* A transport protocol. */
struct proto {
	void (*close)(struct sock *sk, long timeout);
	int (*pre_connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*disconnect)(struct sock *sk, int flags);
	struct sock *(*accept)(struct sock *sk, int flags, int *err, bool kern);
	int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	void (*shutdown)(struct sock *sk, int how);
	int (*setsockopt)(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			  struct sockopt_buf option);
	void (*keepalive)(struct sock *sk, int valbool);
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, struct sockopt_buf optval,
				 unsigned int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, struct sockopt_buf optval,
				 struct sockopt_buf option);
	int (*compat_ioctl)(struct sock *sk, unsigned int cmd, unsigned long arg);
	int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
	int (*recvmsg)(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
	int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
	int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*release_cb)(struct sock *sk);
	int (*hash)(struct sock *sk);
	void (*unhash)(struct sock *sk);
	void (*rehash)(struct sock *sk);
	int (*get_port)(struct sock *sk, unsigned short snum);
	unsigned int inuse_idx;
	bool (*stream_memory_free)(const struct sock *sk, bool wake);
	bool (*stream_memory_read)(const struct sock *sk);
	void (*enter_memory_pressure)(struct sock *sk);
	void (*leave_memory_pressure)(struct sock *sk);
	// Null for a protocol without memory accounting. sk_has_account tests this pointer, and with
	// it null the schedule helpers grant every request while the charge and reclaim helpers do
	// nothing.
	atomic_long_t *memory_allocated;
	struct percpu_counter *sockets_allocated;
	// May be null, which sk_under_memory_pressure reads as no pressure.
	unsigned long *memory_pressure;
	long *sysctl_mem;
	// The protocol-wide limits, used when the matching offset below is zero. Both may be missing,
	// in which case sk_get_wmem0 and sk_get_rmem0 give 0.
	int *sysctl_wmem;
	int *sysctl_rmem;
	// Byte offset of a per-namespace limits array inside struct net, taking precedence over the
	// pointers above. Zero means there is none, so such an array cannot be the first member of
	// struct net.
	u32 sysctl_wmem_offset;
	u32 sysctl_rmem_offset;
	int max_header;
	bool no_autobind;
	struct kmem_cache *slab;
	unsigned int obj_size;
	slab_flags_t slab_flags;
	unsigned int useroffset;
	unsigned int usersize;
	struct percpu_counter *orphan_count;
	struct request_sock_ops *rsk_prot;
	struct timewait_sock_ops *twsk_prot;
	void *h;
	struct module *owner;
	char name[32];
	struct list_head node;
	int (*diag_destroy)(struct sock *sk, int err);
};

/* A family's operations on connection requests, with the cache registration gives them. */
struct request_sock;
struct request_sock_ops {
	int family;
	unsigned int obj_size;
	struct kmem_cache *slab;
	char *slab_name;
	int (*rtx_syn_ack)(const struct sock *sk, struct request_sock *req);
	void (*send_ack)(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
	void (*send_reset)(const struct sock *sk, struct sk_buff *skb);
	void (*destructor)(struct request_sock *req);
	void (*syn_ack_timeout)(const struct request_sock *req);
};
struct timewait_sock_ops {
	struct kmem_cache *twsk_slab;
	char *twsk_slab_name;
	unsigned int twsk_obj_size;
	int (*twsk_unique)(struct sock *sk, struct sock *sktw, void *twp);
	void (*twsk_destructor)(struct sock *sk);
};

/* Per-message transmit settings. */
struct sockcm_cookie {
	u64 transmit_time;
	u32 mark;
	u16 tsflags;
};

/* An error-queue report, in the packet's control block. */
struct sock_exterr_skb {
	// The address information takes 4 + 20 = 24 bytes and the extended error 16, which puts
	// addr_offset at 40, port at 42 and the flag byte at 44. With padding that makes 48 bytes.
	union {
		struct {
			int iif;
			u8 rest[20];
		} header;
	};
	struct sock_extended_err ee;
	u16 addr_offset;
	__be16 port;
	u8 opt_stats : 1, unused : 7;
};
// The report already takes all 48 bytes, so a further field needs room made elsewhere in the
// structure. The report's tail also shares its bytes with the drop count at offset 44, so a packet
// can carry one or the other.
static_assert(sizeof(struct sock_exterr_skb) <= 48, "fits the control block");
#define SKB_EXT_ERR(skb) ((struct sock_exterr_skb *)((skb)->cb))

__BEGIN_DECLS
extern struct list_head proto_list;

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern);
void sk_free(struct sock *sk);
void __sk_free(struct sock *sk);
void sk_destruct(struct sock *sk);
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority);
void sk_free_unlock_clone(struct sock *sk);
void sock_init_data(struct socket *sock, struct sock *sk);
void sk_common_release(struct sock *sk);

void lock_sock_nested(struct sock *sk, int subclass);
// The result must be handed to unlock_sock_fast. False means the spinlock is still held with
// bottom halves off, so the caller may not sleep; true means the sock is owned as after lock_sock.
bool lock_sock_fast(struct sock *sk);
void release_sock(struct sock *sk);
void __release_sock(struct sock *sk);
int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap, bool refcounted);
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
int sk_wait_data(struct sock *sk, long *timeo, const struct sk_buff *skb);
void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, struct timer_list *timer);
void sk_send_sigurg(struct sock *sk);
int sk_set_peek_off(struct sock *sk, int val);
// Has the shape of napi_busy_loop's end test, with the sock passed as the untyped argument.
bool sk_busy_loop_end(void *p, unsigned long start_time);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
bool sk_capable(const struct sock *sk, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
kuid_t sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);
void sk_dst_reset(struct sock *sk);
void __sk_dst_reset(struct sock *sk);
void __sk_dst_set(struct sock *sk, struct dst_entry *dst);
void sk_dst_set(struct sock *sk, struct dst_entry *dst);
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
u64 sock_gen_cookie(struct sock *sk);
/* The nine memory figures of SO_MEMINFO and the diagnostics' memory attribute, in order. */
void sk_get_meminfo(const struct sock *sk, u32 *mem);

/* Protocol registration and the in-use counters. */
int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
void sock_prot_inuse_add(struct net *net, struct proto *prot, int val);
int sock_prot_inuse_get(struct net *net, struct proto *prot);
int sock_inuse_get(struct net *net);
int sock_load_diag_module(int family, int protocol);


/* Memory accounting and ownership. */
int __sk_mem_schedule(struct sock *sk, int size, int kind);
int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind);
void __sk_mem_reduce_allocated(struct sock *sk, int amount);
void __sk_mem_reclaim(struct sock *sk, int amount);
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
void sock_wfree(struct sk_buff *skb);
void __sock_wfree(struct sk_buff *skb);
// The destructor that skb_set_owner_r installs, and so the place where its receive charge is
// undone.
void sock_rfree(struct sk_buff *skb);
void sock_efree(struct sk_buff *skb);
void skb_orphan_partial(struct sk_buff *skb);
int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
struct sk_buff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len,
				     int noblock, int *errcode, int max_page_order);
struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
void sock_kzfree_s(struct sock *sk, void *mem, int size);
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp);
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc);
int __sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct cmsghdr *cmsg, struct sockcm_cookie *sockc);
void sk_enter_memory_pressure(struct sock *sk);
void sk_leave_memory_pressure(struct sock *sk);

/* Socket-level options. */
int sock_setsockopt(struct socket *sock, int level, int op, struct sockopt_buf optval, unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int op, struct sockopt_buf optval, struct sockopt_buf optlen);
void sock_enable_timestamp(struct sock *sk, int flag);
void sock_disable_timestamp(struct sock *sk, unsigned long flags);

/* Stubs and forwards for proto_ops slots. */
int sock_no_bind(struct socket *, struct sockaddr *, int);
int sock_no_connect(struct socket *, struct sockaddr *, int, int);
int sock_no_socketpair(struct socket *, struct socket *);
int sock_no_accept(struct socket *, struct socket *, int, bool);
int sock_no_getname(struct socket *, struct sockaddr *, int);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
int sock_no_listen(struct socket *, int);
int sock_no_shutdown(struct socket *, int);
int sock_no_setsockopt(struct socket *, int, int, struct sockopt_buf, unsigned int);
int sock_no_getsockopt(struct socket *, int, int, struct sockopt_buf, struct sockopt_buf);
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t);
int sock_no_sendmsg_locked(struct sock *sk, struct msghdr *msg, size_t len);
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
ssize_t sock_no_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int sock_common_getsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
			   struct sockopt_buf optlen);
int sock_common_setsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
			   unsigned int optlen);
int compat_sock_common_getsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
				  struct sockopt_buf optlen);
int compat_sock_common_setsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
				  unsigned int optlen);
int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);

/* Receive timestamps and drop counts as control messages. */
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_tx_timestamp(__u16 tsflags, __u8 *tx_flags);

/* The error queue and transmit timestamps. */
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *sock_dequeue_err_skb(struct sock *sk);
struct sk_buff *skb_clone_sk(struct sk_buff *skb);
void skb_complete_tx_timestamp(struct sk_buff *skb, struct skb_shared_hwtstamps *hwtstamps);
void __skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps, struct sock *sk, int tstype);
void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps);
void skb_complete_wifi_ack(struct sk_buff *skb, bool acked);

/* Datagram receive. */
int __skb_wait_for_more_packets(struct sock *sk, int *err, long *timeo_p, const struct sk_buff *skb);
struct sk_buff *__skb_try_recv_from_queue(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
					  void (*destructor)(struct sock *sk, struct sk_buff *skb), int *off, int *err,
					  struct sk_buff **last);
struct sk_buff *__skb_try_recv_datagram(struct sock *sk, unsigned int flags,
					void (*destructor)(struct sock *sk, struct sk_buff *skb), int *off, int *err,
					struct sk_buff **last);
struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags,
				    void (*destructor)(struct sock *sk, struct sk_buff *skb), int *off, int *err);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
void __skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb, int len);
int __sk_queue_drop_skb(struct sock *sk, struct sk_buff_head *sk_queue, struct sk_buff *skb, unsigned int flags,
			void (*destructor)(struct sock *sk, struct sk_buff *skb));
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
int skb_copy_datagram_iter(const struct sk_buff *from, int offset, struct iov_iter *to, int size);
/* The same, every copied piece also fed to the hash request's update; a short copy fails. */
struct ahash_request;
int skb_copy_and_hash_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len,
				    struct ahash_request *hash);
int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg);
int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len);
__poll_t datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

/* Services of the packet-filter and device layers, served for now in their placeholder. */
int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap);
int sk_attach_filter(struct sockopt_buf fprog, struct sock *sk);
int sk_attach_bpf(u32 ufd, struct sock *sk);
int sk_reuseport_attach_filter(struct sockopt_buf fprog, struct sock *sk);
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk);
int reuseport_detach_prog(struct sock *sk);
int sk_detach_filter(struct sock *sk);
int sk_get_filter(struct sock *sk, struct sockopt_buf ubuf, unsigned int len);
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);
void sock_diag_broadcast_destroy(struct sock *sk);
bool sock_diag_has_destroy_listeners(const struct sock *sk);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
int net_timestamp_users(void);
int sock_dev_index_by_name(struct net *net, const char *name);
int netdev_get_name(struct net *net, char *name, int ifindex);
__END_DECLS

/* ---- inline helpers ---- */

static inline bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
	// Takes no lock: one load of the word, then the bit shifted down to 0 or 1. The answer can be
	// out of date by the time it is used unless the caller holds something that keeps the flag
	// from changing.
	return (READ_ONCE(sk->sk_flags) >> flag) & 1;
}
// set_bit and clear_bit are atomic, so changes to different flags from different contexts do not
// overwrite each other.
static inline void sock_set_flag(struct sock *sk, enum sock_flags flag) { set_bit(flag, &sk->sk_flags); }
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag) { clear_bit(flag, &sk->sk_flags); }
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}

static inline struct net *sock_net(const struct sock *sk) { return READ_ONCE(sk->sk_net); }
/* The cached route, under the socket lock or RCU. */
static inline struct dst_entry *__sk_dst_get(const struct sock *sk) { return rcu_dereference_raw(sk->sk_dst_cache); }
// For a caller that already has a reference or otherwise knows the count is above zero. A sock
// found by a lock-free lookup may have reached zero already and needs an increment that can fail.
static inline void sock_hold(struct sock *sk) { refcount_inc(&sk->sk_refcnt); }
// Drops a reference that is known not to be the last. It does not free the sock, so dropping the
// last one here would leak it; use sock_put when in doubt.
static inline void __sock_put(struct sock *sk) { refcount_dec(&sk->sk_refcnt); }
static inline void sock_put(struct sock *sk)
{
	// Exactly one caller sees the count reach zero, and that one frees the sock. After sock_put
	// the caller may not touch the sock any more.
	if (refcount_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}
static inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
static inline void unlock_sock_fast(struct sock *sk, bool slow)
{
	// slow is what lock_sock_fast returned. The slow way gives up ownership through release_sock;
	// the fast way just drops the spinlock that was held all along and turns bottom halves back
	// on.
	if (slow)
		release_sock(sk);
	else
		spin_unlock_bh(&sk->sk_lock.slock);
}
// The answer holds only as long as the spinlock does. Softirq code takes bh_lock_sock first, then
// asks, and queues to the backlog if the sock is owned, all before unlocking.
static inline bool sock_owned_by_user(const struct sock *sk) { return sk->sk_lock.owned; }
// A plain spin_lock that leaves bottom halves as they are, so it is meant for code that runs with
// them off. Taken with them on, a softirq on the same CPU could spin for a lock its own CPU holds.
#define bh_lock_sock(__sk) spin_lock(&((__sk)->sk_lock.slock))
#define bh_lock_sock_nested(__sk) spin_lock(&((__sk)->sk_lock.slock))
#define bh_unlock_sock(__sk) spin_unlock(&((__sk)->sk_lock.slock))

static inline int sk_wmem_alloc_get(const struct sock *sk) { return (int)refcount_read(&sk->sk_wmem_alloc) - 1; }
static inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_rmem_alloc); }
static inline bool sk_has_allocations(const struct sock *sk)
{
	return sk_wmem_alloc_get(sk) || sk_rmem_alloc_get(sk);
}
static inline bool sk_fullsock(const struct sock *sk)
{
	// The state is used as a bit number and tested against the two states whose records are not
	// full socks. For those, fields beyond the common head must not be read.
	return (1 << sk->sk_state) & ~((1 << TCP_TIME_WAIT) | (1 << TCP_NEW_SYN_RECV));
}
static inline bool sk_is_tcp_stream(const struct sock *sk)
{
	return sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP_SOCK &&
	       (sk->sk_family == AF_INET || sk->sk_family == AF_INET6);
}

/* A pending error, taken once. */
static inline int sock_error(struct sock *sk)
{
	// The plain read keeps the common no-error case free of an atomic write to a shared cache
	// line.
	if (likely(!READ_ONCE(sk->sk_err)))
		return 0;
	// The exchange fetches and clears in one step, so an error is reported once. If another caller
	// got there first, err is 0 here and the result is 0 as well.
	int err = xchg(&sk->sk_err, 0);
	return -err;
}

// A timeout of zero makes a wait return at once, which is how non-blocking calls share the code of
// blocking ones.
static inline long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
static inline long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
// A wait without a limit can be restarted after the signal handler. One with a limit cannot, since
// a restart would begin again with the full timeout, so it ends with -EINTR.
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

static inline wait_queue_head_t *sk_sleep(struct sock *sk) { return &rcu_dereference_raw(sk->sk_wq)->wait; }
static inline bool skwq_has_sleeper(struct socket_wq *wq) { return wq && wq_has_sleeper(&wq->wait); }
static inline void sk_wake_async(const struct sock *sk, int how, int band)
{
	// The flag is tested first so that socks without asynchronous notification skip the RCU
	// section.
	if (sock_flag(sk, SOCK_FASYNC)) {
		rcu_read_lock();
		// sock_orphan may clear sk_wq at any moment, so the pointer is fetched and used inside the
		// one read section.
		sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
		rcu_read_unlock();
	}
}
static inline bool sk_stream_is_writeable(const struct sock *sk)
{
	// True while the free space is at least half of what is queued, that is, up to two thirds
	// full. With sk_sndbuf 90000, 60000 queued leaves 30000 >= 30000 and passes; 60002 leaves
	// 29998 against 30001 and fails. The signed subtraction makes an overfull queue fail too.
	return sk->sk_sndbuf - sk->sk_wmem_queued >= (sk->sk_wmem_queued >> 1);
}
static inline bool sock_writeable(const struct sock *sk)
{
	// True below half the send buffer. The raw count with its extra unit is compared: with
	// sk_sndbuf 8192 the bound is 4096, which is already reached at 4095 bytes in flight.
	return refcount_read(&sk->sk_wmem_alloc) < (unsigned int)(READ_ONCE(sk->sk_sndbuf) >> 1);
}
static inline void sk_set_bit(int nr, struct sock *sk)
{
	// The two async bits matter just to socks with SOCK_FASYNC, so for others the atomic write to
	// the shared flags word is saved. sk_clear_bit makes the same test; keep the two alike.
	if ((nr == SOCKWQ_ASYNC_NOSPACE || nr == SOCKWQ_ASYNC_WAITDATA) && !sock_flag(sk, SOCK_FASYNC))
		return;
	set_bit(nr, &rcu_dereference_raw(sk->sk_wq)->flags);
}

/* Pool accounting. */
static inline bool sk_has_account(const struct sock *sk) { return !!sk->sk_prot->memory_allocated; }
// Rounds up to whole quanta: 0 gives 0, 1 and 4096 give 1, and 4097 gives (4097 + 4095) >> 12 = 2.
// amt must stay at least 4096 below INT_MAX or the sum overflows.
static inline int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT; }
static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return true;
	// Reserves but does not charge: the caller follows up with sk_mem_charge. When the bytes in
	// hand suffice, the shared pool is not touched.
	return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
static inline bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
	if (!sk_has_account(sk))
		return true;
	// A packet that came from the memory reserves is let in even if the pool refuses, because
	// dropping it could hold up the very traffic that frees memory. The pool is still asked first,
	// and after such a refusal the charge can take sk_forward_alloc below zero.
	return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) || skb->pfmemalloc;
}
static inline void sk_mem_charge(struct sock *sk, int size)
{
	// Guarded by the same test as sk_mem_uncharge, so a protocol without accounting keeps the
	// field unchanged on both sides.
	if (sk_has_account(sk))
		sk->sk_forward_alloc -= size;
}
static inline void sk_mem_uncharge(struct sock *sk, int size)
{
	if (sk_has_account(sk))
		sk->sk_forward_alloc += size;
}
static inline void sk_mem_reclaim(struct sock *sk)
{
	// Less than one quantum is kept, since the pool is counted in whole quanta and there would be
	// nothing to return.
	if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk, sk->sk_forward_alloc);
}
static inline void sk_mem_reclaim_partial(struct sock *sk)
{
	// Keeps some memory in hand for the next packet. With 8192 bytes free it passes 8191, which
	// contains one whole quantum, so 4096 bytes can stay behind; with exactly 4096 it does
	// nothing.
	if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk, sk->sk_forward_alloc - 1);
}
// Dereferences the pool pointer without a test, so ask sk_has_account first.
static inline long sk_memory_allocated(const struct sock *sk) { return atomic_long_read(sk->sk_prot->memory_allocated); }
static inline bool sk_under_memory_pressure(const struct sock *sk)
{
	return sk->sk_prot->memory_pressure && *sk->sk_prot->memory_pressure;
}
static inline long sk_prot_mem_limits(const struct sock *sk, int index) { return sk->sk_prot->sysctl_mem[index]; }
static inline int *sk_sysctl_rmem(const struct sock *sk)
{
	if (sk->sk_prot->sysctl_rmem_offset)
		return (int *)((char *)sock_net(sk) + sk->sk_prot->sysctl_rmem_offset);
	return sk->sk_prot->sysctl_rmem;
}
static inline int *sk_sysctl_wmem(const struct sock *sk)
{
	if (sk->sk_prot->sysctl_wmem_offset)
		return (int *)((char *)sock_net(sk) + sk->sk_prot->sysctl_wmem_offset);
	return sk->sk_prot->sysctl_wmem;
}
static inline int sk_get_rmem0(const struct sock *sk) { return sk_sysctl_rmem(sk) ? sk_sysctl_rmem(sk)[0] : 0; }
static inline int sk_get_wmem0(const struct sock *sk) { return sk_sysctl_wmem(sk) ? sk_sysctl_wmem(sk)[0] : 0; }

/* Runs the packet's destructor and unlinks it from its sock. */
static inline void skb_orphan(struct sk_buff *skb)
{
	// The destructor runs while skb->sk is still set because it needs the sock to return the
	// charge. Both fields are cleared afterwards so that it cannot run a second time.
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
	} else {
		// A sock pointer without a destructor has nobody to release it, so such a packet stops the
		// kernel here.
		BUG_ON(skb->sk);
	}
}

static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	// A previous owner must get its charge back before the fields are overwritten, or its counters
	// would stay too high for good.
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rfree;
	// Charged twice over: to the sock's own receive count and to its reservation from the pool.
	// The amount is not recorded anywhere, so truesize must not change while the packet is owned,
	// or the release will not balance. Room should have been obtained with sk_rmem_schedule
	// beforehand.
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
	sk_mem_charge(sk, (int)skb->truesize);
}

static inline void sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	__sock_recv_ts_and_drops(msg, sk, skb);
}

// 0xFFFF stands for no queue chosen, so it cannot be used as a queue number.
static inline void sk_tx_queue_clear(struct sock *sk) { sk->sk_tx_queue_mapping = 0xFFFF; }
static inline void sk_rx_queue_clear(struct sock *sk) { sk->sk_rx_queue_mapping = 0xFFFF; }
static inline void sock_orphan(struct sock *sk)
{
	// Bottom halves are off as well, since callbacks taking this lock may run in softirq context.
	// All three changes appear as one to anyone holding the read side.
	write_lock_bh(&sk->sk_callback_lock);
	sock_set_flag(sk, SOCK_DEAD);
	sk->sk_socket = nullptr;
	// Storing null publishes no new data, so no ordering is needed. RCU readers that fetched the
	// old pointer may go on using it until their read section ends.
	RCU_INIT_POINTER(sk->sk_wq, nullptr);
	write_unlock_bh(&sk->sk_callback_lock);
}

static inline struct skb_shared_hwtstamps *skb_hwtstamps(struct sk_buff *skb) { return &skb_shinfo(skb)->hwtstamps; }
static inline void __net_timestamp(struct sk_buff *skb) { skb->tstamp = ktime_get_real(); }

/* Busy polling needs a NAPI id above the sender-CPU range, which only the device core hands
 * out. */
#define MIN_NAPI_ID 33
static inline bool napi_id_valid(unsigned int napi_id) { return napi_id >= MIN_NAPI_ID; }
static inline bool sk_can_busy_loop(const struct sock *sk)
{
	// Accepts a null sock. A zero sk_ll_usec turns busy polling off, and a pending signal ends it
	// so the task can go and handle the signal.
	return sk && READ_ONCE(sk->sk_ll_usec) && !signal_pending(current);
}
__BEGIN_DECLS
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg);
__END_DECLS
static inline void sk_busy_loop(struct sock *sk, int nonblock)
{
	// Read once, so the id that was checked is the id that is polled even if a packet changes the
	// field in between.
	unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
	// A non-blocking caller passes no end test; a blocking one lets sk_busy_loop_end decide when
	// to stop.
	if (napi_id_valid(napi_id))
		napi_busy_loop(napi_id, nonblock ? nullptr : sk_busy_loop_end, sk);
}

static inline void sk_clear_bit(int nr, struct sock *sk)
{
	if ((nr == SOCKWQ_ASYNC_NOSPACE || nr == SOCKWQ_ASYNC_WAITDATA) && !sock_flag(sk, SOCK_FASYNC))
		return;
	clear_bit(nr, &rcu_dereference_raw(sk->sk_wq)->flags);
}

/* Backlog processing: socks that may use the memory reserves run with the task marked so. */
static inline int sk_backlog_rcv_call(struct sock *sk, struct sk_buff *skb)
{
	// Both conditions are needed: an ordinary packet on a SOCK_MEMALLOC sock takes the direct call
	// below and gets no access to the reserves.
	if (sock_flag(sk, SOCK_MEMALLOC) && skb->pfmemalloc)
		return __sk_backlog_rcv(sk, skb);
	return sk->sk_backlog_rcv(sk, skb);
}
/* The receive memory and the backlog together past the limit. */
static inline bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit)
{
	// The packet about to arrive is not counted, and the comparison is strict. With a limit of
	// 1000 a sum of 1000 still admits one more, so the total can pass the limit by one packet but
	// does not grow further.
	unsigned int qsize = (unsigned int)sk->sk_backlog.len + (unsigned int)atomic_read(&sk->sk_rmem_alloc);
	return qsize > limit;
}
static inline void __sk_add_backlog(struct sock *sk, struct sk_buff *skb)
{
	// A route the packet holds without a reference could go before the owner reads it.
	if (skb_dst(skb) && (skb->_skb_refdst & SKB_DST_NOREF))
		skb_dst_drop(skb);
	// The caller holds the spinlock. An empty backlog is recognized by its null tail, not by its
	// head, so code that takes the list away has to clear tail too, or the next packet would be
	// linked behind one already gone.
	if (!sk->sk_backlog.tail)
		WRITE_ONCE(sk->sk_backlog.head, skb);
	else
		sk->sk_backlog.tail->next = skb;
	// WRITE_ONCE here and on head serves readers that peek at the list without the lock.
	WRITE_ONCE(sk->sk_backlog.tail, skb);
	skb->next = nullptr;
}
static inline int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit)
{
	// On either error the packet has not been queued and still belongs to the caller, who must
	// free it.
	if (sk_rcvqueues_full(sk, limit))
		return -ENOBUFS;
	// Packets built from the memory reserves are kept for socks allowed to use them; holding them
	// for others would drain the reserves.
	if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
		return -ENOMEM;
	__sk_add_backlog(sk, skb);
	// Added after queueing, still under the spinlock, and in truesize, the same unit
	// sk_rcvqueues_full adds to the receive memory.
	sk->sk_backlog.len += (int)skb->truesize;
	return 0;
}

static inline int skb_copy_datagram_msg(const struct sk_buff *from, int offset, struct msghdr *msg, int size)
{
	return skb_copy_datagram_iter(from, offset, &msg->msg_iter, size);
}

/* Receive timestamps: the slow path only when the sock asked for more than its last stamp. */
static inline void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	ktime_t kt = skb->tstamp;
	struct skb_shared_hwtstamps *hwtstamps = skb_hwtstamps(skb);
	// A zero tstamp or hwtstamp means the packet has no such stamp, so the reporting options alone
	// do not bring on the slow path. SOCK_RCVTSTAMP and the software receive option do so even
	// without a stamp.
	if (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
	    (kt && (sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
	    (hwtstamps->hwtstamp && (sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = kt;
	// Independent of the timestamps: it needs both the sock's request and a packet that carries a
	// valid acknowledgment status.
	if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
		__sock_recv_wifi_status(msg, sk, skb);
}

/* A route the packet borrowed becomes a held one, or goes when it is already dying. */
static inline bool skb_dst_force(struct sk_buff *skb)
{
	// The flag lives in the low bits of the pointer word and marks a route used under RCU without
	// a reference. Call this before leaving the read section that protects it.
	if (skb->_skb_refdst & SKB_DST_NOREF) {
		struct dst_entry *dst = skb_dst(skb);
		// A count of zero means the route is already being torn down and must not be revived, so
		// the packet loses it instead.
		if (!atomic_inc_not_zero(&dst->__refcnt))
			dst = nullptr;
		// Written without the flag bit, which marks the route as held; the packet now owes a
		// release. The function returns false when the packet ends up with no route, or had none
		// to begin with.
		skb->_skb_refdst = (unsigned long)dst;
	}
	return skb->_skb_refdst != 0;
}

static inline void sock_poll_wait(struct file *filp, struct socket *sock, poll_table *p)
{
	// Skipped when the poll call will not sleep, which saves joining the wait queue.
	if (!poll_does_not_wait(p))
		poll_wait(filp, &sock->wq.wait, p);
}

/* The peek offset: where a peek starts, and its moves as bytes are peeked or read. */
static inline int sk_peek_offset(const struct sock *sk, int flags)
{
	// A peek gets the raw field, so callers must be ready for a negative value when peek offsets
	// are off. Ordinary reads start at 0.
	if (unlikely(flags & MSG_PEEK))
		return READ_ONCE(sk->sk_peek_off);
	return 0;
}
static inline void sk_peek_offset_bwd(struct sock *sk, int val)
{
	int off = READ_ONCE(sk->sk_peek_off);
	if (unlikely(off >= 0)) {
		// Stops at zero: from 100, consuming 30 gives 70 and consuming 150 gives 0.
		off = off - val > 0 ? off - val : 0;
		WRITE_ONCE(sk->sk_peek_off, off);
	}
}
// Moving forward is moving back by a negative amount: from 100, a val of 30 gives 100 - (-30) =
// 130. A disabled offset stays disabled here too.
static inline void sk_peek_offset_fwd(struct sock *sk, int val) { sk_peek_offset_bwd(sk, -val); }

/* A datagram's drop count, kept in the control block's last word by the queueing path. */
#define SOCK_SKB_CB_OFFSET 44
// 44 plus the counter's 4 bytes ends at 48, the end of the control block. A protocol that keeps
// its own data there while the count is in use has to stay within the first 44 bytes.
static inline u32 *sock_skb_dropcount(struct sk_buff *skb) { return (u32 *)(skb->cb + SOCK_SKB_CB_OFFSET); }

/* Stream protocols' waits and queue teardown. */
__BEGIN_DECLS
bool sk_stream_memory_free(const struct sock *sk, bool wake);
void sk_stream_write_space(struct sock *sk);
int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
void sk_stream_wait_close(struct sock *sk, long timeout);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
int sk_stream_error(struct sock *sk, int flags, int err);
void sk_stream_kill_queues(struct sock *sk);
__END_DECLS

#endif
