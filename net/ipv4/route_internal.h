/* What the route files share among themselves and with their tests: the services of the
 * IPv4 layers not built yet (route_services_placeholder.cpp), the peer store, the per-CPU
 * counters and the exception and cache steps the netlink and proc faces read. */
#ifndef NET_IPV4_ROUTE_INTERNAL_H
#define NET_IPV4_ROUTE_INTERNAL_H

#include <ombri/list.h>
#include <ombri/refcount.h>
#include <ombri/icmp.h>
#include <ombri/inetpeer.h>
#include <ombri/route.h>
#include <ombri/spinlock.h>

struct ip_options;


__BEGIN_DECLS

int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);
u32 tcp_ca_get_key_by_name(struct net *net, const char *name, bool *ecn_ca); /* TCP's registry */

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

/* A statistic: counted on whichever CPU the caller is on, also from a connecting task that
 * may move between CPUs (a rare lost increment is allowed). */
#define RT_CACHE_STAT_INC(field) (raw_cpu_ptr(rt_cache_stat_pcpu)->field++)

#endif
