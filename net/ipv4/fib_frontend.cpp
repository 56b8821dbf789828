// The IPv4 FIB's front end: each namespace's tables (local merged into main until policy
// rules split them), address types, source validation, the routes that follow interface
// addresses and device state, the route requests and dumps of the routing protocol, the
// FIB look-up protocol and the FIB notifier glue.
#include "fib_internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/inetdevice.h>
#include <ombri/nexthop.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/printk.h>
#include <ombri/route.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <uapi/ombri/fib_lookup.h>
#include <uapi/ombri/socket.h>

// Holds a namespace's IPv4 routing tables in a hash keyed by table id and turns outside events
// into inserts, deletes, flushes and look-ups on them. Address events go through fib_address_route
// and route requests through fib_rtm_to_config; both fill a fib_config for the table code.
// Look-ups enter at fib_lookup, which takes the rule walk or the main and default tables,
// depending on fib_has_custom_rules. Writers are kept apart by RTNL, while readers need only RCU.
// ip_fib_init has to run first: it registers the namespace setup that allocates the hash, then the
// notifiers and request handlers that use it.
#define FIB_TABLE_HASHSZ 256

namespace {

// Main and default are also reached directly, without the hash.
void fib_publish_direct(struct net *net, struct fib_table *tb)
{
	// The release stores pair with the consume loads in fib_lookup, so a reader that sees the
	// pointer also sees a finished table. Tables with other ids are reachable through the hash
	// alone.
	if (tb->tb_id == RT_TABLE_MAIN)
		__atomic_store_n(&net->ipv4.fib_main, tb, __ATOMIC_RELEASE);
	else if (tb->tb_id == RT_TABLE_DEFAULT)
		__atomic_store_n(&net->ipv4.fib_default, tb, __ATOMIC_RELEASE);
}

} // namespace

// Returns the table with this id, creating it on first use; null means it could not be made.
// Writers must be serialised by the caller, since two at once could both miss in fib_get_table and
// link the same id twice.
struct fib_table *fib_new_table(struct net *net, u32 id)
{
	struct fib_table *tb, *alias = nullptr;
	unsigned int h;
	if (id == 0)
		id = RT_TABLE_MAIN;
	tb = fib_get_table(net, id);
	if (tb)
		return tb;
	// Without custom rules the local table shares main's trie, so main is made first and passed as
	// the alias. That sharing is what lets fib_lookup find local routes while searching only main.
	// The recursion ends after one level, because main's id does not take this branch.
	if (id == RT_TABLE_LOCAL && !net->ipv4.fib_has_custom_rules)
		alias = fib_new_table(net, RT_TABLE_MAIN);
	tb = fib_trie_table(id, alias);
	if (!tb)
		return nullptr;
	fib_publish_direct(net, tb);
	// The size is a power of two, so the mask keeps the low eight bits: ids 10 and 266 both land
	// in bucket 10, and fib_get_table tells them apart by tb_id.
	h = id & (FIB_TABLE_HASHSZ - 1);
	hlist_add_head_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[h]);
	return tb;
}

// Finds a table without creating it; id 0 stands for main, as in fib_new_table. The caller needs
// RCU or RTNL for the walk and for as long as it uses the result.
struct fib_table *fib_get_table(struct net *net, u32 id)
{
	struct fib_table *tb;
	if (id == 0)
		id = RT_TABLE_MAIN;
	// The hash is null before ip_fib_net_init has allocated it and after that setup has failed or
	// been undone.
	if (!net->ipv4.fib_table_hash)
		return nullptr;
	struct hlist_head *head = &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
	hlist_for_each_entry_rcu(tb, head, tb_hlist) {
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}

namespace {

// Swaps tables under running readers. The new node's links are filled in before the release store
// makes it reachable, and the old node keeps its own next pointer, so a walker standing on either
// one still reaches the rest of the chain. The caller frees the old table afterwards.
void fib_replace_table(struct net *net, struct fib_table *old, struct fib_table *new_)
{
	fib_publish_direct(net, new_);
	// Put the new table where the old one stood in its chain.
	new_->tb_hlist.next = old->tb_hlist.next;
	new_->tb_hlist.pprev = old->tb_hlist.pprev;
	// Only writers follow pprev, so changing the successor's back pointer before the swap does not
	// disturb RCU walkers.
	if (new_->tb_hlist.next)
		new_->tb_hlist.next->pprev = &new_->tb_hlist.next;
	__atomic_store_n(new_->tb_hlist.pprev, &new_->tb_hlist, __ATOMIC_RELEASE);
}

} // namespace

// Gives the local table a trie of its own, which is needed before rules can treat local and main
// separately. Returns 0 when there is nothing to split and -ENOMEM when the copy fails, in which
// case the merged table stays in use.
int fib_unmerge(struct net *net)
{
	struct fib_table *old, *new_, *main_table;
	old = fib_get_table(net, RT_TABLE_LOCAL);
	if (!old)
		return 0;
	new_ = fib_trie_unmerge(old);
	if (!new_)
		return -ENOMEM;
	// Getting the same table back means it was not sharing main's trie, so there is nothing to
	// replace, and freeing it would drop the live table.
	if (new_ == old)
		return 0;
	fib_replace_table(net, old, new_);
	fib_free_table(old);
	main_table = fib_get_table(net, RT_TABLE_MAIN);
	if (!main_table)
		return 0;
	// Main's trie still carries the entries it held on behalf of local. They go only now that the
	// separate local table is in the hash, so local addresses can be resolved throughout.
	fib_table_flush_external(main_table);
	return 0;
}

// Removes dead routes from every table of the namespace. It acts on marks left earlier by calls
// such as fib_sync_down_dev or fib_sync_down_addr, so those must run first.
void fib_flush(struct net *net)
{
	int flushed = 0;
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct hlist_node *tmp;
		struct fib_table *tb;
		hlist_for_each_entry_safe(tb, tmp, head, tb_hlist)
			flushed += fib_table_flush(net, tb, false);
	}
	// Cached routes are dropped only if something was removed; a caller that needs the cache
	// flushed regardless must do it itself, as fib_disable_ip does.
	if (flushed)
		rt_cache_flush(net);
}

