// IPv4 route objects: the destination operations of a route, allocation and the routes
// kept in FIB next hops (one input slot, one output slot per CPU), the per-destination
// exceptions that hold learned path MTUs and redirects, the output resolver, and the
// per-CPU lists of routes no next hop keeps.
#include "fib_internal.h"
#include "route_internal.h"

#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/hash.h>
#include <ombri/inet_sock.h>
#include <ombri/inetdevice.h>
#include <ombri/neighbour.h>
#include <ombri/net_namespace.h>
#include <ombri/netdev_datapath.h>
#include <ombri/netevent.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/prandom.h>
#include <ombri/random.h>
#include <ombri/siphash.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/icmp.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/ip.h>

// The IPv4 total length field has 16 bits, so no packet can be longer than 65535 bytes.
// ipv4_route_mtu and ip_mtu_from_fib_result cut larger device MTUs to this.
#define IP_MAX_MTU 0xFFFFU

// Times are in jiffies. The redirect fields work together in ip_rt_send_redirect: with HZ at 1000,
// redirect_load is 20 ticks and redirect_silence is 20 << 10 = 20480 ticks, longer than the
// longest back-off step, 20 << 8 = 5120. min_pmtu comes to 552.
constinit struct ip_rt_settings ip_rt_settings = {
	.gc_thresh = -1,
	.max_size = 2147483647,
	.gc_min_interval = HZ / 2,
	.gc_timeout = 300 * HZ,
	.gc_interval = 60 * HZ,
	.redirect_load = HZ / 50,
	.redirect_number = 9,
	.redirect_silence = (HZ / 50) << 10,
	.error_cost = HZ,
	.error_burst = 5 * HZ,
	.gc_elasticity = 8,
	.mtu_expires = 600 * HZ,
	.min_pmtu = 512 + 20 + 20,
	.min_adv_mss = 256,
};

struct rt_cache_stat __percpu *rt_cache_stat_pcpu;

namespace {

// Each list has its own lock. A route remembers the list it was put on, because it may be
// destroyed on a different CPU.
struct uncached_list __percpu *rt_uncached_lists;

// One lock for every change of every exception; readers walk the chains under RCU.
DEFINE_SPINLOCK(fnhe_lock);
// Filled with random bytes in ip_rt_init_early. It must not change afterwards: exceptions already
// chained would no longer be found under their bucket.
hsiphash_key_t fnhe_hash_key;

inline int rt_genid_ipv4(const struct net *net) { return __atomic_load_n(&net->ipv4.rt_genid, __ATOMIC_RELAXED); }
inline int fnhe_genid(const struct net *net) { return __atomic_load_n(&net->ipv4.fnhe_genid, __ATOMIC_RELAXED); }
// A route carries the generation it was made in. Raising the namespace counter makes older routes
// stale at once, without finding or touching them.
inline bool rt_is_expired(const struct rtable *rth) { return rth->rt_genid != rt_genid_ipv4(dev_net(rth->dst.dev)); }


// A reference unless the count already reached 0 (the route is on its way out).
inline bool dst_hold_safe(struct dst_entry *dst)
{
	int c = __atomic_load_n(&dst->__refcnt.counter, __ATOMIC_RELAXED);
	// A failed exchange reloads c with the current count, so the loop either retries with a fresh
	// value or stops at 0. Raising a count from 0 would revive a route that is already being
	// destroyed.
	while (c) {
		if (__atomic_compare_exchange_n(&dst->__refcnt.counter, &c, c + 1, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

// Brings the expiry forward and does not push it back. With jiffies at 5000 and timeout 0, an
// expiry of 9000 becomes 5000, while one of 4000 stays.
inline void dst_set_expires(struct dst_entry *dst, int timeout)
{
	unsigned long expires = jiffies + (unsigned long)timeout;
	// An expires of 0 means that no expiry is set, so a sum that wraps to exactly 0 is moved to 1.
	if (expires == 0)
		expires = 1;
	if (dst->expires == 0 || time_before(expires, dst->expires))
		dst->expires = expires;
}

// Tells whether a route found in a cache slot may be reused. An empty slot, a route marked
// DST_OBSOLETE_KILL and a route of an older generation all fail, and the caller then builds a new
// route.
inline bool rt_cache_valid(const struct rtable *rt)
{
	return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

inline const struct iphdr *route_iph(const struct sk_buff *skb)
{
	return (const struct iphdr *)skb_network_header(skb);
}

// Routes are created with DST_OBSOLETE_FORCE_CHK, so holders of a cached route come through here
// before using it again. Null tells them to look the route up afresh; the reference is left to the
// caller.
struct dst_entry *ipv4_route_check(struct dst_entry *dst, u32)
{
	struct rtable *rt = (struct rtable *)dst;
	if (dst->obsolete != DST_OBSOLETE_FORCE_CHK || rt_is_expired(rt))
		return nullptr;
	return dst;
}

// Takes the first value available: the learned path MTU until it expires, the route's MTU metric,
// then the device MTU. With 1400 learned on a 1500 device and no metric, the result is 1400 until
// dst.expires and 1500 from then on.
unsigned int ipv4_route_mtu(const struct dst_entry *dst)
{
	const struct rtable *rt = (const struct rtable *)dst;
	unsigned int mtu = rt->rt_pmtu;
	if (!mtu || time_after_eq(jiffies, rt->dst.expires))
		mtu = dst_metric_raw(dst, RTAX_MTU);
	if (!mtu) {
		mtu = READ_ONCE(dst->dev->mtu);
		// Reached only when neither a live learned value nor a metric exists. With the MTU locked,
		// packets through a gateway are held to 576, since a smaller limit further on would not be
		// learned.
		if (ip_mtu_locked(dst) && rt->rt_uses_gateway && mtu > 576)
			mtu = 576;
	}
	return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

unsigned int ipv4_route_default_advmss(const struct dst_entry *dst)
{
	unsigned int mtu = dst->ops->mtu(dst);
	// The 40 bytes are the IPv4 and TCP headers without options: an MTU of 1500 gives 1460. The
	// test keeps an MTU below 40 from wrapping round to a huge value; the floor of min_adv_mss
	// then applies.
	unsigned int advmss = mtu > 40 ? mtu - 40 : 0;
	if (advmss < (unsigned int)ip_rt_settings.min_adv_mss)
		advmss = (unsigned int)ip_rt_settings.min_adv_mss;
	return advmss < 65535 - 40 ? advmss : 65535 - 40;
}

u32 *ipv4_route_cow_metrics(struct dst_entry *, unsigned long)
{
	// Routes share their FIB entry's metrics read-only; nothing writes them per route.
	WARN_ON(1);
	return nullptr;
}

// ip_dst_init_metrics sets the flag for metrics that are counted and leaves it off for
// dst_default_metrics, so that shared default block is not counted down or freed here.
void ip_dst_metrics_put(struct dst_entry *dst)
{
	if (dst->_metrics & DST_METRICS_REFCOUNTED) {
		struct dst_metrics *p = (struct dst_metrics *)dst_metrics_ptr(dst);
		if (atomic_dec_and_test(&p->refcnt))
			kfree(p);
	}
}

// The route must leave its uncached list before its memory goes, or rt_flush_dev would walk into a
// freed entry. For routes that were not listed the second call does nothing.
void ipv4_route_destroy(struct dst_entry *dst)
{
	ip_dst_metrics_put(dst);
	rt_del_uncached_list((struct rtable *)dst);
}

// Called when the holder suspects the route. A route that is obsolete, redirected or has an expiry
// is given up: the caller's reference is dropped here and null returned. Otherwise the same
// pointer comes back with its reference intact.
struct dst_entry *ipv4_route_negative_advice(struct dst_entry *dst)
{
	struct rtable *rt = (struct rtable *)dst;
	if (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires) {
		ip_rt_put(rt);
		return nullptr;
	}
	return dst;
}

void ipv4_route_link_failure(struct sk_buff *skb)
{
	// The header is parsed again from the packet; options cannot be compiled without the
	// options code, so a header carrying them gets no message.
	if (skb_headlen(skb) < sizeof(struct iphdr))
		return;
	const struct iphdr *iph = route_iph(skb);
	if (iph->version != 4 || iph->ihl != 5)
		return;
	__icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, nullptr);
	struct rtable *rt = skb_rtable(skb);
	// Timeout 0 makes the route expire now, unless it expires even earlier. The non-zero expires
	// also makes ipv4_route_negative_advice give the route up.
	if (rt)
		dst_set_expires(&rt->dst, 0);
}

// Addresses are taken as they stand in the header, without swapping, so the header must be that of
// a packet going towards the destination of interest. The whole key is cleared first, so fields
// not set here do not carry stack contents into the lookup.
void build_flow_from_header(struct net *, struct flowi4 *fl4, const struct iphdr *iph, int oif, u8 tos, u8 prot,
			    u32 mark)
{
	*fl4 = {};
	fl4->flowi4_oif = oif;
	fl4->flowi4_mark = mark;
	fl4->flowi4_tos = tos & IPTOS_RT_MASK;
	fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4->flowi4_proto = prot;
	fl4->daddr = iph->daddr;
	fl4->saddr = iph->saddr;
}

// The flow of the packet a route operation is called about. Socket flows come with the
// socket forms of these operations.
bool build_skb_flow(struct flowi4 *fl4, const struct sk_buff *skb)
{
	// The header is read directly from the linear part, so a shorter packet gives no flow and the
	// calling operation does nothing.
	if (!skb || skb_headlen(skb) < sizeof(struct iphdr))
		return false;
	const struct iphdr *iph = route_iph(skb);
	build_flow_from_header(dev_net(skb->dev), fl4, iph, skb->dev->ifindex, iph->tos, iph->protocol, skb->mark);
	return true;
}

void ip_rt_learn_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu);
void ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4, bool kill_route);

void ipv4_route_update_pmtu(struct dst_entry *dst, struct sock *, struct sk_buff *skb, u32 mtu, bool)
{
	struct flowi4 fl4;
	if (!build_skb_flow(&fl4, skb))
		return;
	ip_rt_learn_pmtu((struct rtable *)dst, &fl4, mtu);
}

void ipv4_route_redirect(struct dst_entry *dst, struct sock *, struct sk_buff *skb)
{
	struct flowi4 fl4;
	if (!build_skb_flow(&fl4, skb))
		return;
	// kill_route is true because dst is the route the caller is holding; marking it obsolete makes
	// that holder look up again and find the new gateway.
	ip_do_redirect((struct rtable *)dst, skb, &fl4, true);
}

// The slot is read on each use rather than remembered, and may be empty; the callers here test for
// null before using the table.
struct neigh_table *arp_table() { return __atomic_load_n(&neigh_table_slots[NEIGH_ARP_TABLE], __ATOMIC_ACQUIRE); }

struct neighbour *ipv4_route_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const struct rtable *rt = (const struct rtable *)dst;
	struct net_device *dev = dst->dev;
	struct neigh_table *tbl = arp_table();
	__be32 key;
	if (!tbl)
		return (struct neighbour *)ERR_PTR(-ENOBUFS);
	// The neighbour to resolve is the next hop, so an IPv4 gateway comes before the packet's own
	// destination, and that before daddr. With none of the three there is no key and the result is
	// an error pointer.
	if (rt->rt_gw_family == AF_INET)
		key = rt->rt_gw4;
	else if (skb)
		key = route_iph(skb)->daddr;
	else if (daddr)
		memcpy(&key, daddr, 4);
	else
		return (struct neighbour *)ERR_PTR(-EINVAL);
	// Looks for an existing entry first and creates one on a miss. The caller owns a reference to
	// the returned neighbour and must also be ready for an error pointer.
	struct neighbour *n = neigh_lookup(tbl, &key, dev);
	if (n)
		return n;
	return __neigh_create(tbl, &key, dev, true);
}

// Records that the next hop was recently heard from. It looks up but does not create: without an
// entry there is nothing to confirm.
void ipv4_route_confirm_neigh(const struct dst_entry *dst, const void *daddr)
{
	const struct rtable *rt = (const struct rtable *)dst;
	struct neigh_table *tbl = arp_table();
	__be32 key;
	if (!tbl)
		return;
	if (rt->rt_gw_family == AF_INET) {
		key = rt->rt_gw4;
	} else {
		// Without a gateway the destination itself is the neighbour, and group, broadcast and
		// local destinations have no single neighbour to confirm.
		if (!daddr || (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST | RTCF_LOCAL)))
			return;
		memcpy(&key, daddr, 4);
	}
	struct neighbour *n = neigh_lookup(tbl, &key, dst->dev);
	if (n) {
		WRITE_ONCE(n->confirmed, jiffies);
		neigh_release(n);
	}
}

// Blackhole routes: never valid, they learn nothing and discard what reaches them.
struct dst_entry *ipv4_blackhole_check(struct dst_entry *, u32) { return nullptr; }
// Unlike ipv4_route_mtu this ignores the learned path MTU and applies no cap.
unsigned int ipv4_blackhole_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
	return mtu ? mtu : READ_ONCE(dst->dev->mtu);
}
u32 *ipv4_blackhole_cow_metrics(struct dst_entry *, unsigned long) { return nullptr; }
void ipv4_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32, bool) {}
void ipv4_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}

