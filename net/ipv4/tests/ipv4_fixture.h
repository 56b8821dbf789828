// Host tests of IPv4 addresses and the FIB: the network machine as boot starts it, with t0
// (an Ethernet-like device), p0 (a point-to-point one) and lo in the initial namespace;
// address and route requests through the real routing socket; listeners that write down
// what the address chain and the FIB notifier chain announce; and a longest-prefix oracle.
#pragma once

#include "../../core/tests/rtnl_fixture.h"
#include "../fib_internal.h"
#include "../devinet_internal.h"

#include <map>
#include <string>
#include <vector>

#include <ombri/bottom_half.h>
#include <ombri/etherdevice.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>
#include <ombri/inetdevice.h>
#include <ombri/ip_fib.h>
#include <uapi/ombri/if_addr.h>
#include <uapi/ombri/netconf.h>

namespace ipv4_test {

using namespace rtnl_test;

// Builds network devices, turns dotted strings into network-order words and back, sends address
// and route requests through a client, and reads the resulting kernel state as strings that tests
// compare. In the request structs a null pointer or a negative number leaves the attribute out of
// the message, so a default struct is a minimal request. The list readers and the device helpers
// take the RTNL themselves and must be called without it, while find_ifa expects its caller to
// hold it. Time moves when ticks() advances it.
inline netdev_tx_t drop_xmit(struct sk_buff *skb, struct net_device *)
{
	// A transmit routine that returns NETDEV_TX_OK has taken ownership of the packet, so it must
	// free it or the skb leaks.
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops plain_ops = {.ndo_start_xmit = drop_xmit};
inline void t_setup(struct net_device *dev)
{
	ether_setup(dev);
	// Low enough to take IPv4's floor from under it.
	dev->min_mtu = 0;
	dev->netdev_ops = &plain_ops;
	// Unregistering frees the device, which is why drop_dev has no free_netdev call.
	dev->needs_free_netdev = true;
	// The first byte 02 marks a locally administered unicast address. Each device set up here gets
	// the same one, so two of them differ by name and ifindex, not by MAC.
	memcpy(dev->dev_addr, "\x02\x00\x00\x00\x00\x01", 6);
}
inline void p_setup(struct net_device *dev)
{
	dev->netdev_ops = &plain_ops;
	dev->needs_free_netdev = true;
	dev->type = 65534;
	dev->mtu = 1500;
	dev->min_mtu = 68;
	dev->max_mtu = 65535;
	// IFF_NOARP means no neighbour resolution on this link, which fits an address length of 0.
	dev->flags = IFF_POINTOPOINT | IFF_NOARP;
	dev->addr_len = 0;
}

inline struct net_device *make_dev(const char *name, void (*setup)(struct net_device *), bool up = true,
				   struct net *net = &init_net)
{
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, setup);
	EXPECT_NE(dev, nullptr);
	// The namespace must be set before registration, because registering enters the device in that
	// namespace's lists.
	dev_net_set(dev, net);
	rtnl_lock();
	EXPECT_EQ(register_netdevice(dev), 0) << name;
	// dev_change_flags takes the whole flag set, so IFF_UP is added to the flags the setup chose.
	if (up)
		EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
	rtnl_unlock();
	return dev;
}
inline void drop_dev(struct net_device *dev)
{
	rtnl_lock();
	// This starts the removal; the matching rtnl_unlock completes it and frees the device. The
	// caller's pointer is dead once drop_dev returns.
	unregister_netdevice(dev);
	rtnl_unlock();
}

inline __be32 ip(const char *s)
{
	unsigned a, b, c, d;
	EXPECT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << s;
	return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}
inline std::string ip_str(__be32 a)
{
	u32 h = be32_to_cpu(a);
	char buf[20];
	snprintf(buf, sizeof(buf), "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
	return buf;
}

// The machine with t0, p0 and lo up; both devices go at the end of the block.
struct devices {
	struct net_device *t0, *p0, *lo;
	// With up false, t0 and p0 stay down but lo is still brought up. lo belongs to init_net and
	// outlives the block, so a later block may find it up already, hence the flag test.
	devices(bool up = true)
	{
		t0 = make_dev("t0", t_setup, up);
		p0 = make_dev("p0", p_setup, up);
		lo = init_net.loopback_dev;
		rtnl_lock();
		if (!(lo->flags & IFF_UP))
			EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
		rtnl_unlock();
	}
	~devices()
	{
		drop_dev(t0);
		drop_dev(p0);
	}
};

// An address request of the routing protocol.
struct addr_req {
	u8 prefixlen = 24;
	u8 scope = 0;
	u32 flags = 0;
	const char *local = nullptr;
	const char *address = nullptr;
	const char *broadcast = nullptr;
	const char *label = nullptr;
	// Here -1 means absent, so a priority of 0 can still be sent explicitly.
	int rt_priority = -1;
	int preferred = -1, valid = -1; // IFA_CACHEINFO when either is set
};

inline reply addr(client &c, u16 type, u16 flags, struct net_device *dev, const addr_req &r)
{
	struct ifaddrmsg ifm = {};
	ifm.ifa_family = AF_INET;
	ifm.ifa_prefixlen = r.prefixlen;
	ifm.ifa_scope = r.scope;
	// The header has room for the low 8 flag bits. Flags of 0x280 put 0x80 here, and the full
	// value goes into IFA_FLAGS below.
	ifm.ifa_flags = (u8)r.flags;
	ifm.ifa_index = dev ? (u32)dev->ifindex : 0;
	return c.raw(type, flags, &ifm, sizeof(ifm), [&](msg_builder &m) {
		if (r.local) {
			__be32 a = ip(r.local);
			m.attr(IFA_LOCAL, &a, 4);
		}
		if (r.address) {
			__be32 a = ip(r.address);
			m.attr(IFA_ADDRESS, &a, 4);
		}
		if (r.broadcast) {
			__be32 a = ip(r.broadcast);
			m.attr(IFA_BROADCAST, &a, 4);
		}
		if (r.label)
			m.str(IFA_LABEL, r.label);
		if (r.flags > 0xff)
			m.u32_(IFA_FLAGS, r.flags);
		if (r.rt_priority >= 0)
			m.u32_(IFA_RT_PRIORITY, (u32)r.rt_priority);
		if (r.preferred >= 0 || r.valid >= 0) {
			// If just one lifetime is set, the other's -1 turns into 0xFFFFFFFF, the value that
			// means an infinite lifetime.
			struct ifa_cacheinfo ci = {(u32)r.preferred, (u32)r.valid, 0, 0};
			m.attr(IFA_CACHEINFO, &ci, sizeof(ci));
		}
	});
}
// NLM_F_EXCL makes adding an address that is already there an error instead of a change to it.
inline int add_addr(client &c, struct net_device *dev, const char *local, u8 plen, u8 scope = 0)
{
	addr_req r;
	r.local = local;
	r.prefixlen = plen;
	r.scope = scope;
	return addr(c, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, dev, r).err;
}
inline int del_addr(client &c, struct net_device *dev, const char *local, u8 plen)
{
	addr_req r;
	r.local = local;
	r.prefixlen = plen;
	return addr(c, RTM_DELADDR, 0, dev, r).err;
}

// The device's addresses in list order: "local/len" with " sec" for a secondary.
inline std::vector<std::string> addr_list(struct net_device *dev)
{
	std::vector<std::string> out;
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa;
	// A device without IPv4 state gives an empty list, the same as one without addresses.
	if (in_dev)
		in_dev_for_each_ifa_rtnl(ifa, in_dev)
			out.push_back(ip_str(ifa->ifa_local) + "/" + std::to_string(ifa->ifa_prefixlen) +
				      (ifa->ifa_flags & IFA_F_SECONDARY ? " sec" : ""));
	rtnl_unlock();
	return out;
}
// The returned pointer is good while the caller keeps holding the RTNL. Null means either no IPv4
// state on the device or no match.
inline struct in_ifaddr *find_ifa(struct net_device *dev, const char *local)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa;
	if (in_dev)
		in_dev_for_each_ifa_rtnl(ifa, in_dev)
			if (ifa->ifa_local == ip(local))
				return ifa;
	return nullptr;
}

// Every route of a table as "table prefix/len type scope dev src=... metric=..." in
// key order (leaf list order within a key), read from the trie.
inline std::vector<std::string> routes(u32 tb_id, struct net *net = &init_net)
{
	std::vector<std::string> out;
	// Indexed by fa_type, so the order must follow the RTN_* values.
	static const char *const types[] = {"unspec", "unicast", "local", "broadcast", "anycast", "multicast",
					    "blackhole", "unreachable", "prohibit", "throw", "nat", "xresolve"};
	rtnl_lock();
	struct fib_table *tb = fib_get_table(net, tb_id);
	if (tb) {
		struct fib_trie_node *tp = fib_trie_root(tb), *l;
		u32 key = 0;
		// The walk returns the first leaf whose key is at or above the one given, so each round
		// asks for the last key plus one.
		while ((l = fib_trie_leaf_walk(&tp, key))) {
			struct fib_route_alias *fa;
			hlist_for_each_entry(fa, &l->leaf, fa_list) {
				// The local and main tables can share one trie, so a leaf may hold aliases of the
				// other table.
				if (fa->tb_id != tb_id)
					continue;
				struct fib_info *fi = fa->fa_info;
				// fa_slen counts host bits: 8 there prints as /24.
				std::string s = std::to_string(tb_id) + " " + ip_str(cpu_to_be32(l->key)) + "/" +
						std::to_string(32 - fa->fa_slen) + " " + types[fa->fa_type] + " " +
						std::to_string(fi->fib_scope);
				// Just the first nexthop is printed, and fib_nhs is tested first because the array
				// may have no entry.
				if (fi->fib_nhs && fi->fib_nh[0].fib_nh_dev)
					s += std::string(" ") + fi->fib_nh[0].fib_nh_dev->name;
				if (fi->fib_nhs && fi->fib_nh[0].fib_nh_gw_family == AF_INET)
					s += " via " + ip_str(fi->fib_nh[0].fib_nh_gw4);
				if (fi->fib_prefsrc)
					s += " src=" + ip_str(fi->fib_prefsrc);
				if (fi->fib_priority)
					s += " metric=" + std::to_string(fi->fib_priority);
				if (fi->fib_flags & RTNH_F_DEAD)
					s += " dead";
				out.push_back(s);
			}
			key = l->key + 1;
			if (!key)
				break;
		}
	}
	rtnl_unlock();
	return out;
}

// Address chain listener: "up 10.0.0.1" / "down 10.0.0.1".
struct addr_events {
	struct notifier_block nb = {};
	std::vector<std::string> log;
	// Any event other than NETDEV_UP is logged as "down". NOTIFY_DONE lets the rest of the chain
	// run.
	static int call(struct notifier_block *nb, unsigned long ev, void *ptr)
	{
		auto *self = container_of(nb, addr_events, nb);
		auto *ifa = (struct in_ifaddr *)ptr;
		self->log.push_back(std::string(ev == NETDEV_UP ? "up " : "down ") + ip_str(ifa->ifa_local));
		return NOTIFY_DONE;
	}
	addr_events()
	{
		// The callback must be in place before registration, since the chain may call it from then
		// on. The chain keeps a pointer to nb, so the object must stay where it is until its
		// destructor unregisters it.
		nb.notifier_call = call;
		register_inetaddr_notifier(&nb);
	}
	~addr_events() { unregister_inetaddr_notifier(&nb); }
};

// The address group's messages as "new 10.0.0.2/24" / "del 10.0.0.1/24".
inline std::vector<std::string> addr_msgs(listener &l)
{
	std::vector<std::string> out;
	for (auto &m : l.take()) {
		if (m.h.nlmsg_type != RTM_NEWADDR && m.h.nlmsg_type != RTM_DELADDR)
			continue;
		struct ifaddrmsg ifm;
		memcpy(&ifm, m.payload.data(), sizeof(ifm));
		// The attributes start after the 8 bytes of struct ifaddrmsg. A message without IFA_LOCAL
		// prints as 0.0.0.0.
		auto a = attrs_of(m.payload, 8);
		__be32 local = 0;
		if (a.count(IFA_LOCAL))
			memcpy(&local, a[IFA_LOCAL].data(), 4);
		out.push_back(std::string(m.h.nlmsg_type == RTM_NEWADDR ? "new " : "del ") + ip_str(local) + "/" +
			      std::to_string(ifm.ifa_prefixlen));
	}
	return out;
}

// A route request of the routing protocol.
struct route_req {
	const char *dst = "0.0.0.0";
	u8 dst_len = 0;
	u8 tos = 0;
	u8 type = RTN_UNICAST;
	u8 scope = RT_SCOPE_UNIVERSE;
	u8 protocol = RTPROT_BOOT;
	u32 table = RT_TABLE_MAIN;
	struct net_device *oif = nullptr;
	const char *gw = nullptr;
	const char *prefsrc = nullptr;
	int priority = -1;
	bool multipath = false;
	int nh_id = 0;
};
inline reply route(client &c, u16 type, u16 flags, const route_req &r)
{
	struct rtmsg rtm = {};
	rtm.rtm_family = AF_INET;
	rtm.rtm_dst_len = r.dst_len;
	rtm.rtm_tos = r.tos;
	// The header's table field is 8 bits wide, so an id of 256 or more is marked RT_TABLE_COMPAT
	// and the real number travels in RTA_TABLE.
	rtm.rtm_table = r.table < 256 ? (u8)r.table : RT_TABLE_COMPAT;
	rtm.rtm_protocol = r.protocol;
	rtm.rtm_scope = r.scope;
	rtm.rtm_type = r.type;
	return c.raw(type, flags, &rtm, sizeof(rtm), [&](msg_builder &m) {
		__be32 d = ip(r.dst);
		m.attr(RTA_DST, &d, 4);
		m.u32_(RTA_TABLE, r.table);
		if (r.oif)
			m.u32_(RTA_OIF, (u32)r.oif->ifindex);
		if (r.gw) {
			__be32 g = ip(r.gw);
			m.attr(RTA_GATEWAY, &g, 4);
		}
		if (r.prefsrc) {
			__be32 g = ip(r.prefsrc);
			m.attr(RTA_PREFSRC, &g, 4);
		}
		if (r.priority >= 0)
			m.u32_(RTA_PRIORITY, (u32)r.priority);
		if (r.multipath) {
			// One hop whose length of 8 covers just the rtnexthop header, with no attributes and
			// no device.
			struct rtnexthop nh = {8, 0, 0, 0};
			m.attr(RTA_MULTIPATH, &nh, sizeof(nh));
		}
		if (r.nh_id)
			m.u32_(RTA_NH_ID, (u32)r.nh_id);
	});
}

// FIB_LOOKUP_NOREF takes no reference on the route, so res must be used before anything can delete
// it. A missing table gives -ENOENT, which differs from the -EAGAIN of a table without a match.
inline int lookup(u32 tb_id, const char *dst, struct fib_result *res, u8 tos = 0, struct net *net = &init_net)
{
	struct flowi4 fl = {};
	fl.daddr = ip(dst);
	fl.flowi4_tos = tos;
	rcu_read_lock();
	struct fib_table *tb = fib_get_table(net, tb_id);
	int err = tb ? fib_table_lookup(tb, &fl, res, FIB_LOOKUP_NOREF) : -ENOENT;
	rcu_read_unlock();
	return err;
}

// Virtual time: n ticks with the timers they make due, then the work those timers queued.
inline void ticks(unsigned long n)
{
	while (n--) {
		// Time moves one jiffy at a time so that a timer that re-arms itself for the next tick
		// fires again within the same call.
		jiffies_advance(1);
		// The timer handler is called directly, so bottom halves are turned off around it as they
		// would be in a softirq.
		local_bh_disable();
		timer_softirq_action(nullptr);
		local_bh_enable();
	}
	flush_workqueue(system_power_efficient_wq);
}

inline bool has(const std::vector<std::string> &v, const std::string &s)
{
	for (auto &x : v)
		if (x == s)
			return true;
	return false;
}
inline bool mentions(const std::vector<std::string> &v, const std::string &s)
{
	for (auto &x : v)
		if (x.find(s) != std::string::npos)
			return true;
	return false;
}

} // namespace ipv4_test