// Returns 0 with res filled, or a negative error. The result holds no reference to the route, and
// the read lock taken here ends before the return, so a caller that uses res must be inside an RCU
// read section of its own.
int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	struct fib_table *tb;
	int err = -ENETUNREACH;
	// Until the namespace's rules change, the local table stays merged into main and the
	// default rules' walk is main, then default.
	flags |= FIB_LOOKUP_NOREF;
	if (READ_ONCE(net->ipv4.fib_has_custom_rules))
		return __fib_lookup(net, flp, res, flags);
	rcu_read_lock();
	tb = __atomic_load_n(&net->ipv4.fib_main, __ATOMIC_CONSUME);
	if (tb)
		err = fib_table_lookup(tb, flp, res, (int)flags);
	// A miss in main leads on to default, whose error then replaces main's. If neither table
	// exists, the initial -ENETUNREACH is returned.
	if (!err)
		goto out;
	tb = __atomic_load_n(&net->ipv4.fib_default, __ATOMIC_CONSUME);
	if (tb)
		err = fib_table_lookup(tb, flp, res, (int)flags);
out:
	// -EAGAIN asks a rule walk to try its next rule; no rules are walked on this path, so it
	// becomes an ordinary "unreachable".
	if (err == -EAGAIN)
		err = -ENETUNREACH;
	rcu_read_unlock();
	return err;
}

namespace {

// Classifies an address by looking it up as a destination in one table. A missing table yields
// RTN_BROADCAST; a table with no match yields RTN_UNICAST, meaning the address is not one of ours.
// With dev given, a match counts only if its nexthop is on that device; otherwise the answer is
// RTN_UNICAST too.
unsigned int __inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr, u32 tb_id)
{
	struct flowi4 fl4 = {};
	fl4.daddr = addr;
	struct fib_result res;
	unsigned int ret = RTN_BROADCAST;
	struct fib_table *table;
	// These two checks and the multicast one below are decided by the address alone, before any
	// table is consulted.
	if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
		return RTN_BROADCAST;
	if (ipv4_is_multicast(addr))
		return RTN_MULTICAST;
	rcu_read_lock();
	table = fib_get_table(net, tb_id);
	if (table) {
		ret = RTN_UNICAST;
		if (!fib_table_lookup(table, &fl4, &res, FIB_LOOKUP_NOREF)) {
			struct fib_nh_common *nhc = FIB_RES_NHC(res);
			if (!dev || dev == nhc->nhc_dev)
				ret = res.type;
		}
	}
	rcu_read_unlock();
	return ret;
}

} // namespace

// The local address a reply to a received packet comes from: the packet's own destination
// when it was addressed to this host alone, else the preferred source towards its sender.
__be32 fib_compute_spec_dst(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct rtable *rt = skb_rtable(skb);
	const struct iphdr *iph = ip_hdr(skb);
	// All three flags are masked but only RTCF_LOCAL may be set: a broadcast or multicast packet
	// can be local as well, and its destination cannot serve as a source address.
	if ((rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
		return iph->daddr;
	struct net *net = dev_net(dev);
	int scope = RT_SCOPE_UNIVERSE;
	// A sender without an address yet cannot be routed to, so the look-up is skipped and a
	// link-scope address of the device is chosen. If the look-up for a real sender fails, the same
	// fallback runs with universe scope.
	if (!ipv4_is_zeronet(iph->saddr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		bool vmark = in_dev && IN_DEV_SRC_VMARK(in_dev);
		struct flowi4 fl4 = {};
		fl4.flowi4_iif = LOOPBACK_IFINDEX;
		fl4.daddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & IPTOS_RT_MASK;
		fl4.flowi4_scope = (u8)scope;
		// The packet's mark takes part only if the device is set to use it for source look-ups;
		// otherwise zero keeps mark-based rules from matching by accident.
		fl4.flowi4_mark = vmark ? skb->mark : 0;
		struct fib_result res;
		if (!fib_lookup(net, &fl4, &res, 0))
			return fib_result_prefsrc(net, &res);
	} else {
		scope = RT_SCOPE_LINK;
	}
	return inet_select_addr(dev, iph->saddr, scope);
}

unsigned int inet_addr_type_table(struct net *net, __be32 addr, u32 tb_id)
{
	return __inet_dev_addr_type(net, nullptr, addr, tb_id);
}
unsigned int inet_addr_type(struct net *net, __be32 addr) { return __inet_dev_addr_type(net, nullptr, addr, RT_TABLE_LOCAL); }
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr)
{
	return __inet_dev_addr_type(net, dev, addr, RT_TABLE_LOCAL);
}
// Unlike inet_dev_addr_type, this ignores the device, so an address held on any device counts as
// local. fib_del_ifaddr relies on that when it asks whether an address is really gone.
unsigned int inet_addr_type_dev_table(struct net *net, const struct net_device *dev, __be32 addr)
{
	(void)dev;
	return __inet_dev_addr_type(net, nullptr, addr, RT_TABLE_LOCAL);
}

namespace {

// Checks a source by routing the reverse way: the packet's source becomes the look-up's
// destination and the other way round. -EINVAL means the source's route has an unacceptable type,
// -EXDEV that the reverse path filter refused it. itag is written only once the route type has
// been accepted or at last_resort without a filter.
int __fib_validate_source(struct net *net, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
			  int rpf, struct in_device *idev, u32 mark, u32 *itag)
{
	struct flowi4 fl4 = {};
	struct fib_result res;
	bool dev_match;
	int ret, no_addr;
	fl4.flowi4_oif = 0;
	fl4.flowi4_iif = oif ? oif : 1;
	fl4.daddr = src;
	fl4.saddr = dst;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_mark = IN_DEV_SRC_VMARK(idev) ? mark : 0;
	// A device without addresses may not have the routes that would name it, so a route through
	// another device is then treated like no route at all.
	no_addr = idev->ifa_list == nullptr;
	if (fib_lookup(net, &fl4, &res, 0))
		goto last_resort;
	// A source must be reachable by a unicast route. One of this host's own addresses passes only
	// if the device accepts local sources; broadcast and unreachable routes, for example, are
	// refused.
	if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !IN_DEV_ACCEPT_LOCAL(idev)))
		goto e_inval;
	*itag = 0;
	dev_match = res.nhc && res.nhc->nhc_dev == dev;
	if (dev_match || (res.type == RTN_LOCAL && dev == net->loopback_dev)) {
		ret = FIB_RES_NHC(res)->nhc_scope >= RT_SCOPE_HOST;
		return !ret && FIB_RES_NHC(res)->nhc_scope >= RT_SCOPE_LINK;
	}
	if (no_addr)
		goto last_resort;
	// In mode 1 the route back must leave by the receiving device. Other modes go on to a second
	// look-up bound to that device.
	if (rpf == 1)
		goto e_rpf;
	fl4.flowi4_oif = dev->ifindex;
	ret = 0;
	// A device whose link is down still counts here. Finding no route through it is not an error:
	// ret stays 0.
	if (fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE) == 0) {
		if (res.type == RTN_UNICAST)
			ret = FIB_RES_NHC(res)->nhc_scope >= RT_SCOPE_LINK && FIB_RES_NHC(res)->nhc_scope < RT_SCOPE_HOST;
	}
	return ret;
last_resort:
	// Without a usable route back, the packet passes only when filtering is off.
	if (rpf)
		goto e_rpf;
	*itag = 0;
	return 0;
e_inval:
	return -EINVAL;
e_rpf:
	return -EXDEV;
}

} // namespace