// Shares destroy with the ordinary operations, so metrics and list membership are handled alike.
// Its slab cache is filled in by ip_rt_init_early, because both kinds are struct rtable.
struct dst_ops ipv4_dst_blackhole_ops = {
	.family = AF_INET,
	.check = ipv4_blackhole_check,
	.default_advmss = ipv4_route_default_advmss,
	.mtu = ipv4_blackhole_mtu,
	.cow_metrics = ipv4_blackhole_cow_metrics,
	.destroy = ipv4_route_destroy,
	.update_pmtu = ipv4_blackhole_update_pmtu,
	.redirect = ipv4_blackhole_redirect,
	.neigh_lookup = ipv4_route_neigh_lookup,
};

} // namespace

// kmem_cachep and gc_thresh are filled in by ip_rt_init_early, which must run before the first
// rt_dst_alloc.
struct dst_ops ipv4_dst_ops = {
	.family = AF_INET,
	.check = ipv4_route_check,
	.default_advmss = ipv4_route_default_advmss,
	.mtu = ipv4_route_mtu,
	.cow_metrics = ipv4_route_cow_metrics,
	.destroy = ipv4_route_destroy,
	.negative_advice = ipv4_route_negative_advice,
	.link_failure = ipv4_route_link_failure,
	.update_pmtu = ipv4_route_update_pmtu,
	.redirect = ipv4_route_redirect,
	.local_out = __ip_local_out,
	.neigh_lookup = ipv4_route_neigh_lookup,
	.confirm_neigh = ipv4_route_confirm_neigh,
};

void rt_add_uncached_list(struct rtable *rt)
{
	// The task may move to another CPU after this line. That does no harm, because the chosen list
	// is stored in the route and protected by its own lock instead of by staying on the CPU.
	struct uncached_list *ul = raw_cpu_ptr(rt_uncached_lists);
	rt->rt_uncached_list = ul;
	spin_lock_bh(&ul->lock);
	list_add_tail(&rt->rt_uncached, &ul->head);
	spin_unlock_bh(&ul->lock);
}

void rt_del_uncached_list(struct rtable *rt)
{
	// A route that was not listed points to itself, which requires INIT_LIST_HEAD wherever a route
	// is created. list_del_init restores that state, so a second call finds nothing to remove.
	if (!list_empty(&rt->rt_uncached)) {
		struct uncached_list *ul = rt->rt_uncached_list;
		spin_lock_bh(&ul->lock);
		list_del_init(&rt->rt_uncached);
		spin_unlock_bh(&ul->lock);
	}
}

