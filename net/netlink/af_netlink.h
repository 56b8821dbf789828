/* The netlink family's own records: the socket, the table of the 32 protocols, and the
 * table lock shared by the socket, delivery and kernel-socket halves. */
#ifndef OMBRI_NET_NETLINK_AF_NETLINK_H
#define OMBRI_NET_NETLINK_AF_NETLINK_H

#include <ombri/netlink_sock.h>
#include <ombri/rhashtable.h>
#include <ombri/sock.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

/* netlink_sock.flags */
#define NETLINK_F_KERNEL_SOCKET 0x1
#define NETLINK_F_RECV_PKTINFO 0x2
#define NETLINK_F_BROADCAST_SEND_ERROR 0x4
#define NETLINK_F_RECV_NO_ENOBUFS 0x8
#define NETLINK_F_LISTEN_ALL_NSID 0x10
#define NETLINK_F_CAP_ACK 0x20
#define NETLINK_F_EXT_ACK 0x40
#define NETLINK_F_STRICT_CHK 0x80

/* sk_state of a netlink socket */
#define NETLINK_UNCONNECTED 0
#define NETLINK_CONNECTED 1

/* netlink_sock.state */
#define NETLINK_S_CONGESTED 0x0

#define NLGRPSZ(x) (ALIGN((x), sizeof(unsigned long) * 8) / 8)
#define NLGRPLONGS(x) (NLGRPSZ(x) / sizeof(unsigned long))

/* The hash key: namespace and port id, 12 bytes. */
struct netlink_hash_key {
	struct net *net;
	u32 portid;
};
#define NETLINK_HASH_KEY_LEN 12

struct netlink_sock {
	struct sock sk; /* first: the socket layer allocates the whole record */
	u32 portid;
	u32 dst_portid;
	u32 dst_group;
	u32 flags;
	u32 subscriptions;
	u32 ngroups;
	unsigned long *groups;
	unsigned long state;
	size_t max_recv_len;
	wait_queue_head_t wait;
	bool bound;
	bool cb_running;
	int dump_done_errno;
	struct netlink_callback cb;
	struct mutex *cb_mutex;
	struct mutex cb_def_mutex;
	void (*netlink_rcv)(struct sk_buff *skb);
	int (*netlink_bind)(struct net *net, int group);
	void (*netlink_unbind)(struct net *net, int group);
	struct module *module;
	struct netlink_hash_key key;
	struct rhash_head node;
	struct hlist_node mc_node; /* on the protocol's mc_list while subscribed */
	struct rcu_head rcu;
	struct work_struct work;
};

static inline struct netlink_sock *nlk_sk(struct sock *sk) { return container_of(sk, struct netlink_sock, sk); }

struct listeners {
	struct rcu_head rcu;
	unsigned long masks[];
};

struct netlink_table {
	struct rhashtable hash;
	struct hlist_head mc_list;
	struct listeners *listeners;
	unsigned int flags;
	unsigned int groups;
	struct mutex *cb_mutex;
	struct module *module;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	bool (*compare)(struct net *net, struct sock *sock);
	int registered;
};

__BEGIN_DECLS
extern struct netlink_table *nl_table;
extern rwlock_t nl_table_lock;
extern struct proto netlink_proto;
extern const struct proto_ops netlink_ops;
/* Generic-netlink sockets being released; unregistration waits for 0. */
extern atomic_t genl_sk_destructing_cnt;
extern wait_queue_head_t genl_sk_destructing_waitq;

void netlink_table_grab(void);
void netlink_table_ungrab(void);
void netlink_lock_table(void);
void netlink_unlock_table(void);

struct sock *netlink_lookup(struct net *net, int protocol, u32 portid);
int netlink_insert(struct sock *sk, u32 portid);
int netlink_autobind(struct socket *sock);
void netlink_update_listeners(struct sock *sk);
void netlink_update_socket_mc(struct netlink_sock *nlk, int group, int new_);
int netlink_realloc_groups(struct sock *sk);
bool netlink_allowed(const struct socket *sock, unsigned int flag);
void netlink_sock_destruct(struct sock *sk);
int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol, int kern);

/* Delivery. */
int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags);
void netlink_skb_destructor(struct sk_buff *skb);
void netlink_overrun(struct sock *sk);
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk);
/* Queues on a user socket and wakes its reader; the message's length. */
int __netlink_sendskb(struct sock *sk, struct sk_buff *skb);
/* The dump half: the next buffer of a running dump. */
int netlink_dump(struct sock *sk);
/* The group count change with the table already grabbed. */
int __netlink_change_ngroups(struct sock *sk, unsigned int groups);
__END_DECLS

static inline bool netlink_is_kernel(struct sock *sk) { return nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET; }

#endif