// The source check of a received packet, given its fields: what the packet path calls once
// packets carry routes.
int fib_validate_source_dev(struct net *net, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
			    u32 mark, u32 *itag)
{
	// The device's IPv4 state is read under RCU, so the caller must be in a read section; a device
	// without such state accepts no source.
	struct in_device *idev = __in_dev_get_rcu(dev);
	if (!idev)
		return -EINVAL;
	int r = IN_DEV_RPFILTER(idev);
	// With the filter off, the full look-up can usually be replaced by one check that the source
	// is not an address of this host.
	if (!r && (dev->ifindex != oif || !IN_DEV_TX_REDIRECTS(idev))) {
		if (IN_DEV_ACCEPT_LOCAL(idev))
			goto ok;
		// The address list stops being a full answer once users have added local routes or rules
		// of their own, so the tables must decide.
		if (net->ipv4.fib_has_custom_local_routes || net->ipv4.fib_has_custom_rules)
			goto full_check;
		if (inet_lookup_ifaddr_rcu(net, src))
			return -EINVAL;
	ok:
		*itag = 0;
		return 0;
	}
full_check:
	return __fib_validate_source(net, src, dst, tos, oif, dev, r, idev, mark, itag);
}

// Inserts or deletes one of the routes an address brings.
void fib_address_route(int cmd, int type, __be32 dst, int dst_len, struct in_ifaddr *ifa, u32 rt_priority)
{
	struct net *net = dev_net(ifa->ifa_dev->dev);
	// Only unicast prefix routes belong in main; local and broadcast ones go to the local table.
	u32 tb_id = (type == RTN_UNICAST) ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
	struct fib_table *tb;
	struct fib_config cfg = {};
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_type = (u8)type;
	cfg.fc_dst = dst;
	// Callers pass lengths from 0 to 32, which fit the byte.
	cfg.fc_dst_len = (u8)dst_len;
	cfg.fc_priority = rt_priority;
	cfg.fc_prefsrc = ifa->ifa_local;
	cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
	// Appending lets routes to one prefix from several addresses stand side by side instead of the
	// later one replacing the earlier.
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.fc_nlinfo.nl_net = net;
	// A delete also comes through here, so it too creates the table if it is missing.
	tb = fib_new_table(net, tb_id);
	if (!tb)
		return;
	cfg.fc_table = tb->tb_id;
	// Scope tells how far away the destination is: on this host for its own addresses, on the
	// attached link for prefixes and broadcasts. An address's delete must compute the same values
	// as its insert to find the route again.
	if (type != RTN_LOCAL)
		cfg.fc_scope = RT_SCOPE_LINK;
	else
		cfg.fc_scope = RT_SCOPE_HOST;
	// The outcome is not passed on, so the callers carry on with the address's other routes
	// whatever happens to this one.
	if (cmd == RTM_NEWROUTE)
		fib_table_insert(net, tb, &cfg, nullptr);
	else
		fib_table_delete(net, tb, &cfg, nullptr);
}

// Adds the routes of one address. For host .5 in a /24 with broadcast .255 on a running Ethernet
// device, that is a local /32 for .5, broadcast /32s for .255 and .0, and the unicast /24 in main.
// fib_del_ifaddr has to undo the same set, so the two must change together.
void fib_add_ifaddr(struct in_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *prim = ifa;
	__be32 mask = ifa->ifa_mask;
	__be32 addr = ifa->ifa_local;
	__be32 prefix = ifa->ifa_address & mask;
	// Routes of a secondary address carry its primary's address as preferred source, so the
	// primary must already be in the device's list.
	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, prefix, mask);
		if (!prim) {
			pr_warn("%s: bug: prim == NULL\n", "fib_add_ifaddr");
			return;
		}
	}
	fib_address_route(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim, 0);
	// A device that is down gets only the local route, so its address is already ours.
	// fib_netdev_event calls again for all addresses when the device comes up and adds the rest.
	if (!(dev->flags & IFF_UP))
		return;
	// Broadcast routes of the address's own broadcast.
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != cpu_to_be32(0xFFFFFFFF))
		fib_address_route(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
	// Secondaries rely on their primary's prefix route. A /32 whose prefix is the address itself
	// would only repeat the local route, but on a point-to-point link ifa_address is the peer, so
	// prefix and addr differ and the peer gets its route.
	if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
	    (prefix != addr || ifa->ifa_prefixlen < 32)) {
		if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
			fib_address_route(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix,
					  ifa->ifa_prefixlen, prim, ifa->ifa_rt_priority);
		// The network and all-ones broadcasts of a subnet wider than two addresses.
		if (ifa->ifa_prefixlen < 31) {
			fib_address_route(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim, 0);
			fib_address_route(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim, 0);
		}
	}
}