// Lets a device go away while routes on the uncached lists are still in use. Cached routes are
// handled elsewhere, by dst_dev_put when their slot is emptied.
void rt_flush_dev(struct net_device *dev)
{
	int cpu;
	// Goes over possible CPUs, not just those online: a route stays on the list of the CPU that
	// added it even after that CPU goes offline.
	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(rt_uncached_lists, cpu);
		struct rtable *rt;
		spin_lock_bh(&ul->lock);
		list_for_each_entry(rt, &ul->head, rt_uncached) {
			if (rt->dst.dev != dev)
				continue;
			// Each route owns one device reference, so it is moved one for one: the route points
			// to blackhole_netdev first, and the reference to dev is dropped last.
			rt->dst.dev = blackhole_netdev;
			dev_hold(blackhole_netdev);
			dev_put(dev);
		}
		spin_unlock_bh(&ul->lock);
	}
}

// Nothing is freed here. If routes were stamped 7 and the counter becomes 8, rt_is_expired is true
// for them, and the next lookup that meets one in a slot replaces it.
void rt_cache_flush(struct net *net) { __atomic_fetch_add(&net->ipv4.rt_genid, 1, __ATOMIC_RELAXED); }

void ip_rt_multicast_event(struct in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

// Returns a route with one reference, owned by the caller, and on no list. A route that will not
// be cached is flagged DST_HOST. Fields are set one by one, so a new field in struct rtable needs
// a line here, in rt_dst_clone and in ipv4_blackhole_route.
struct rtable *rt_dst_alloc(struct net_device *dev, unsigned int flags, u16 type, bool nopolicy, bool noxfrm,
			    bool will_cache)
{
	unsigned short dflags = (will_cache ? 0 : DST_HOST) | (nopolicy ? DST_NOPOLICY : 0) | (noxfrm ? DST_NOXFRM : 0);
	struct rtable *rt = (struct rtable *)dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, dflags);
	if (!rt)
		return nullptr;
	rt->rt_genid = rt_genid_ipv4(dev_net(dev));
	rt->rt_flags = flags;
	rt->rt_type = type;
	rt->rt_is_input = 0;
	rt->rt_iif = 0;
	rt->rt_pmtu = 0;
	rt->rt_mtu_locked = 0;
	rt->rt_uses_gateway = 0;
	rt->rt_gw_family = 0;
	memset(&rt->rt_gw6, 0, sizeof(rt->rt_gw6));
	INIT_LIST_HEAD(&rt->rt_uncached);
	rt->rt_uncached_list = nullptr;
	rt->dst.output = ip_output;
	// Local routes are the ones that deliver upwards; other routes keep the input handler
	// dst_alloc gave them unless a caller sets one.
	if (flags & RTCF_LOCAL)
		rt->dst.input = ip_local_deliver;
	return rt;
}
EXPORT_SYMBOL(rt_dst_alloc);

struct rtable *rt_dst_clone(struct net_device *dev, struct rtable *rt)
{
	struct rtable *new_rt = (struct rtable *)dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK,
							  (unsigned short)(rt->dst.flags | DST_HOST));
	if (!new_rt)
		return nullptr;
	// The copy gets the current generation rather than the source's, and starts on no uncached
	// list even if the source is on one.
	new_rt->rt_genid = rt_genid_ipv4(dev_net(dev));
	new_rt->rt_flags = rt->rt_flags;
	new_rt->rt_type = rt->rt_type;
	new_rt->rt_is_input = rt->rt_is_input;
	new_rt->rt_iif = rt->rt_iif;
	new_rt->rt_pmtu = rt->rt_pmtu;
	new_rt->rt_mtu_locked = rt->rt_mtu_locked;
	new_rt->rt_gw_family = rt->rt_gw_family;
	new_rt->rt_gw6 = rt->rt_gw6;
	new_rt->rt_uses_gateway = rt->rt_uses_gateway;
	INIT_LIST_HEAD(&new_rt->rt_uncached);
	new_rt->rt_uncached_list = nullptr;
	new_rt->dst.input = rt->dst.input;
	new_rt->dst.output = rt->dst.output;
	new_rt->dst.error = rt->dst.error;
	new_rt->dst.lastuse = jiffies;
	new_rt->dst.lwtstate = rt->dst.lwtstate;
	return new_rt;
}
EXPORT_SYMBOL(rt_dst_clone);

// ---- Exceptions ----

namespace {

// The keyed hash keeps remote hosts from choosing addresses that all fall into one bucket. hash_64
// reduces the result to FNHE_HASH_SHIFT bits, which index the bucket table.
u32 fnhe_hashfun(__be32 daddr)
{
	u64 hval = hsiphash_1u32((u32)daddr, &fnhe_hash_key);
	return hash_64(hval, FNHE_HASH_SHIFT);
}

// Both callers hold fnhe_lock, so the fields are copied as one consistent set.
void fill_route_from_fnhe(struct rtable *rt, struct fib_nh_exception *fnhe)
{
	rt->rt_pmtu = fnhe->fnhe_pmtu;
	rt->rt_mtu_locked = fnhe->fnhe_mtu_locked;
	rt->dst.expires = fnhe->fnhe_expires;
	// An exception that holds just a path MTU has gateway 0 and leaves the gateway from the FIB in
	// place.
	if (fnhe->fnhe_gw) {
		rt->rt_flags |= RTCF_REDIRECTED;
		rt->rt_uses_gateway = 1;
		rt->rt_gw_family = AF_INET;
		rt->rt_gw4 = fnhe->fnhe_gw;
	}
}

void fnhe_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct fib_nh_exception, rcu)); }

// Runs under fnhe_lock. oldest_p remembers the link that points to the oldest entry, so unlinking
// the head and unlinking a middle entry are the same store. time_before keeps the comparison right
// when jiffies wraps.
void fnhe_remove_oldest(struct fnhe_hash_bucket *hash)
{
	struct fib_nh_exception **fnhe_p, **oldest_p = nullptr;
	struct fib_nh_exception *fnhe, *oldest = nullptr;
	for (fnhe_p = &hash->chain;; fnhe_p = &fnhe->fnhe_next) {
		fnhe = *fnhe_p;
		if (!fnhe)
			break;
		if (!oldest || time_before(fnhe->fnhe_stamp, oldest->fnhe_stamp)) {
			oldest = fnhe;
			oldest_p = fnhe_p;
		}
	}
	if (!oldest)
		return;
	fnhe_flush_routes(oldest);
	__atomic_store_n(oldest_p, oldest->fnhe_next, __ATOMIC_RELEASE);
	call_rcu(&oldest->rcu, fnhe_free_rcu);
}

// Takes fnhe_lock itself, so it must not be called with the lock held. If another CPU removed the
// entry first, the walk finds no match and nothing happens.
void ip_del_fnhe(struct fib_nh_common *nhc, __be32 daddr)
{
	struct fnhe_hash_bucket *hash;
	struct fib_nh_exception **fnhe_p, *fnhe;
	u32 hval = fnhe_hashfun(daddr);
	spin_lock_bh(&fnhe_lock);
	hash = nhc->nhc_exceptions;
	if (!hash)
		goto out;
	fnhe_p = &hash[hval].chain;
	for (fnhe = *fnhe_p; fnhe; fnhe_p = &fnhe->fnhe_next, fnhe = *fnhe_p) {
		if (fnhe->fnhe_daddr == daddr) {
			__atomic_store_n(fnhe_p, fnhe->fnhe_next, __ATOMIC_RELEASE);
			// A reader that still holds it sees no destination and passes it by.
			fnhe->fnhe_daddr = 0;
			fnhe_flush_routes(fnhe);
			// Readers may still be standing on this entry, among them the ip_route_exception_find
			// that asked for the removal, so the memory is freed only after an RCU grace period.
			call_rcu(&fnhe->rcu, fnhe_free_rcu);
			break;
		}
	}
out:
	spin_unlock_bh(&fnhe_lock);
}

