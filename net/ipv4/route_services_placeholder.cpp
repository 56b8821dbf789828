// PLACEHOLDER for the services IPv4 routes call whose own layers have not landed: the peer
// store of the packet layer (a plain per-namespace list, each peer made as the store makes
// one); the group membership of "IPv4 control protocols" (none exists); the
// congestion-control names of TCP (none known); IPsec's route lookup, which hands the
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

u32 tcp_ca_get_key_by_name(struct net *, const char *, bool *) { return 0; }

struct dst_entry *xfrm_lookup_route(struct net *, struct dst_entry *dst_orig, const struct flowi *,
				    const struct sock *, int)
{
	return dst_orig;
}

void inet_peer_base_init(struct inet_peer_base *bp)
{
	spin_lock_init(&bp->lock);
	INIT_LIST_HEAD(&bp->peers);
	bp->total = 0;
}

struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr, int vif, int create)
{
	struct inet_peer *p;
	spin_lock_bh(&base->lock);
	list_for_each_entry(p, &base->peers, link) {
		if (p->daddr == v4daddr && p->vif == vif) {
			refcount_inc(&p->refcnt);
			goto out;
		}
	}
	p = nullptr;
	if (create) {
		p = (struct inet_peer *)kzalloc(sizeof(*p), GFP_ATOMIC);
		if (p) {
			p->daddr = v4daddr;
			p->vif = vif;
			p->dtime = jiffies;
			refcount_set(&p->refcnt, 2);
			// A minute in the past: the first rate check starts with a full bucket.
			p->rate_last = jiffies - 60 * HZ;
			list_add(&p->link, &base->peers);
			base->total++;
		}
	}
out:
	spin_unlock_bh(&base->lock);
	return p;
}

void inet_putpeer(struct inet_peer *p)
{
	WRITE_ONCE(p->dtime, jiffies);
	if (refcount_dec_and_test(&p->refcnt))
		kfree(p);
}

void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
	struct inet_peer *p, *n;
	spin_lock_bh(&base->lock);
	list_for_each_entry_safe(p, n, &base->peers, link) {
		list_del(&p->link);
		inet_putpeer(p);
	}
	base->total = 0;
	spin_unlock_bh(&base->lock);
}

// Next hops over IPv6 gateways: IPv6's to build.
int fib6_nh_init_stub(struct netlink_ext_ack *extack)
{
	NL_SET_ERR_MSG(extack, "IPv6 support not enabled in kernel");
	return -EAFNOSUPPORT;
}