// Moves an address's prefix route to another priority. ifa_rt_priority must still hold the old
// value during the call, because the delete finds the old route by it; the caller stores the new
// value afterwards.
void fib_modify_prefix_metric(struct in_ifaddr *ifa, u32 new_metric)
{
	__be32 prefix = ifa->ifa_address & ifa->ifa_mask;
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	// These are the cases in which fib_add_ifaddr adds no prefix route, so there is none to move.
	if (!(dev->flags & IFF_UP) || ifa->ifa_flags & (IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE) ||
	    ipv4_is_zeronet(prefix) || (prefix == ifa->ifa_local && ifa->ifa_prefixlen == 32))
		return;
	// Add the route with the new priority first, so the prefix is never unrouted; a loopback
	// device's prefix route is a local one, as the address added it.
	int type = dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST;
	fib_address_route(RTM_NEWROUTE, type, prefix, ifa->ifa_prefixlen, ifa, new_metric);
	fib_address_route(RTM_DELROUTE, type, prefix, ifa->ifa_prefixlen, ifa, ifa->ifa_rt_priority);
}

// Removes an address's routes except those other addresses on the device still need. It first
// collects the reasons to keep routes in ok, then deletes what has none. iprim, if given, is the
// primary whose subnet is being left out of that count.
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *ifa1;
	struct in_ifaddr *prim = ifa, *prim1 = nullptr;
	// For .5 in a /24, brd is .255 and any is .0, the two broadcasts fib_add_ifaddr derives from
	// the prefix.
	__be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	__be32 any = ifa->ifa_address & ifa->ifa_mask;
	// A set bit means the route must stay: LOCAL_OK the local /32, BRD_OK the configured
	// broadcast, BRD0_OK the network address and BRD1_OK the all-ones broadcast.
	enum { LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8 };
	unsigned int ok = 0;
	int subnet = 0;
	int gone = 1;
	int same_prefsrc = 0;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
		if (!prim) {
			// The device's state is going: its primary went first.
			if (!in_dev->dead)
				pr_warn("%s: bug: prim == NULL\n", "fib_del_ifaddr");
			return;
		}
		if (iprim && iprim != prim) {
			pr_warn("%s: bug: iprim != prim\n", "fib_del_ifaddr");
			return;
		}
	} else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
		if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
			fib_address_route(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any,
					  ifa->ifa_prefixlen, prim, ifa->ifa_rt_priority);
		// Only a primary with a real prefix owns the network and all-ones broadcast routes; subnet
		// records that for the deletes at the end.
		subnet = 1;
	}
	// With the whole device state going, no other address is worth keeping routes for: ok stays 0
	// and gone stays 1, so everything below is deleted.
	if (in_dev->dead)
		goto no_promotions;

	// Keep the routes other addresses still need.
	in_dev_for_each_ifa_rtnl(ifa1, in_dev) {
		// The address is still in the list, so it is not really leaving the host, and routes that
		// use it as source must survive.
		if (ifa1 == ifa) {
			gone = 0;
			continue;
		}
		if (iprim && (ifa1->ifa_mask == iprim->ifa_mask) && inet_ifa_match(ifa1->ifa_address, iprim))
			continue;
		if (ifa1->ifa_flags & IFA_F_SECONDARY) {
			if (ifa1->ifa_mask != prim->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim)) {
				if (!same_prefsrc)
					continue;
				// Another primary with our local address was seen: its secondaries count.
				if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask ||
				    !inet_ifa_match(ifa1->ifa_address, prim1))
					continue;
			}
		} else {
			if (ifa1->ifa_local != ifa->ifa_local)
				continue;
			prim1 = ifa1;
			if (prim != prim1)
				same_prefsrc = 1;
		}
		if (ifa->ifa_local == ifa1->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == ifa1->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == ifa1->ifa_broadcast)
			ok |= BRD0_OK;
		// A primary's own network broadcasts.
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_prefixlen < 31) {
			__be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
			__be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
			if (!ipv4_is_zeronet(any1)) {
				if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
					ok |= BRD_OK;
				if (brd == brd1 || brd == any1)
					ok |= BRD1_OK;
				if (any == brd1 || any == any1)
					ok |= BRD0_OK;
			}
		}
	}

no_promotions:
	// prim is passed so that the preferred source in the delete matches the one the route was
	// added with.
	if (!(ok & BRD_OK))
		fib_address_route(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
	if (subnet && ifa->ifa_prefixlen < 31) {
		if (!(ok & BRD1_OK))
			fib_address_route(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim, 0);
		if (!(ok & BRD0_OK))
			fib_address_route(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim, 0);
	}
	// Another address on this device with the same local value shares the local route, so it is
	// left alone.
	if (!(ok & LOCAL_OK)) {
		unsigned int addr_type;
		fib_address_route(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim, 0);
		// Asked after the delete, so the answer shows whether another device still holds this
		// address; if so, routes that use it as source stay valid.
		addr_type = inet_addr_type_dev_table(dev_net(dev), dev, ifa->ifa_local);
		if (gone && addr_type != RTN_LOCAL) {
			// The address is no longer ours: routes using it as their source are dead.
			if (fib_sync_down_addr(dev, ifa->ifa_local))
				fib_flush(dev_net(dev));
		}
	}
}