// Merges news about one destination. A gw or pmtu of 0 means nothing is known about it: a redirect
// followed by a learned MTU of 1400 leaves one exception with both the gateway and 1400. The
// expiry, in contrast, is replaced each time.
void ip_route_exception_update(struct fib_nh_common *nhc, __be32 daddr, __be32 gw, u32 pmtu, bool lock,
			       unsigned long expires)
{
	struct fnhe_hash_bucket *hash;
	struct fib_nh_exception *fnhe;
	struct rtable *rt;
	struct net *net = nhc->nhc_dev ? dev_net(nhc->nhc_dev) : &init_net;
	int genid = fnhe_genid(net);
	u32 hval = fnhe_hashfun(daddr);
	unsigned int depth = 0;
	spin_lock_bh(&fnhe_lock);
	hash = nhc->nhc_exceptions;
	if (!hash) {
		// The table is allocated on the first exception, since most next hops need none. The spin
		// lock is held, so the allocation may not sleep; on failure the news is dropped.
		hash = (struct fnhe_hash_bucket *)kcalloc(FNHE_HASH_SIZE, sizeof(*hash), GFP_ATOMIC);
		if (!hash)
			goto out_unlock;
		// The release store makes the cleared buckets visible before the pointer, because
		// ip_route_exception_find reads it without the lock.
		__atomic_store_n(&nhc->nhc_exceptions, hash, __ATOMIC_RELEASE);
	}
	hash += hval;
	for (fnhe = hash->chain; fnhe; fnhe = fnhe->fnhe_next) {
		if (fnhe->fnhe_daddr == daddr)
			break;
		depth++;
	}
	if (fnhe) {
		fnhe->fnhe_genid = genid;
		if (gw)
			fnhe->fnhe_gw = gw;
		if (pmtu) {
			fnhe->fnhe_pmtu = pmtu;
			fnhe->fnhe_mtu_locked = lock;
		}
		// In ip_route_exception_find an expiry of 0 means the exception does not expire, so a
		// computed 0 is stored as 1.
		fnhe->fnhe_expires = expires ? expires : 1;
		rt = fnhe->fnhe_rth_input;
		// Routes already cached in the exception are changed in place, so their holders see the
		// new values without another lookup.
		if (rt)
			fill_route_from_fnhe(rt, fnhe);
		rt = fnhe->fnhe_rth_output;
		if (rt)
			fill_route_from_fnhe(rt, fnhe);
	} else {
		// Deep chains lose their oldest exceptions; the random part keeps an outside
		// sender from knowing where the cut falls.
		unsigned int max_depth = FNHE_RECLAIM_DEPTH + prandom_u32_max(FNHE_RECLAIM_DEPTH);
		// prandom_u32_max(n) gives 0 to n - 1. If FNHE_RECLAIM_DEPTH were 5, the limit would be 5
		// to 9, and a chain of 10 with limit 7 would lose three entries before the new one goes
		// in.
		while (depth > max_depth) {
			fnhe_remove_oldest(hash);
			depth--;
		}
		fnhe = (struct fib_nh_exception *)kzalloc(sizeof(*fnhe), GFP_ATOMIC);
		if (!fnhe)
			goto out_unlock;
		fnhe->fnhe_next = hash->chain;
		fnhe->fnhe_genid = genid;
		fnhe->fnhe_daddr = daddr;
		fnhe->fnhe_gw = gw;
		fnhe->fnhe_pmtu = pmtu;
		fnhe->fnhe_mtu_locked = lock;
		fnhe->fnhe_expires = expires ? expires : 1;
		// The entry is complete, including its link to the old head, before it is published; a
		// reader without the lock sees either the old chain or the whole new entry.
		__atomic_store_n(&hash->chain, fnhe, __ATOMIC_RELEASE);
		// Holders of the next hop's routes must look again: their destination now has
		// an exception of its own.
		rt = nhc->nhc_rth_input;
		if (rt)
			rt->dst.obsolete = DST_OBSOLETE_KILL;
		int cpu;
		for_each_possible_cpu(cpu) {
			rt = *per_cpu_ptr(nhc->nhc_pcpu_rth_output, cpu);
			if (rt)
				rt->dst.obsolete = DST_OBSOLETE_KILL;
		}
	}
	// Both branches end here. The stamp decides which entry fnhe_remove_oldest picks, and
	// rt_bind_exception refreshes it too, so exceptions in use stay longer.
	fnhe->fnhe_stamp = jiffies;
out_unlock:
	spin_unlock_bh(&fnhe_lock);
}

// Fills rt from the exception and, when do_cache is set, stores it in the slot for its direction.
// False means no slot holds the route, and ip_route_set_nexthop then puts it on an uncached list.
bool rt_bind_exception(struct rtable *rt, struct fib_nh_exception *fnhe, __be32 daddr, bool do_cache)
{
	bool ret = false;
	spin_lock_bh(&fnhe_lock);
	// The exception was found without the lock. If ip_del_fnhe removed it since, its address is
	// now 0 and the test fails, so no route is tied to an entry about to be freed.
	if (daddr == fnhe->fnhe_daddr) {
		struct rtable **porig = rt_is_input_route(rt) ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
		struct rtable *orig = *porig;
		int genid = fnhe_genid(dev_net(rt->dst.dev));
		// What was learned in an older generation no longer counts. The entry stays in its chain
		// but is emptied, and its cached routes are released.
		if (fnhe->fnhe_genid != genid) {
			fnhe->fnhe_genid = genid;
			fnhe->fnhe_gw = 0;
			fnhe->fnhe_pmtu = 0;
			fnhe->fnhe_expires = 0;
			fnhe->fnhe_mtu_locked = false;
			fnhe_flush_routes(fnhe);
			orig = nullptr;
		}
		fill_route_from_fnhe(rt, fnhe);
		// This route serves a single destination, so the destination can be recorded as its own
		// next hop. rt_uses_gateway stays as it was, which keeps a direct route distinguishable
		// from one through a router.
		if (!rt->rt_gw4) {
			rt->rt_gw4 = daddr;
			rt->rt_gw_family = AF_INET;
		}
		if (do_cache) {
			// The slot gets its own reference before the route becomes visible to readers. The
			// replaced route gives up its device first and then the slot's reference; other
			// holders keep it alive.
			dst_hold(&rt->dst);
			__atomic_store_n(porig, rt, __ATOMIC_RELEASE);
			if (orig) {
				dst_dev_put(&orig->dst);
				dst_release(&orig->dst);
			}
			ret = true;
		}
		fnhe->fnhe_stamp = jiffies;
	}
	spin_unlock_bh(&fnhe_lock);
	return ret;
}

void ip_dst_init_metrics(struct dst_entry *dst, struct dst_metrics *fib_metrics)
{
	// Flags are kept in the low bits of the metrics pointer. The reference taken below is the one
	// ip_dst_metrics_put returns.
	dst->_metrics = (unsigned long)fib_metrics->metrics | DST_METRICS_READ_ONLY;
	if (fib_metrics != &dst_default_metrics) {
		dst->_metrics |= DST_METRICS_REFCOUNTED;
		atomic_inc(&fib_metrics->refcnt);
	}
}

} // namespace

// Tries to place rt in the next hop's slot, one for input or this CPU's for output. On false the
// caller still owns its reference and must find the route another home.
bool ip_route_cache_in_nexthop(struct fib_nh_common *nhc, struct rtable *rt)
{
	struct rtable *orig, *prev, **p;
	if (rt_is_input_route(rt))
		p = &nhc->nhc_rth_input;
	else
		p = raw_cpu_ptr(nhc->nhc_pcpu_rth_output);
	orig = *p;
	// The slot's own reference.
	dst_hold(&rt->dst);
	// If another route got into the slot since orig was read, the exchange fails and the other
	// route stays; rt then gives back the slot's reference.
	prev = cmpxchg(p, orig, rt);
	if (prev == orig) {
		if (orig) {
			// Others may still be using the displaced route. It goes on an uncached list before
			// the slot's reference is dropped, so rt_flush_dev can still find it when its device
			// goes away.
			rt_add_uncached_list(orig);
			dst_release(&orig->dst);
		}
		return true;
	}
	dst_release(&rt->dst);
	return false;
}

