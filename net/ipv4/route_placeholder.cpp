// PLACEHOLDER for the IPv4 route objects and route metrics, until their issue lands (it
// deletes this file). No route is cached yet, so a cache flush only moves the namespace's
// route generation and a device has no cached routes to drop; routes keep no metrics of
// their own: a request without metrics gets the shared default block, one with any is
// refused. Next hops over IPv6 gateways wait for IPv6.
#include "fib_internal.h"

#include <ombri/errno.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink.h>

void rt_cache_flush(struct net *net) { __atomic_fetch_add(&net->ipv4.rt_genid, 1, __ATOMIC_RELAXED); }

void rt_flush_dev(struct net_device *) {}

int ip_fib_metrics_init(struct net *, struct nlattr *fc_mx, int, struct netlink_ext_ack *, struct dst_metrics **out)
{
	if (fc_mx)
		return -EOPNOTSUPP;
	*out = (struct dst_metrics *)&dst_default_metrics;
	return 0;
}

void ip_fib_metrics_put(struct dst_metrics *) {}

int fib6_nh_init_stub(struct netlink_ext_ack *extack)
{
	NL_SET_ERR_MSG(extack, "IPv6 support not enabled in kernel");
	return -EAFNOSUPPORT;
}
