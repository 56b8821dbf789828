/* What the route files share among themselves and with their tests: the services of the
 * IPv4 layers not built yet (route_services_placeholder.cpp), the per-CPU counters and the
 * exception and cache steps the netlink and proc faces read. */
#ifndef NET_IPV4_ROUTE_INTERNAL_H
#define NET_IPV4_ROUTE_INTERNAL_H

#include <ombri/list.h>
#include <ombri/refcount.h>
#include <ombri/icmp.h>
#include <ombri/route.h>
#include <ombri/spinlock.h>

struct ip_options;

/* A remote host's long-lived state: the ICMP and redirect rate limits towards it. */
struct inet_peer {
	struct list_head link;
	__be32 daddr;
	int vif;
	unsigned long rate_last;
	u32 rate_tokens;
	u32 n_redirects;
	atomic_t rid; /* counts the fragments from this host, for reassembly's distance check */
	unsigned long dtime;
	refcount_t refcnt;
};

struct inet_peer_base {
	spinlock_t lock;
	struct list_head peers;
	int total;
};


__BEGIN_DECLS
void inet_peer_base_init(struct inet_peer_base *bp);
struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr, int vif, int create);
void inet_putpeer(struct inet_peer *p);
void inetpeer_invalidate_tree(struct inet_peer_base *base);
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);

int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);
u32 tcp_ca_get_key_by_name(struct net *net, const char *name, bool *ecn_ca);

struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
				    const struct sock *sk, int flags);

/* Between the route files. */
extern struct rt_cache_stat __percpu *rt_cache_stat_pcpu;
bool ip_route_cache_in_nexthop(struct fib_nh_common *nhc, struct rtable *rt);
bool ip_route_cache_valid(const struct rtable *rt);
void ip_route_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res,
			  struct fib_nh_exception *fnhe, struct fib_info *fi, u16 type, u32 itag, bool do_cache);
struct rtable *ip_route_exception_rth(struct fib_nh_exception *fnhe, bool input);
int ip_route_proc_init(struct net *net);
void ip_route_proc_exit(struct net *net);
int ip_route_get_request(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int ip_rt_sysctl_net_init(struct net *net);
void ip_rt_sysctl_net_exit(struct net *net);
__END_DECLS

#define RT_CACHE_STAT_INC(field) (this_cpu_ptr(rt_cache_stat_pcpu)->field++)

#endif