// The slots are emptied before the references are dropped, so new readers stop finding the routes
// first. The callers here hold fnhe_lock, except fib_nh_common_release_routes, which tears down
// the whole next hop.
void fnhe_flush_routes(struct fib_nh_exception *fnhe)
{
	struct rtable *rt = fnhe->fnhe_rth_input;
	if (rt) {
		__atomic_store_n(&fnhe->fnhe_rth_input, nullptr, __ATOMIC_RELEASE);
		dst_dev_put(&rt->dst);
		dst_release(&rt->dst);
	}
	rt = fnhe->fnhe_rth_output;
	if (rt) {
		__atomic_store_n(&fnhe->fnhe_rth_output, nullptr, __ATOMIC_RELEASE);
		dst_dev_put(&rt->dst);
		dst_release(&rt->dst);
	}
}

// Must run under rcu_read_lock, and the result is valid only inside it. Since an expired exception
// is removed on the way, fnhe_lock must not be held.
struct fib_nh_exception *ip_route_exception_find(struct fib_nh_common *nhc, __be32 daddr)
{
	struct fnhe_hash_bucket *hash = rcu_dereference(nhc->nhc_exceptions);
	struct fib_nh_exception *fnhe;
	if (!hash)
		return nullptr;
	for (fnhe = rcu_dereference(hash[fnhe_hashfun(daddr)].chain); fnhe; fnhe = rcu_dereference(fnhe->fnhe_next)) {
		if (fnhe->fnhe_daddr != daddr)
			continue;
		if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires)) {
			ip_del_fnhe(nhc, daddr);
			// There is at most one entry per destination, because ip_route_exception_update
			// searches the chain before adding, so the walk can stop.
			break;
		}
		return fnhe;
	}
	return nullptr;
}

// The returned route may be null or stale and carries no reference; the caller must check it with
// ip_route_cache_valid and take its own.
struct rtable *ip_route_exception_rth(struct fib_nh_exception *fnhe, bool input)
{
	return input ? rcu_dereference(fnhe->fnhe_rth_input) : rcu_dereference(fnhe->fnhe_rth_output);
}

int fib_nh_common_alloc_routes(struct fib_nh_common *nhc)
{
	// alloc_percpu returns cleared memory, so each CPU's slot starts empty.
	nhc->nhc_pcpu_rth_output = alloc_percpu(struct rtable *);
	return nhc->nhc_pcpu_rth_output ? 0 : -ENOMEM;
}

// Takes no lock and frees without a grace period, so it may run only when no reader can reach the
// next hop any more. Pointers are cleared on the way, which makes a second call harmless, as is a
// call after fib_nh_common_alloc_routes failed.
void fib_nh_common_release_routes(struct fib_nh_common *nhc)
{
	struct fnhe_hash_bucket *hash = nhc->nhc_exceptions;
	if (hash) {
		for (unsigned int i = 0; i < FNHE_HASH_SIZE; i++) {
			struct fib_nh_exception *fnhe = hash[i].chain;
			while (fnhe) {
				struct fib_nh_exception *next = fnhe->fnhe_next;
				fnhe_flush_routes(fnhe);
				kfree(fnhe);
				fnhe = next;
			}
		}
		kfree(hash);
		nhc->nhc_exceptions = nullptr;
	}
	struct rtable *rt = nhc->nhc_rth_input;
	if (rt) {
		nhc->nhc_rth_input = nullptr;
		dst_dev_put(&rt->dst);
		dst_release_immediate(&rt->dst);
	}
	if (nhc->nhc_pcpu_rth_output) {
		int cpu;
		for_each_possible_cpu(cpu) {
			struct rtable **slot = per_cpu_ptr(nhc->nhc_pcpu_rth_output, cpu);
			rt = *slot;
			if (rt) {
				*slot = nullptr;
				dst_dev_put(&rt->dst);
				dst_release_immediate(&rt->dst);
			}
		}
		free_percpu(nhc->nhc_pcpu_rth_output);
		nhc->nhc_pcpu_rth_output = nullptr;
	}
}

// Adjusts learned MTUs after a device MTU change. From 1500 to 1400, an entry of 1450 drops to
// 1400 and one of 1300 stays. From 1500 to 9000, an entry of 1500 rises too, since the old device
// MTU was its limit, while 1300 stays.
void fib_nhc_update_mtu(struct fib_nh_common *nhc, u32 new_mtu, u32 orig_mtu)
{
	struct fnhe_hash_bucket *bucket = nhc->nhc_exceptions;
	if (!bucket)
		return;
	spin_lock_bh(&fnhe_lock);
	for (unsigned int i = 0; i < FNHE_HASH_SIZE; i++) {
		for (struct fib_nh_exception *fnhe = bucket[i].chain; fnhe; fnhe = fnhe->fnhe_next) {
			// A locked value is not raised. Once the device MTU falls below it, the device sets
			// the limit and the lock is lifted.
			if (fnhe->fnhe_mtu_locked) {
				if (new_mtu < fnhe->fnhe_pmtu) {
					fnhe->fnhe_pmtu = new_mtu;
					fnhe->fnhe_mtu_locked = false;
				}
			} else if (new_mtu < fnhe->fnhe_pmtu || orig_mtu == fnhe->fnhe_pmtu) {
				fnhe->fnhe_pmtu = new_mtu;
			}
		}
	}
	spin_unlock_bh(&fnhe_lock);
}

// The route record a route takes from its FIB result: gateway, metrics, and its home in
// an exception, a next-hop slot or the uncached list.
void ip_route_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res,
			  struct fib_nh_exception *fnhe, struct fib_info *fi, u16, u32, bool do_cache)
{
	bool cached = false;
	if (fi) {
		struct fib_nh_common *nhc = FIB_RES_NHC(*res);
		// A next hop has a real router only with link scope; in other cases the destination is
		// reached directly and no gateway is taken from it.
		if (nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK) {
			rt->rt_uses_gateway = 1;
			rt->rt_gw_family = nhc->nhc_gw_family;
			if (nhc->nhc_gw_family == AF_INET)
				rt->rt_gw4 = nhc->nhc_gw.ipv4;
			else
				rt->rt_gw6 = nhc->nhc_gw.ipv6;
		}
		ip_dst_init_metrics(&rt->dst, fi->fib_metrics);
		if (fnhe)
			cached = rt_bind_exception(rt, fnhe, daddr, do_cache);
		else if (do_cache)
			cached = ip_route_cache_in_nexthop(nhc, rt);
		if (!cached) {
			// An uncached route belongs to one destination, so that address can be stored as its
			// next hop. A route in a next-hop slot is shared by many destinations and must stay
			// without it.
			if (!rt->rt_gw4) {
				rt->rt_gw_family = AF_INET;
				rt->rt_gw4 = daddr;
			}
			rt_add_uncached_list(rt);
		}
	} else {
		// Without a FIB entry there are no metrics or gateway to take, but the route must still be
		// listed for rt_flush_dev.
		rt_add_uncached_list(rt);
	}
}

bool ip_route_cache_valid(const struct rtable *rt) { return rt_cache_valid(rt); }

// ---- Output ----

