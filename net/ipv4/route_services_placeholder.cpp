// PLACEHOLDER for the services IPv4 routes call whose own layers have not landed: the group
// membership of "IPv4 control protocols" (none exists); IPsec's route lookup, which hands the
// route back; and IPv6's next-hop set-up. The layers that build these delete their parts
// of this file.
#include "fib_internal.h"
#include "route_internal.h"

#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink.h>
#include <ombri/slab.h>


int ip_check_mc_rcu(struct in_device *, __be32, __be32, u8) { return 0; }

struct dst_entry *xfrm_lookup_route(struct net *, struct dst_entry *dst_orig, const struct flowi *,
				    const struct sock *, int)
{
	return dst_orig;
}

// Next hops over IPv6 gateways: IPv6's to build.
int fib6_nh_init_stub(struct netlink_ext_ack *extack)
{
	NL_SET_ERR_MSG(extack, "IPv6 support not enabled in kernel");
	return -EAFNOSUPPORT;
}
