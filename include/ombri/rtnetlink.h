/* Routing netlink services other subsystems use: the table of message handlers per family
 * and type, and the sends through a namespace's NETLINK_ROUTE kernel socket. */
#ifndef OMBRI_RTNETLINK_H
#define OMBRI_RTNETLINK_H

#include <ombri/bug.h>
#include <ombri/netlink_sock.h>
#include <ombri/list.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <uapi/ombri/rtnetlink.h>

typedef int (*rtnl_doit_func)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *);
typedef int (*rtnl_dumpit_func)(struct sk_buff *, struct netlink_callback *);

#define RTNL_FLAG_DOIT_UNLOCKED 1

/* The highest protocol family with a table of its own; higher ones use family 0's. */
#define RTNL_FAMILY_MAX 129

/* One registered handler. Published handlers are never changed in place: a change copies,
 * publishes the copy and frees the old one after a grace period. */
struct rtnl_handler {
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	struct module *owner;
	unsigned int flags;
	struct rcu_head rcu;
};

struct net_device;
struct nlattr;
struct netlink_ext_ack;
struct net;
struct list_head;

/* A kind of link user space may create (IFLA_INFO_KIND). Drivers outside the tree are
 * built against this layout. */
struct rtnl_link_ops {
	struct list_head list;
	const char *kind;
	size_t priv_size;
	void (*setup)(struct net_device *dev);
	unsigned int maxtype;
	const struct nla_policy *policy;
	int (*validate)(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);
	int (*newlink)(struct net *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
		       struct netlink_ext_ack *extack);
	int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
			  struct netlink_ext_ack *extack);
	void (*dellink)(struct net_device *dev, struct list_head *head);
	size_t (*get_size)(const struct net_device *dev);
	int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_xstats_size)(const struct net_device *dev);
	int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
	unsigned int (*get_num_tx_queues)(void);
	unsigned int (*get_num_rx_queues)(void);
	unsigned int slave_maxtype;
	const struct nla_policy *slave_policy;
	int (*slave_changelink)(struct net_device *dev, struct net_device *slave_dev, struct nlattr *tb[],
				struct nlattr *data[], struct netlink_ext_ack *extack);
	size_t (*get_slave_size)(const struct net_device *dev, const struct net_device *slave_dev);
	int (*fill_slave_info)(struct sk_buff *skb, const struct net_device *dev, const struct net_device *slave_dev);
	struct net *(*get_link_net)(const struct net_device *dev);
	size_t (*get_linkxstats_size)(const struct net_device *dev, int attr);
	int (*fill_linkxstats)(struct sk_buff *skb, const struct net_device *dev, int *prividx, int attr);
};

static_assert(__builtin_offsetof(struct rtnl_link_ops, slave_maxtype) == 16 + 15 * sizeof(void *), "slot order");
static_assert(__builtin_offsetof(struct rtnl_link_ops, fill_linkxstats) == 16 + 22 * sizeof(void *), "slot order");

/* A protocol family's share of link messages (nested in IFLA_AF_SPEC by family). */
struct rtnl_af_ops {
	struct list_head list;
	int family;
	int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev, u32 ext_filter_mask);
	size_t (*get_link_af_size)(const struct net_device *dev, u32 ext_filter_mask);
	int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr);
	int (*set_link_af)(struct net_device *dev, const struct nlattr *attr);
	int (*fill_stats_af)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_stats_af_size)(const struct net_device *dev);
};

/* What a driver reports of one virtual function. */
struct ifla_vf_stats {
	__u64 rx_packets;
	__u64 tx_packets;
	__u64 rx_bytes;
	__u64 tx_bytes;
	__u64 broadcast;
	__u64 multicast;
	__u64 rx_dropped;
	__u64 tx_dropped;
};

struct ifla_vf_info {
	__u32 vf;
	__u8 mac[32];
	__u32 vlan;
	__u32 qos;
	__u32 spoofchk;
	__u32 linkstate;
	__u32 min_tx_rate;
	__u32 max_tx_rate;
	__u32 rss_query_en;
	__u32 trust;
	__be16 vlan_proto;
};