namespace {

// Turns a lookup result into a route, reusing a cached one when possible. The caller holds the RCU
// read lock and gets a reference of its own or an error pointer.
struct rtable *ip_route_output_make(const struct fib_result *res, const struct flowi4 *fl4, int orig_oif,
				    struct net_device *dev_out, unsigned int flags)
{
	struct fib_info *fi = res->fi;
	struct fib_nh_exception *fnhe;
	struct in_device *in_dev;
	u16 type = res->type;
	struct rtable *rth;
	bool do_cache;
	in_dev = __in_dev_get_rcu(dev_out);
	if (!in_dev)
		return (struct rtable *)ERR_PTR(-EINVAL);
	// A loopback source address may leave only through a loopback device, unless the device is set
	// to route such addresses.
	if (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK))
		return (struct rtable *)ERR_PTR(-EINVAL);
	// The destination address itself overrides the type found in the FIB; when the FIB was
	// skipped, this is where broadcast and multicast get their type.
	if (ipv4_is_lbcast(fl4->daddr))
		type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl4->daddr))
		type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(fl4->daddr))
		return (struct rtable *)ERR_PTR(-EINVAL);
	if (dev_out->flags & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;
	do_cache = true;
	if (type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
		// Dropping the FIB entry means no gateway and, through the test of fi below, no caching.
		fi = nullptr;
	} else if (type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST | RTCF_LOCAL;
		// RTCF_LOCAL stays only if this host has joined the group on the device. Such a route gets
		// ip_mc_output further down, so it is kept out of the shared slot.
		if (!ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
			flags &= ~RTCF_LOCAL;
		else
			do_cache = false;
		// A default route gives multicast no gateway.
		if (fi && res->prefixlen < 4)
			fi = nullptr;
	} else if (type == RTN_LOCAL && orig_oif != 0 && orig_oif != dev_out->ifindex) {
		// The new route records orig_oif in rt_iif. The caller asked for an interface other than
		// dev_out, and a shared route would show that choice to others.
		do_cache = false;
	}
	fnhe = nullptr;
	do_cache &= fi != nullptr;
	if (fi) {
		struct fib_nh_common *nhc = FIB_RES_NHC(*res);
		struct rtable **prth;
		fnhe = ip_route_exception_find(nhc, fl4->daddr);
		if (!do_cache)
			goto add;
		if (fnhe) {
			prth = &fnhe->fnhe_rth_output;
		} else {
			// The caller needs the next hop recorded in the route. Without a gateway that is the
			// destination, which ip_route_set_nexthop stores only in uncached routes.
			if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) &&
			    !(nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK)) {
				do_cache = false;
				goto add;
			}
			prth = raw_cpu_ptr(nhc->nhc_pcpu_rth_output);
		}
		rth = __atomic_load_n(prth, __ATOMIC_CONSUME);
		// The slot is read without a lock, so the route may be released at the same moment. If its
		// count has reached 0 the hold fails, and a new route is built as if the slot were empty.
		if (rt_cache_valid(rth) && dst_hold_safe(&rth->dst))
			return rth;
	}
add:
	rth = rt_dst_alloc(dev_out, flags, type, IN_DEV_CONF_GET(in_dev, NOPOLICY), IN_DEV_CONF_GET(in_dev, NOXFRM),
			   do_cache);
	if (!rth)
		return (struct rtable *)ERR_PTR(-ENOBUFS);
	rth->rt_iif = orig_oif;
	RT_CACHE_STAT_INC(out_slow_tot);
	// For group and broadcast packets this host must also receive itself. On a loopback device
	// they come back anyway, so the ordinary output is kept.
	if ((flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && (flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
		rth->dst.output = ip_mc_output;
		RT_CACHE_STAT_INC(out_slow_mc);
	}
	ip_route_set_nexthop(rth, fl4->daddr, res, fnhe, fi, type, 0, do_cache);
	return rth;
}

} // namespace

void fib_select_path(struct net *net, struct fib_result *res, struct flowi4 *fl4, const struct sk_buff *)
{
	// A source chosen by the caller is kept; otherwise the preferred source of the result is
	// written into the flow, where the caller can read it.
	if (!fl4->saddr && res->fi)
		fl4->saddr = fib_result_prefsrc(net, res);
}

// The flow is input and output: source, destination and interface are filled in as the lookup
// settles them. The returned route has its own reference and outlives the RCU section, whereas res
// does not leave it.
struct rtable *ip_route_output_key_hash(struct net *net, struct flowi4 *fl4, const struct sk_buff *skb)
{
	struct fib_result res = {};
	res.type = RTN_UNSPEC;
	// The RTO_ONLINK bit travels inside the TOS value. It is taken out of the key and turned into
	// link scope, which restricts the lookup to destinations reached without a router.
	u8 tos = fl4->flowi4_tos & (IPTOS_RT_MASK | RTO_ONLINK);
	fl4->flowi4_iif = LOOPBACK_IFINDEX;
	fl4->flowi4_tos = tos & IPTOS_RT_MASK;
	fl4->flowi4_scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	rcu_read_lock();
	struct rtable *rth = ip_route_output_key_hash_rcu(net, fl4, &res, skb);
	rcu_read_unlock();
	return rth;
}
EXPORT_SYMBOL(ip_route_output_key_hash);