// Checked by both route requests and strict dump requests before an attribute is read. The array
// is positional, so the entries must keep the order of the RTA_ numbers.
const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
	/* RTA_UNSPEC */ {},
	/* RTA_DST */ {.type = NLA_U32},
	/* RTA_SRC */ {.type = NLA_U32},
	/* RTA_IIF */ {.type = NLA_U32},
	/* RTA_OIF */ {.type = NLA_U32},
	/* RTA_GATEWAY */ {.type = NLA_U32},
	/* RTA_PRIORITY */ {.type = NLA_U32},
	/* RTA_PREFSRC */ {.type = NLA_U32},
	/* RTA_METRICS */ {.type = NLA_NESTED},
	/* RTA_MULTIPATH */ {.type = NLA_UNSPEC, .len = sizeof(struct rtnexthop)},
	/* RTA_PROTOINFO */ {},
	/* RTA_FLOW */ {.type = NLA_U32},
	/* RTA_CACHEINFO */ {},
	/* RTA_SESSION */ {},
	/* RTA_MP_ALGO */ {},
	/* RTA_TABLE */ {.type = NLA_U32},
	/* RTA_MARK */ {.type = NLA_U32},
	/* RTA_MFC_STATS */ {},
	/* RTA_VIA */ {.type = NLA_UNSPEC, .len = 2},
	/* RTA_NEWDST */ {},
	/* RTA_PREF */ {},
	/* RTA_ENCAP_TYPE */ {.type = NLA_U16},
	/* RTA_ENCAP */ {.type = NLA_NESTED},
	/* RTA_EXPIRES */ {},
	/* RTA_PAD */ {},
	/* RTA_UID */ {.type = NLA_U32},
	/* RTA_TTL_PROPAGATE */ {},
	/* RTA_IP_PROTO */ {.type = NLA_U8},
	/* RTA_SPORT */ {.type = NLA_U16},
	/* RTA_DPORT */ {.type = NLA_U16},
	/* RTA_NH_ID */ {.type = NLA_U32},
};

namespace {

// Reads a gateway whose family may differ from the route's. The attribute is a two-byte family
// followed by the address, so a valid payload is 6 bytes for IPv4 (2 + 4) or 18 for IPv6 (2 + 16).
int fib_gw_from_via(struct fib_config *cfg, struct nlattr *nla, struct netlink_ext_ack *extack)
{
	int alen = nla_len(nla) - 2;
	if (alen < 0) {
		NL_SET_ERR_MSG(extack, "Invalid attribute length for RTA_VIA");
		return -EINVAL;
	}
	u16 family;
	// Copied byte by byte, as the payload need not be aligned for its type; the address after it
	// is handled likewise.
	memcpy(&family, nla_data(nla), 2);
	const u8 *addr = (const u8 *)nla_data(nla) + 2;
	switch (family) {
	case AF_INET:
		if (alen != 4) {
			NL_SET_ERR_MSG(extack, "Invalid IPv4 address in RTA_VIA");
			return -EINVAL;
		}
		cfg->fc_gw_family = AF_INET;
		memcpy(&cfg->fc_gw4, addr, 4);
		break;
	case AF_INET6:
		if (alen != 16) {
			NL_SET_ERR_MSG(extack, "Invalid IPv6 address in RTA_VIA");
			return -EINVAL;
		}
		cfg->fc_gw_family = AF_INET6;
		memcpy(&cfg->fc_gw6, addr, 16);
		break;
	default:
		NL_SET_ERR_MSG(extack, "Unsupported address family in RTA_VIA");
		return -EINVAL;
	}
	return 0;
}

// Translates a route request into a fib_config for insert and delete alike. The fc_mx, fc_mp,
// fc_encap and nlh fields point into the request, so cfg is valid only while skb is.
int fib_rtm_to_config(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg,
		      struct netlink_ext_ack *extack)
{
	bool has_gw = false, has_via = false;
	struct nlattr *tb[RTA_MAX + 1];
	int err;
	struct rtmsg *rtm;