#define RTNL_MAX_TYPE 50
#define RTNL_SLAVE_MAX_TYPE 36

__BEGIN_DECLS
/* The RTNL: every change to the configuration of network devices is made under it.
 * rtnl_unlock also ends the unregistrations pending on it (netdev_run_todo) and frees the
 * packets rtnl_kfree_skbs deferred, once the mutex is released; __rtnl_unlock only
 * releases it and frees those packets. */
void rtnl_lock(void);
int rtnl_lock_killable(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
void rtnl_unlock(void);
void __rtnl_unlock(void);
/* Decrements r; true with the RTNL held when it reached zero. */
bool refcount_dec_and_rtnl_lock(refcount_t *r);
/* Frees the chain head..tail (linked through next) after the holder releases the RTNL. */
void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail);
/* Ends the pending unregistrations, releasing the RTNL on the way. */
void netdev_run_todo(void);

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

int __rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
int rtnl_link_register(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
const struct rtnl_link_ops *rtnl_link_ops_find(const char *kind);
void rtnl_af_register(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);
const struct rtnl_af_ops *rtnl_af_ops_find(int family);
/* The list of af operations, read under RCU by the message builders. */
extern struct list_head rtnl_af_ops_list;

/* Made inside netlink's start-up: the per-namespace socket, the device notifier and the
 * handlers of the link, neighbour-table and statistics messages. */
void rtnetlink_init(void);
/* The RTNL itself, for those that must name it (the routing socket's dump mutex). */
extern struct mutex rtnl_mutex;

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo);
int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics);

/* Link messages. */
size_t rtnl_link_msg_size(const struct net_device *dev, u32 ext_filter_mask);
int rtnl_link_fill_msg(struct sk_buff *skb, struct net_device *dev, struct net *src_net, int type, u32 pid,
		       u32 seq, u32 change, unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid,
		       int new_ifindex, int tgt_netnsid, gfp_t gfp);
int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len, struct netlink_ext_ack *extack);
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[]);
struct net_device *rtnl_create_link(struct net *net, const char *ifname, unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[],
				    struct netlink_ext_ack *extack);
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm);
int rtnl_delete_link(struct net_device *dev);
/* Forwarding-database entries and bridge-port messages: what drivers without their own
 * database use (the device's unicast and multicast lists). */
struct ndmsg;
int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid, u16 flags);
int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid);
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
		      struct net_device *filter_dev, int *idx);
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode, u32 flags,
			    u32 mask, int nlflags, u32 filter_mask,
			    int (*vlan_fill)(struct sk_buff *skb, struct net_device *dev, u32 filter_mask));
int rtnl_fdb_fill_entry(struct sk_buff *skb, struct net_device *dev, const u8 *addr, u16 vid, u32 portid,
			u32 seq, int type, unsigned int flags, int nlflags, u16 ndm_state);
void rtnl_fdb_notify(struct net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state);
/* The link message's policy (IFLA_MAX + 1 rows). */
extern const struct nla_policy ifla_policy[IFLA_MAX + 1];

/* Announces a change of dev to the link listeners. */
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags);
/* Its two halves, and the form that tells the old namespace where a device went. */
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event,
				       gfp_t flags, int *new_nsid, int new_ifindex);
void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags);
void rtmsg_ifinfo_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
			 int new_ifindex);
void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh, gfp_t flags);
int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
struct net *rtnl_get_net_ns_capable(struct sock *sk, int netnsid);
__END_DECLS

/* Code that must run under the RTNL says so; without it each call site warns once and goes on. */
/* A pointer written under the RTNL, read by a holder of it. */
#define rtnl_dereference(p) rcu_dereference_protected(p, rtnl_is_locked())
#define ASSERT_RTNL()                                                                                   \
	do {                                                                                            \
		(void)WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__); \
	} while (0)

#endif