struct rtable *ip_route_output_key_hash_rcu(struct net *net, struct flowi4 *fl4, struct fib_result *res,
					    const struct sk_buff *skb)
{
	struct net_device *dev_out = nullptr;
	// Kept because flowi4_oif is overwritten below, while the route should still record what the
	// caller asked for.
	int orig_oif = fl4->flowi4_oif;
	unsigned int flags = 0;
	struct rtable *rth;
	int err;
	if (fl4->saddr) {
		if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
			return (struct rtable *)ERR_PTR(-EINVAL);
		rth = (struct rtable *)ERR_PTR(-ENETUNREACH);
		if (fl4->flowi4_oif == 0 && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
			// A multicast or limited-broadcast sender names its device by its address.
			dev_out = __ip_dev_find(net, fl4->saddr, false);
			if (!dev_out)
				return rth;
			fl4->flowi4_oif = dev_out->ifindex;
			goto make_route;
		}
		// The source must be one of this host's addresses unless the flow carries
		// FLOWI_FLAG_ANYSRC.
		if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(net, fl4->saddr, false))
			return rth;
	}
	if (fl4->flowi4_oif) {
		dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
		if (!dev_out)
			return (struct rtable *)ERR_PTR(-ENODEV);
		if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out))
			return (struct rtable *)ERR_PTR(-ENETUNREACH);
		// These destinations stay on the link, and the device is already known, so the FIB is not
		// asked.
		if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) ||
		    fl4->flowi4_proto == IPPROTO_IGMP) {
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl4->saddr) {
			if (ipv4_is_multicast(fl4->daddr))
				fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
			else if (!fl4->daddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}
	if (!fl4->daddr) {
		fl4->daddr = fl4->saddr;
		if (!fl4->daddr)
			fl4->daddr = fl4->saddr = cpu_to_be32(INADDR_LOOPBACK);
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = LOOPBACK_IFINDEX;
		res->type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	err = fib_lookup(net, fl4, res, 0);
	if (err) {
		res->fi = nullptr;
		res->table = nullptr;
		if (fl4->flowi4_oif) {
			// Nothing routes there, but the caller named a device: take the destination
			// as on that link.
			if (fl4->saddr == 0)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res->type = RTN_UNICAST;
			goto make_route;
		}
		return (struct rtable *)ERR_PTR(err);
	}
	if (res->type == RTN_LOCAL) {
		if (!fl4->saddr)
			fl4->saddr = res->fi->fib_prefsrc ? res->fi->fib_prefsrc : fl4->daddr;
		dev_out = net->loopback_dev;
		// The packet travels over loopback, but the route records the interface that the FIB
		// result names as rt_iif.
		orig_oif = FIB_RES_OIF(*res);
		fl4->flowi4_oif = dev_out->ifindex;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	fib_select_path(net, res, fl4, skb);
	dev_out = FIB_RES_DEV(*res);
make_route:
	return ip_route_output_make(res, fl4, orig_oif, dev_out, flags);
}
EXPORT_SYMBOL(ip_route_output_key_hash_rcu);

struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp4, const struct sock *sk)
{
	struct rtable *rt = ip_route_output_key_hash(net, flp4, nullptr);
	if (IS_ERR(rt))
		return rt;
	if (flp4->flowi4_proto) {
		// The IPsec policy lookup should see the device the route really uses. xfrm_lookup_route
		// takes over the route's reference and may return a different route or an error pointer. A
		// flow without a protocol skips this step.
		flp4->flowi4_oif = rt->dst.dev->ifindex;
		rt = (struct rtable *)xfrm_lookup_route(net, &rt->dst, (const struct flowi *)flp4, sk, 0);
	}
	return rt;
}
EXPORT_SYMBOL(ip_route_output_flow);

// ---- Path MTU and redirects ----

namespace {

// Stores a smaller path MTU as an exception of the destination. A locked MTU is left alone, and
// news can lower the value but not raise it: with 1400 known, a report of 1500 is ignored.
void ip_rt_learn_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu)
{
	struct dst_entry *dst = &rt->dst;
	struct net *net = dev_net(dst->dev);
	struct fib_result res;
	bool lock = false;
	u32 old_mtu;
	if (ip_mtu_locked(dst))
		return;
	old_mtu = ipv4_route_mtu(dst);
	if (old_mtu < mtu)
		return;
	if (mtu < (u32)ip_rt_settings.min_pmtu) {
		// Reports below min_pmtu are not followed. With an old value of 1500, a report of 300
		// stores 552 and locks it; if the old value was already 540, 540 is kept.
		lock = true;
		mtu = old_mtu < (u32)ip_rt_settings.min_pmtu ? old_mtu : (u32)ip_rt_settings.min_pmtu;
	}
	// Repeated reports of the same value do not take the lock while more than half of the lifetime
	// is left: of 600 seconds, renewal starts once 300 have passed.
	if (rt->rt_pmtu == mtu && !lock &&
	    time_before(jiffies, dst->expires - (unsigned long)(ip_rt_settings.mtu_expires / 2)))
		return;
	rcu_read_lock();
	if (fib_lookup(net, fl4, &res, 0) == 0) {
		fib_select_path(net, &res, fl4, nullptr);
		ip_route_exception_update(FIB_RES_NHC(res), fl4->daddr, 0, mtu, lock,
					  jiffies + (unsigned long)ip_rt_settings.mtu_expires);
	}
	rcu_read_unlock();
}

#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF((in_dev), SHARED_MEDIA)
#define IN_DEV_SEC_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SECURE_REDIRECTS)
// A forwarding host needs both the global and the device setting to accept redirects; a host that
// does not forward needs just one of them.
#define IN_DEV_RX_REDIRECTS(in_dev)                                                    \
	((IN_DEV_FORWARD(in_dev) && IN_DEV_ANDCONF((in_dev), ACCEPT_REDIRECTS)) || \
	 (!IN_DEV_FORWARD(in_dev) && IN_DEV_ORCONF((in_dev), ACCEPT_REDIRECTS)))

// skb is the redirect: its network header the router's, its transport header the ICMP
// message, its data the quoted header of the packet that drew it.
void ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4, bool kill_route)
{
	const struct icmphdr *icmph = (const struct icmphdr *)skb_transport_header(skb);
	__be32 new_gw = icmph->un.gateway;
	__be32 old_gw = route_iph(skb)->saddr;
	struct net_device *dev = skb->dev;
	struct in_device *in_dev;
	struct fib_result res;
	struct neighbour *n;
	struct net *net;
	switch (icmph->code & 7) {
	case ICMP_REDIR_NET:
	case ICMP_REDIR_NETTOS:
	case ICMP_REDIR_HOST:
	case ICMP_REDIR_HOSTTOS:
		break;
	default:
		return;
	}
	// Only the router this route currently uses may redirect it. A message from another sender
	// changes nothing.
	if (rt->rt_gw_family != AF_INET || rt->rt_gw4 != old_gw)
		return;
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		return;
	net = dev_net(dev);
	if (new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ipv4_is_multicast(new_gw) ||
	    ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw))
		return;
	// Without shared media the new gateway must lie in the same on-link subnet as the old one.
	// With shared media it is enough that the address is unicast.
	if (!IN_DEV_SHARED_MEDIA(in_dev)) {
		if (!inet_addr_onlink(in_dev, new_gw, old_gw))
			return;
		// Secure redirects name only a gateway this host already routes through.
		if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev))
			return;
	} else if (inet_addr_type(net, new_gw) != RTN_UNICAST) {
		return;
	}
	struct neigh_table *tbl = arp_table();
	if (!tbl)
		return;
	n = neigh_lookup(tbl, &new_gw, rt->dst.dev);
	if (!n)
		n = __neigh_create(tbl, &new_gw, rt->dst.dev, true);
	if (IS_ERR_OR_NULL(n))
		return;
	// A gateway whose link address is not yet known is not adopted. Resolution is started and the
	// route stays as it is, so a later redirect can take effect.
	if (!(READ_ONCE(n->nud_state) & NUD_VALID)) {
		neigh_event_send(n, nullptr);
	} else {
		if (fib_lookup(net, fl4, &res, 0) == 0) {
			fib_select_path(net, &res, fl4, skb);
			// The 0 for pmtu keeps an MTU already stored in the exception. The redirect itself
			// lapses after gc_timeout, 300 seconds by default.
			ip_route_exception_update(FIB_RES_NHC(res), fl4->daddr, new_gw, 0, false,
						  jiffies + (unsigned long)ip_rt_settings.gc_timeout);
		}
		if (kill_route)
			rt->dst.obsolete = DST_OBSOLETE_KILL;
		call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	}
	neigh_release(n);
}

} // namespace

void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u8 protocol)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;
	// skb->data must point to the quoted header of the packet this host sent, so its destination
	// is the one whose path MTU is meant.
	build_flow_from_header(net, &fl4, iph, oif, iph->tos, protocol, 0);
	struct rtable *rt = ip_route_output_key_hash(net, &fl4, nullptr);
	if (!IS_ERR(rt)) {
		ip_rt_learn_pmtu(rt, &fl4, mtu);
		ip_rt_put(rt);
	}
}
EXPORT_SYMBOL(ipv4_update_pmtu);

void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u8 protocol)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct flowi4 fl4;
	build_flow_from_header(net, &fl4, iph, oif, iph->tos, protocol, 0);
	struct rtable *rt = ip_route_output_key_hash(net, &fl4, nullptr);
	if (!IS_ERR(rt)) {
		// kill_route is false: this route comes from the function's own lookup and is released
		// right after, so there is no holder to alert.
		ip_do_redirect(rt, skb, &fl4, false);
		ip_rt_put(rt);
	}
}
EXPORT_SYMBOL(ipv4_redirect);

// The socket forms: the flow is the quoted packet's with the socket's interface, mark and
// protocol; a cached route the update made stale is dropped, so the next send resolves
// the learnt path afresh.
static void ipv4_sk_drop_stale_route(struct sock *sk)
{
	bh_lock_sock(sk);
	// While a process owns the socket its route may be in use, so it is left alone. Otherwise
	// __sk_dst_check runs ipv4_route_check and drops a route that fails it.
	if (!sock_owned_by_user(sk) && __sk_dst_get(sk))
		__sk_dst_check(sk, 0);
	bh_unlock_sock(sk);
}

void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	// Sockets in these two modes do not use learned path MTUs, so the message is ignored before
	// any lookup.
	u8 pmtudisc = inet_sk(sk)->pmtudisc;
	if (pmtudisc == IP_PMTUDISC_INTERFACE || pmtudisc == IP_PMTUDISC_OMIT)
		return;
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct net *net = sock_net(sk);
	struct flowi4 fl4;
	build_flow_from_header(net, &fl4, iph, sk->sk_bound_dev_if, RT_TOS(inet_sk(sk)->tos), sk->sk_protocol,
			       sk->sk_mark);
	struct rtable *rt = ip_route_output_key_hash(net, &fl4, nullptr);
	if (!IS_ERR(rt)) {
		ip_rt_learn_pmtu(rt, &fl4, mtu);
		ip_rt_put(rt);
	}
	ipv4_sk_drop_stale_route(sk);
}
EXPORT_SYMBOL(ipv4_sk_update_pmtu);