	// This also checks that the message is long enough for an rtmsg, so the header must not be
	// read before it succeeds.
	err = nlmsg_parse_deprecated(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy, extack);
	if (err < 0)
		goto errout;
	// The callers pass an uninitialised struct, and the checks below take zero to mean "not
	// given".
	memset(cfg, 0, sizeof(*cfg));
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_tos = rtm->rtm_tos;
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_scope = rtm->rtm_scope;
	cfg->fc_type = rtm->rtm_type;
	cfg->fc_flags = rtm->rtm_flags;
	cfg->fc_nlflags = nlh->nlmsg_flags;
	cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
	cfg->fc_nlinfo.nlh = nlh;
	cfg->fc_nlinfo.nl_net = net;
	if (cfg->fc_type > RTN_MAX) {
		NL_SET_ERR_MSG(extack, "Invalid route type");
		err = -EINVAL;
		goto errout;
	}
	for (int i = 1; i <= RTA_MAX; i++) {
		struct nlattr *attr = tb[i];
		if (!attr)
			continue;
		switch (i) {
		case RTA_DST:
			cfg->fc_dst = nla_get_in_addr(attr);
			break;
		case RTA_OIF:
			cfg->fc_oif = (int)nla_get_u32(attr);
			break;
		// A zero gateway sets no family, so the route has no gateway, yet it still counts as given
		// in the check against RTA_VIA.
		case RTA_GATEWAY:
			has_gw = true;
			cfg->fc_gw4 = nla_get_in_addr(attr);
			if (cfg->fc_gw4)
				cfg->fc_gw_family = AF_INET;
			break;
		case RTA_VIA:
			has_via = true;
			err = fib_gw_from_via(cfg, attr, extack);
			if (err)
				goto errout;
			break;
		case RTA_PRIORITY:
			cfg->fc_priority = nla_get_u32(attr);
			break;
		case RTA_PREFSRC:
			cfg->fc_prefsrc = nla_get_in_addr(attr);
			break;
		case RTA_METRICS:
			cfg->fc_mx = (struct nlattr *)nla_data(attr);
			cfg->fc_mx_len = nla_len(attr);
			break;
		case RTA_MULTIPATH:
			cfg->fc_mp = (struct nlattr *)nla_data(attr);
			cfg->fc_mp_len = nla_len(attr);
			break;
		case RTA_FLOW:
			cfg->fc_flow = nla_get_u32(attr);
			break;
		// The header's table field is one byte wide; the attribute carries ids above 255 and
		// overrides it.
		case RTA_TABLE:
			cfg->fc_table = nla_get_u32(attr);
			break;
		case RTA_ENCAP:
			cfg->fc_encap = attr;
			break;
		// Lightweight tunnels are not supported, so a route that names an encapsulation type is
		// refused as a whole.
		case RTA_ENCAP_TYPE:
			NL_SET_ERR_MSG(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
			err = -EOPNOTSUPP;
			goto errout;
		case RTA_NH_ID:
			cfg->fc_nh_id = nla_get_u32(attr);
			break;
		}
	}
	// A nexthop object already brings device, gateway and paths, so a request may not describe
	// them a second time.
	if (cfg->fc_nh_id) {
		if (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_encap || cfg->fc_mp) {
			NL_SET_ERR_MSG(extack, "Nexthop specification and nexthop id are mutually exclusive");
			err = -EINVAL;
			goto errout;
		}
	}
	if (has_gw && has_via) {
		NL_SET_ERR_MSG(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
		err = -EINVAL;
		goto errout;
	}
	// Filled in here so that insert and delete both act on main when no table is named.
	if (!cfg->fc_table)
		cfg->fc_table = RT_TABLE_MAIN;
	return 0;
errout:
	return err;
}

// Deletes the route described by the request; unlike an insert, it does not create a missing table
// but answers -ESRCH.
int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err = fib_rtm_to_config(net, skb, nlh, &cfg, extack);
	if (err < 0)
		return err;
	if (cfg.fc_nh_id && !nexthop_find_by_id(net, cfg.fc_nh_id)) {
		NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
		return -EINVAL;
	}
	tb = fib_get_table(net, cfg.fc_table);
	if (!tb) {
		NL_SET_ERR_MSG(extack, "FIB table does not exist");
		return -ESRCH;
	}
	return fib_table_delete(net, tb, &cfg, extack);
}

int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err = fib_rtm_to_config(net, skb, nlh, &cfg, extack);
	if (err < 0)
		return err;
	tb = fib_new_table(net, cfg.fc_table);
	if (!tb)
		return -ENOBUFS;
	err = fib_table_insert(net, tb, &cfg, extack);
	// A local route added by hand means the address list no longer covers all local addresses;
	// from then on fib_validate_source_dev uses the full look-up. Routes from fib_address_route
	// bypass this function, so they do not set the flag.
	if (!err && cfg.fc_type == RTN_LOCAL)
		net->ipv4.fib_has_custom_local_routes = true;
	return err;
}

// Checks a strict dump request and turns it into a filter. The caller sets dump_routes and
// dump_exceptions to true beforehand, and exactly one of them is switched off here.
int ip_valid_fib_dump_req(struct net *net, const struct nlmsghdr *nlh, struct fib_dump_filter *filter,
			  struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[RTA_MAX + 1];
	struct rtmsg *rtm;
	int err;
	ASSERT_RTNL();
	// The header is read before the attributes are parsed, so its length has to be checked
	// separately first.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*rtm))) {
		NL_SET_ERR_MSG(extack, "Invalid header for FIB dump request");
		return -EINVAL;
	}
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	// Dumps cannot be narrowed by these fields, so a request that sets one is refused rather than
	// answered with more than it asked for.
	if (rtm->rtm_dst_len || rtm->rtm_src_len || rtm->rtm_tos || rtm->rtm_scope) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for FIB dump request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & ~(RTM_F_CLONED | RTM_F_PREFIX)) {
		NL_SET_ERR_MSG(extack, "Invalid flags for FIB dump request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & RTM_F_CLONED)
		filter->dump_routes = false;
	else
		filter->dump_exceptions = false;
	filter->flags = rtm->rtm_flags;
	filter->protocol = rtm->rtm_protocol;
	filter->rt_type = rtm->rtm_type;
	filter->table_id = rtm->rtm_table;
	err = nlmsg_parse_deprecated_strict(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= RTA_MAX; ++i) {
		int ifindex;
		if (!tb[i])
			continue;
		switch (i) {
		case RTA_TABLE:
			filter->table_id = nla_get_u32(tb[i]);
			break;
		case RTA_OIF:
			ifindex = (int)nla_get_u32(tb[i]);
			// Taken without a reference; the RTNL asserted above keeps the device from going away
			// while the filter is in use.
			filter->dev = __dev_get_by_index(net, ifindex);
			if (!filter->dev)
				return -ENODEV;
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in dump request");
			return -EINVAL;
		}
	}
	// Tells the requester that the answer was narrowed, so it does not take the list for the
	// complete one.
	if (filter->flags || filter->protocol || filter->rt_type || filter->table_id || filter->dev) {
		filter->filter_set = true;
		cb->answer_flags = NLM_F_DUMP_FILTERED;
	}
	return 0;
}

// Fills one message per call and is called again until it returns 0. Without a table filter,
// args[0] holds the bucket and args[1] the table's position in it; the remaining args belong to
// fib_table_dump.
int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct fib_dump_filter filter = {};
	filter.dump_routes = true;
	filter.dump_exceptions = true;
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	unsigned int h, s_h;
	unsigned int e = 0, s_e;
	struct fib_table *tb;
	int dumped = 0, err;

	if (cb->strict_check) {
		err = ip_valid_fib_dump_req(net, nlh, &filter, cb);
		if (err < 0)
			return err;
	} else if (nlmsg_len(nlh) >= (int)sizeof(struct rtmsg)) {
		// Requests that are not strict keep working as before: only these two flags are honoured
		// and other header fields are ignored.
		struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(nlh);
		filter.flags = rtm->rtm_flags & (RTM_F_PREFIX | RTM_F_CLONED);
	}
	// Prefix routes are IPv6's.
	if (filter.flags & RTM_F_PREFIX)
		goto out;
	if (filter.table_id) {
		tb = fib_get_table(net, filter.table_id);
		if (!tb) {
			// A request for all families may name a table that exists only in another one, so that
			// is an empty IPv4 part; only an explicit IPv4 request gets the error.
			if (nlmsg_len(nlh) < 1 || ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family != AF_INET)
				return skb->len;
			NL_SET_ERR_MSG(cb->extack, "ipv4: FIB table does not exist");
			return -ENOENT;
		}
		rcu_read_lock();
		err = fib_table_dump(tb, skb, cb, &filter);
		rcu_read_unlock();
		// A partly filled message is sent even if the dump stopped early; an error is reported
		// only when nothing was written.
		return skb->len ? skb->len : err;
	}
	s_h = (unsigned int)cb->args[0];
	s_e = (unsigned int)cb->args[1];
	rcu_read_lock();
	// s_e applies only to the bucket where the last call stopped, so it is reset when moving on.
	// With args 10 and 1, the walk resumes at the second table of bucket 10 and starts bucket 11
	// from its first.
	for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
		e = 0;
		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			if (e < s_e)
				goto next;
			// The first table of a call may be resumed halfway and needs its saved position. Later
			// tables must start from the beginning, so everything past the first two args is
			// cleared.
			if (dumped)
				memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
			err = fib_table_dump(tb, skb, cb, &filter);
			if (err < 0) {
				// The message is full but not empty: h and e still name the unfinished table, so
				// saving them makes the next call continue there.
				if (likely(skb->len))
					goto out_rcu;
				rcu_read_unlock();
				return err;
			}
			dumped = 1;
		next:
			e++;
		}
	}
