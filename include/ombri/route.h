/* IPv4 routes: the route record over a destination entry, the per-destination exceptions
 * a next hop learns (path MTUs and redirects), the input and output resolvers and the
 * route-cache counters. Routes for the common flows stay cached in the FIB next hops. */
#ifndef OMBRI_ROUTE_H
#define OMBRI_ROUTE_H

#include <ombri/dst.h>
#include <ombri/flow.h>
#include <ombri/ip.h>
#include <ombri/ip_fib.h>
#include <ombri/list.h>
#include <ombri/skbuff.h>
#include <ombri/spinlock.h>
#include <uapi/ombri/in6.h>

struct in_device;
struct netlink_ext_ack;
struct inet_peer;

#define RTCF_NOTIFY 0x00010000
#define RTCF_REDIRECTED 0x00040000
#define RTCF_DOREDIRECT 0x01000000
#define RTCF_BROADCAST 0x10000000
#define RTCF_MULTICAST 0x20000000
#define RTCF_LOCAL 0x80000000

#define IPTOS_RT_MASK 0x1c
#define RTO_ONLINK 0x01
#define LOOPBACK_IFINDEX 1

struct uncached_list {
	spinlock_t lock;
	struct list_head head;
};

struct rtable {
	struct dst_entry dst;
	int rt_genid;
	unsigned int rt_flags;
	__u16 rt_type;
	__u8 rt_is_input;
	__u8 rt_uses_gateway;
	int rt_iif;
	u8 rt_gw_family;
	union {
		__be32 rt_gw4;
		struct in6_addr rt_gw6;
	};
	u32 rt_mtu_locked : 1, rt_pmtu : 31;
	struct list_head rt_uncached;
	struct uncached_list *rt_uncached_list;
};

struct fib_nh_exception {
	struct fib_nh_exception *fnhe_next;
	int fnhe_genid;
	__be32 fnhe_daddr;
	u32 fnhe_pmtu;
	bool fnhe_mtu_locked;
	__be32 fnhe_gw;
	unsigned long fnhe_expires;
	struct rtable *fnhe_rth_input;
	struct rtable *fnhe_rth_output;
	unsigned long fnhe_stamp;
	struct rcu_head rcu;
};

#define FNHE_HASH_SHIFT 11
#define FNHE_HASH_SIZE (1 << FNHE_HASH_SHIFT)
#define FNHE_RECLAIM_DEPTH 5

struct fnhe_hash_bucket {
	struct fib_nh_exception *chain;
};

struct rt_cache_stat {
	unsigned int in_slow_tot;
	unsigned int in_slow_mc;
	unsigned int in_no_route;
	unsigned int in_brd;
	unsigned int in_martian_dst;
	unsigned int in_martian_src;
	unsigned int out_slow_tot;
	unsigned int out_slow_mc;
};


static inline struct rtable *skb_rtable(const struct sk_buff *skb) { return (struct rtable *)skb_dst(skb); }
static inline bool rt_is_input_route(const struct rtable *rt) { return rt->rt_is_input != 0; }
static inline bool rt_is_output_route(const struct rtable *rt) { return rt->rt_is_input == 0; }
static inline __be32 rt_nexthop(const struct rtable *rt, __be32 daddr)
{
	if (rt->rt_gw_family == AF_INET)
		return rt->rt_gw4;
	return daddr;
}

/* The route settings ("net/ipv4/route"), global. */
struct ip_rt_settings {
	int gc_thresh;
	int max_size;
	int gc_min_interval;
	int gc_timeout;
	int gc_interval;
	int redirect_load;
	int redirect_number;
	int redirect_silence;
	int error_cost;
	int error_burst;
	int gc_elasticity;
	int mtu_expires;
	int min_pmtu;
	int min_adv_mss;
};

__BEGIN_DECLS
extern struct ip_rt_settings ip_rt_settings;
extern struct dst_ops ipv4_dst_ops;
extern const __u8 ip_tos2prio[16];

struct rtable *rt_dst_alloc(struct net_device *dev, unsigned int flags, u16 type, bool nopolicy, bool noxfrm,
			    bool will_cache);
struct rtable *rt_dst_clone(struct net_device *dev, struct rtable *rt);
struct rtable *ip_route_output_key_hash(struct net *net, struct flowi4 *fl4, const struct sk_buff *skb);
struct rtable *ip_route_output_key_hash_rcu(struct net *net, struct flowi4 *fl4, struct fib_result *res,
					    const struct sk_buff *skb);
struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp, const struct sock *sk);
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev);
int ip_route_input_rcu(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
		       struct fib_result *res);
int ip_mc_validate_source(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			  struct in_device *in_dev, u32 *itag);
void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u8 protocol);
void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u8 protocol);
struct sock;
/* The flow of a connected socket's packets to daddr (its peer, or its source route's first
 * hop): its device, mark, addresses, ports and owner, with the TOS and protocol given. */
void ip_sk_peer_flow(struct flowi4 *fl4, const struct sock *sk, __be32 daddr, u8 tos, u8 proto);
/* The same for a socket's own packet: its flow, and its cached route when still valid. */
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
void ip_rt_send_redirect(struct sk_buff *skb);
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt);
u32 ip_mtu_from_fib_result(struct fib_result *res, __be32 daddr);
void ip_rt_multicast_event(struct in_device *in_dev);
void rt_add_uncached_list(struct rtable *rt);
void rt_del_uncached_list(struct rtable *rt);
struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig);
struct fib_nh_exception *ip_route_exception_find(struct fib_nh_common *nhc, __be32 daddr);
void fnhe_flush_routes(struct fib_nh_exception *fnhe);
/* Frees a next hop's cached routes and exceptions (the FIB's release of a next hop). */
void fib_nh_common_release_routes(struct fib_nh_common *nhc);
int fib_nh_common_alloc_routes(struct fib_nh_common *nhc);
/* Lowers the learned MTUs of the next hops over dev from orig_mtu to its new MTU. */
void fib_nhc_update_mtu(struct fib_nh_common *nhc, u32 new_mtu, u32 orig_mtu);
void ip_rt_stat_read(int cpu, struct rt_cache_stat *out);
int ip_route_fill_message(struct net *net, __be32 dst, __be32 src, struct rtable *rt, u32 table_id,
			  struct flowi4 *fl4, struct sk_buff *skb, u32 portid, u32 seq, unsigned int flags);
int fib_dump_info_fnhe(struct sk_buff *skb, struct netlink_callback *cb, u32 table_id, struct fib_info *fi,
		       int *fa_index, int fa_start, unsigned int flags);
int rtm_getroute_parse_ip_proto(struct nlattr *attr, u8 *ip_proto, u8 family, struct netlink_ext_ack *extack);
/* Start-up steps: the settings table (inet_init step 3), the route steps around the FIB's. */
int ip_static_sysctl_init(void);
int ip_rt_init_early(void);
int ip_rt_init_late(void);
__END_DECLS

static inline struct rtable *ip_route_output_key(struct net *net, struct flowi4 *flp)
{
	return ip_route_output_flow(net, flp, nullptr);
}

static inline bool ip_mtu_locked(const struct dst_entry *dst)
{
	const struct rtable *rt = (const struct rtable *)dst;
	return rt->rt_mtu_locked || dst_metric_locked(dst, RTAX_MTU);
}

static inline void ip_rt_put(struct rtable *rt) { dst_release(&rt->dst); }

static inline char rt_tos2priority(u8 tos) { return (char)ip_tos2prio[(tos >> 1) & 15]; }

#endif