void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct net *net = sock_net(sk);
	struct flowi4 fl4;
	build_flow_from_header(net, &fl4, iph, sk->sk_bound_dev_if, RT_TOS(inet_sk(sk)->tos), sk->sk_protocol,
			       sk->sk_mark);
	struct rtable *rt = ip_route_output_key_hash(net, &fl4, nullptr);
	if (!IS_ERR(rt)) {
		ip_do_redirect(rt, skb, &fl4, false);
		ip_rt_put(rt);
	}
	ipv4_sk_drop_stale_route(sk);
}
EXPORT_SYMBOL(ipv4_sk_redirect);

// Tells a sender of a better next hop, with growing pauses counted per source address. With HZ at
// 1000 the waits after a sent redirect are 40, 80, 160 ticks and so on; after nine redirects it
// stops until the sender has been quiet for redirect_silence.
void ip_rt_send_redirect(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct in_device *in_dev;
	struct inet_peer *peer;
	struct net *net;
	rcu_read_lock();
	in_dev = __in_dev_get_rcu(rt->dst.dev);
	if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev)) {
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();
	net = dev_net(rt->dst.dev);
	const struct iphdr *iph = route_iph(skb);
	__be32 gw = rt_nexthop(rt, iph->daddr);
	peer = inet_getpeer_v4(net->ipv4.peers, iph->saddr, 0, 1);
	// Without a peer record there is nowhere to count, so the redirect is sent without a limit.
	if (!peer) {
		__icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw, nullptr);
		return;
	}
	// A quiet spell starts the back-off again.
	if (time_after(jiffies, peer->rate_last + (unsigned long)ip_rt_settings.redirect_silence)) {
		peer->rate_tokens = 0;
		peer->n_redirects = 0;
	}
	if (peer->n_redirects >= (u32)ip_rt_settings.redirect_number) {
		// Moving rate_last on each ignored packet restarts the silent period, so a host that keeps
		// sending gets no further redirects.
		peer->rate_last = jiffies;
		goto out_put_peer;
	}
	if (peer->n_redirects == 0 ||
	    time_after(jiffies, peer->rate_last + ((unsigned long)ip_rt_settings.redirect_load << peer->n_redirects))) {
		__icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw, nullptr);
		peer->rate_last = jiffies;
		++peer->n_redirects;
	}
out_put_peer:
	inet_putpeer(peer);
}
EXPORT_SYMBOL(ip_rt_send_redirect);

// Finds the address this host would use as source towards the packet's destination. A locally sent
// packet already has it in its header; for others the FIB decides, and failing that an address of
// the outgoing device.
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt)
{
	__be32 src;
	if (rt_is_output_route(rt)) {
		src = route_iph(skb)->saddr;
	} else {
		struct fib_result res;
		const struct iphdr *iph = route_iph(skb);
		struct flowi4 fl4 = {};
		fl4.daddr = iph->daddr;
		fl4.saddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & IPTOS_TOS_MASK;
		fl4.flowi4_oif = rt->dst.dev->ifindex;
		fl4.flowi4_iif = skb->dev->ifindex;
		fl4.flowi4_mark = skb->mark;
		rcu_read_lock();
		if (fib_lookup(dev_net(rt->dst.dev), &fl4, &res, 0) == 0)
			src = fib_result_prefsrc(dev_net(rt->dst.dev), &res);
		else
			src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
		rcu_read_unlock();
	}
	// addr is a plain byte pointer and need not be aligned for a 32-bit store.
	memcpy(addr, &src, 4);
}

// Works out the MTU without building a route, and must run under the RCU read lock. The order is
// the locked MTU of the FIB entry, a live exception, then the device. An exception made by a
// redirect alone holds 0 and falls through to the device.
u32 ip_mtu_from_fib_result(struct fib_result *res, __be32 daddr)
{
	struct fib_nh_common *nhc = res->nhc;
	struct net_device *dev = nhc->nhc_dev;
	struct fib_info *fi = res->fi;
	u32 mtu = 0;
	if ((fi->fib_metrics->metrics[RTAX_LOCK - 1] & (1U << RTAX_MTU)))
		mtu = fi->fib_mtu;
	if (likely(!mtu)) {
		struct fib_nh_exception *fnhe = ip_route_exception_find(nhc, daddr);
		if (fnhe && !time_after_eq(jiffies, fnhe->fnhe_expires))
			mtu = fnhe->fnhe_pmtu;
	}
	if (likely(!mtu))
		mtu = dev->mtu < IP_MAX_MTU ? dev->mtu : IP_MAX_MTU;
	return mtu;
}

struct dst_entry *ipv4_blackhole_route(struct net *, struct dst_entry *dst_orig)
{
	struct rtable *ort = (struct rtable *)dst_orig;
	struct rtable *rt = (struct rtable *)dst_alloc(&ipv4_dst_blackhole_ops, nullptr, 1, DST_OBSOLETE_DEAD, 0);
	if (rt) {
		struct dst_entry *new_ = &rt->dst;
		new_->__use = 1;
		new_->input = dst_discard;
		new_->output = dst_discard_out;
		// The route was allocated without a device, so the pointer is set here with a reference of
		// its own, independent of the original route's.
		new_->dev = ort->dst.dev;
		if (new_->dev)
			dev_hold(new_->dev);
		rt->rt_is_input = ort->rt_is_input;
		rt->rt_iif = ort->rt_iif;
		rt->rt_pmtu = ort->rt_pmtu;
		rt->rt_mtu_locked = ort->rt_mtu_locked;
		rt->rt_genid = ort->rt_genid;
		rt->rt_flags = ort->rt_flags;
		rt->rt_type = ort->rt_type;
		rt->rt_uses_gateway = ort->rt_uses_gateway;
		rt->rt_gw_family = ort->rt_gw_family;
		rt->rt_gw6 = ort->rt_gw6;
		// Needed although the route is not listed: ipv4_route_destroy tests this list head when
		// the route goes.
		INIT_LIST_HEAD(&rt->rt_uncached);
		rt->rt_uncached_list = nullptr;
	}
	dst_release(dst_orig);
	return rt ? &rt->dst : (struct dst_entry *)ERR_PTR(-ENOMEM);
}

void ip_rt_stat_read(int cpu, struct rt_cache_stat *out) { *out = *per_cpu_ptr(rt_cache_stat_pcpu, cpu); }

// Start-up before the FIB: the uncached lists, the route cache and its entry counters.
int ip_rt_init_early(void)
{
	int cpu;
	// The key must exist before the first exception is hashed.
	get_random_bytes(&fnhe_hash_key, sizeof(fnhe_hash_key));
	rt_cache_stat_pcpu = alloc_percpu(struct rt_cache_stat);
	rt_uncached_lists = alloc_percpu(struct uncached_list);
	if (!rt_cache_stat_pcpu || !rt_uncached_lists)
		panic("IP: failed to allocate the route lists\n");
	// Every possible CPU gets a ready list and lock, so a CPU brought online later can add routes
	// at once and rt_flush_dev can walk all of them.
	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(rt_uncached_lists, cpu);
		INIT_LIST_HEAD(&ul->head);
		spin_lock_init(&ul->lock);
	}
	ipv4_dst_ops.kmem_cachep = kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0, SLAB_HWCACHE_ALIGN,
						     nullptr);
	if (!ipv4_dst_ops.kmem_cachep)
		panic("IP: failed to create ip_dst_cache\n");
	// Both operation sets allocate the same struct, so they share one cache, which must therefore
	// be created first.
	ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
	if (dst_entries_init(&ipv4_dst_ops) < 0)
		panic("IP: failed to allocate ipv4_dst_ops counter\n");
	if (dst_entries_init(&ipv4_dst_blackhole_ops) < 0)
		panic("IP: failed to allocate ipv4_dst_blackhole_ops counter\n");
	// The largest unsigned value, so the entry count does not rise above the threshold.
	ipv4_dst_ops.gc_thresh = ~0U;
	ip_rt_settings.max_size = 2147483647;
	return 0;
}