out_rcu:
	rcu_read_unlock();
	cb->args[1] = e;
	cb->args[0] = h;
out:
	return skb->len;
}

// The FIB look-up protocol: a request's fib_result_nl is looked up and sent back in place.
void nl_fib_lookup(struct net *net, struct fib_result_nl *frn)
{
	struct fib_result res;
	struct flowi4 fl4 = {};
	fl4.flowi4_mark = frn->fl_mark;
	fl4.daddr = frn->fl_addr;
	fl4.flowi4_tos = frn->fl_tos;
	fl4.flowi4_scope = frn->fl_scope;
	struct fib_table *tb;
	rcu_read_lock();
	// The look-up goes to the one table the request names, without walking the rules.
	tb = fib_get_table(net, frn->tb_id_in);
	// Stands when the table does not exist; otherwise the look-up's own result replaces it.
	frn->err = -ENOENT;
	if (tb) {
		frn->tb_id = (unsigned char)tb->tb_id;
		frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
		if (!frn->err) {
			frn->prefixlen = res.prefixlen;
			frn->nh_sel = res.nh_sel;
			frn->type = res.type;
			frn->scope = res.scope;
		}
	}
	rcu_read_unlock();
}

void nl_fib_input(struct sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);
	struct fib_result_nl *frn;
	struct nlmsghdr *nlh;
	u32 portid;
	nlh = nlmsg_hdr(skb);
	// A request too short for its record gets no answer.
	if (skb->len < (unsigned int)nlmsg_total_size(sizeof(*frn)) || skb->len < nlh->nlmsg_len ||
	    nlmsg_len(nlh) < (int)sizeof(*frn))
		return;
	portid = NETLINK_CB(skb).portid;
	struct fib_result_nl answer;
	// Works on a copy, so the request stays unchanged and the lock in nl_fib_lookup is released
	// before the reply is allocated.
	memcpy(&answer, nlmsg_data(nlh), sizeof(answer));
	nl_fib_lookup(net, &answer);
	struct sk_buff *reply = nlmsg_new(sizeof(answer), GFP_KERNEL);
	if (!reply)
		return;
	// The request's sequence number and type are repeated so that the sender can match the answer.
	struct nlmsghdr *rnlh = nlmsg_put(reply, 0, nlh->nlmsg_seq, nlh->nlmsg_type, sizeof(answer), 0);
	if (!rnlh) {
		kfree_skb(reply);
		return;
	}
	frn = (struct fib_result_nl *)nlmsg_data(rnlh);
	memcpy(frn, &answer, sizeof(answer));
	nlmsg_end(reply, rnlh);
	// The socket layer takes over the reply here, so it must not be freed afterwards, even if
	// sending fails.
	nlmsg_unicast(net->ipv4.fibnl, reply, portid);
}

int nl_fib_lookup_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.input = nl_fib_input;
	struct sock *sk = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
	if (!sk)
		return -EAFNOSUPPORT;
	net->ipv4.fibnl = sk;
	return 0;
}

void nl_fib_lookup_exit(struct net *net)
{
	netlink_kernel_release(net->ipv4.fibnl);
	net->ipv4.fibnl = nullptr;
}

// Marks the device's routes dead and removes them. The cache is flushed either way, since cached
// routes may use the device even when no table entry was affected.
void fib_disable_ip(struct net_device *dev, unsigned long event, bool force)
{
	if (fib_sync_down_dev(dev, event, force))
		fib_flush(dev_net(dev));
	else
		rt_cache_flush(dev_net(dev));
	// No ARP table yet: its entries of the device would be flushed here.
}

int fib_inetaddr_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct in_ifaddr *ifa = (struct in_ifaddr *)ptr;
	struct net_device *dev = ifa->ifa_dev->dev;
	struct net *net = dev_net(dev);
	switch (event) {
	case NETDEV_UP:
		fib_add_ifaddr(ifa);
		rt_cache_flush(net);
		break;
	case NETDEV_DOWN:
		// The notifier passes no iprim, so all other addresses on the device count when deciding
		// what to keep.
		fib_del_ifaddr(ifa, nullptr);
		__atomic_fetch_add(&net->ipv4.dev_addr_genid, 1, __ATOMIC_RELAXED);
		if (!ifa->ifa_dev->ifa_list) {
			// The device's last address went: IPv4 is off on it.
			fib_disable_ip(dev, event, true);
		} else {
			rt_cache_flush(net);
		}
		break;
	}
	return NOTIFY_DONE;
}

int fib_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
	struct in_device *in_dev;
	struct net *net = dev_net(dev);
	unsigned int flags;
	// Handled before the device's IPv4 state is fetched, as that may already be gone while routes
	// and cached entries still refer to the device.
	if (event == NETDEV_UNREGISTER) {
		fib_disable_ip(dev, event, true);
		rt_flush_dev(dev);
		return NOTIFY_DONE;
	}
	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return NOTIFY_DONE;
	switch (event) {
	case NETDEV_UP: {
		struct in_ifaddr *ifa;
		// Completes what fib_add_ifaddr left out while the device was down: prefix and broadcast
		// routes.
		in_dev_for_each_ifa_rtnl(ifa, in_dev)
			fib_add_ifaddr(ifa);
		fib_sync_up(dev, RTNH_F_DEAD);
		__atomic_fetch_add(&net->ipv4.dev_addr_genid, 1, __ATOMIC_RELAXED);
		rt_cache_flush(net);
		break;
	}
	case NETDEV_DOWN:
		fib_disable_ip(dev, event, false);
		break;
	case NETDEV_CHANGE:
		// Carrier changes only touch the link-down state of nexthops. No fib_flush follows, so the
		// routes stay in the tables and can be used again when the link returns.
		flags = dev_get_flags(dev);
		if (flags & (IFF_RUNNING | IFF_LOWER_UP))
			fib_sync_up(dev, RTNH_F_LINKDOWN);
		else
			fib_sync_down_dev(dev, event, false);
		rt_cache_flush(net);
		break;
	case NETDEV_CHANGEMTU:
		fib_sync_mtu(dev, 0);
		rt_cache_flush(net);
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event};
struct notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event};

// Adds the route and rule counters, so a change to either alters the sum. A listener can compare
// it before and after a dump to see whether the dump is consistent.
unsigned int fib4_seq_read(struct net *net)
{
	ASSERT_RTNL();
	return net->ipv4.fib_seq + fib4_rules_seq_read(net);
}

// Replays the current state to one listener, rules first and then routes; a failure with the rules
// ends it.
int fib4_dump(struct net *net, struct notifier_block *nb)
{
	int err = fib4_rules_dump(net, nb);
	if (err)
		return err;
	return fib_notify(net, nb, nullptr);
}

const struct fib_notifier_ops fib4_notifier_ops_template = {
	.family = AF_INET,
	.fib_seq_read = fib4_seq_read,
	.fib_dump = fib4_dump,
};

int fib4_notifier_init(struct net *net)
{
	struct fib_notifier_ops *ops;
	// Set before registering, since the operations can be asked for the sequence as soon as they
	// are registered.
	net->ipv4.fib_seq = 0;
	ops = fib_notifier_ops_register(&fib4_notifier_ops_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	net->ipv4.notifier_ops = ops;
	return 0;
}

void fib4_notifier_exit(struct net *net) { fib_notifier_ops_unregister(net->ipv4.notifier_ops); }

// Sets up the hash, the notifier operations and the rules. A failure undoes the earlier steps and
// leaves the hash pointer null, so fib_get_table finds nothing rather than freed memory.
int ip_fib_net_init(struct net *net)
{
	int err;
	net->ipv4.fib_table_hash =
		(struct hlist_head *)kzalloc(FIB_TABLE_HASHSZ * sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->ipv4.fib_table_hash)
		return -ENOMEM;
	err = fib4_notifier_init(net);
	if (err)
		goto fail;
	err = fib4_rules_init(net);
	if (err) {
		fib4_notifier_exit(net);
		goto fail;
	}
	return 0;
fail:
	kfree(net->ipv4.fib_table_hash);
	net->ipv4.fib_table_hash = nullptr;
	return err;
}

// Takes RTNL itself, so callers, including the failure path of fib_net_init, must not hold it.
void ip_fib_net_exit(struct net *net)
{
	rtnl_lock();
	fib4_rules_exit(net);
	for (unsigned int i = 0; i < FIB_TABLE_HASHSZ; i++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[i];
		struct hlist_node *tmp;
		struct fib_table *tb;
		hlist_for_each_entry_safe(tb, tmp, head, tb_hlist) {
			hlist_del(&tb->tb_hlist);
			fib_table_flush(net, tb, true);
			fib_free_table(tb);
		}
	}
	net->ipv4.fib_main = nullptr;
	net->ipv4.fib_default = nullptr;
	rtnl_unlock();
	fib4_notifier_exit(net);
	kfree(net->ipv4.fib_table_hash);
	net->ipv4.fib_table_hash = nullptr;
}

// Each label undoes the steps that had succeeded before the failing one, in reverse order.
int fib_net_init(struct net *net)
{
	int error;
	error = ip_fib_net_init(net);
	if (error < 0)
		return error;
	error = nl_fib_lookup_init(net);
	if (error < 0)
		goto out_nlfl;
	error = fib_proc_init(net);
	if (error < 0)
		goto out_proc;
	return 0;
out_proc:
	nl_fib_lookup_exit(net);
out_nlfl:
	ip_fib_net_exit(net);
	return error;
}

void fib_net_exit(struct net *net)
{
	fib_proc_exit(net);
	nl_fib_lookup_exit(net);
	ip_fib_net_exit(net);
}

struct pernet_operations fib_net_ops = {
	.init = fib_net_init,
	.exit = fib_net_exit,
};

} // namespace

// Tells a single listener, as when replaying a dump. Nothing has changed in that case, so the
// sequence number is left alone.
int call_fib4_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	info->family = AF_INET;
	return call_fib_notifier(nb, info->net, event_type, info);
}

int call_fib4_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	ASSERT_RTNL();
	info->family = AF_INET;
	// Raised before listeners are called, so one that reads the sequence from its callback already
	// sees this change counted.
	net->ipv4.fib_seq++;
	return call_fib_notifiers(net, event_type, info);
}

// The order matters: registering the namespace operations runs fib_net_init at once for namespaces
// that already exist, so the trie code must be ready by then, and the hash must exist before a
// notifier or route request can reach the tables.
int ip_fib_init(void)
{
	int err = fib_trie_init();
	if (err)
		return err;
	err = register_pernet_subsys(&fib_net_ops);
	if (err)
		return err;
	register_netdevice_notifier(&fib_netdev_notifier);
	register_inetaddr_notifier(&fib_inetaddr_notifier);
	rtnl_register(PF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, 0);
	rtnl_register(PF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, 0);
	// Only the dump handler is registered here; the slot for answering a single-route request
	// stays empty.
	rtnl_register(PF_INET, RTM_GETROUTE, nullptr, inet_dump_fib, 0);
	return 0;
}
