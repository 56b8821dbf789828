// Host tests of IPv4 routes: the IPv4 machine of ipv4_fixture.h with the test neighbour
// table in the ARP slot, IPv4 packets built byte by byte, a hook that records the ICMP
// messages and IP counters the routes would send and count, and the route-cache counters
// summed over the CPUs.
#pragma once

#include "../../core/tests/neigh_fixture.h"
#include "ipv4_fixture.h"
#include "../route_internal.h"

#include <ombri/icmp.h>
#include <ombri/route.h>
#include <uapi/ombri/icmp.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/ip.h>

namespace route_test {

using namespace ipv4_test;

struct icmp_sent {
	unsigned long tick;
	int type, code;
	__be32 info;
	std::vector<u8> quoted; // the first 28 bytes the message quotes: the IPv4 header and 8 more
};

// The ICMP messages IPv4 builds, read from each message as ICMP pushes it out (the test
// devices' neighbours are never resolved, so most never reach a device).
struct recorder {
	std::vector<icmp_sent> icmp;
	struct icmp_test_hook hook = {};
	static recorder *self;
	static void on_icmp(const struct sk_buff *msg)
	{
		struct icmphdr h;
		int off = skb_transport_offset(msg);
		if (skb_copy_bits(msg, off, &h, sizeof(h)))
			return;
		long avail = (long)msg->len - off - (long)sizeof(h);
		long n = avail < 0 ? 0 : avail < 28 ? avail : 28;
		std::vector<u8> quoted((size_t)n);
		if (n)
			EXPECT_EQ(skb_copy_bits(msg, off + (int)sizeof(h), quoted.data(), (int)n), 0);
		self->icmp.push_back({jiffies, h.type, h.code, h.un.gateway, quoted});
	}
	recorder()
	{
		self = this;
		hook.icmp_sent = on_icmp;
		__atomic_store_n(&icmp_test_hook, &hook, __ATOMIC_RELEASE);
	}
	~recorder()
	{
		__atomic_store_n(&icmp_test_hook, nullptr, __ATOMIC_RELEASE);
		self = nullptr;
	}
};

// A counter of the namespace's IP block, summed over the CPUs.
inline u64 ip_stat(int field, struct net *net = &init_net) { return snmp_fold_field(net->mib.ip_statistics, field); }
inline u64 ext_stat(int field, struct net *net = &init_net) { return snmp_fold_field(net->mib.net_statistics, field); }
inline recorder *recorder::self;

// An IPv4 packet as a device hands it up: network header at the data, the given protocol
// and 8 bytes behind the header.
inline struct sk_buff *ip_packet(struct net_device *dev, const char *src, const char *dst, u8 proto = IPPROTO_UDP,
				 u8 tos = 0, std::vector<u8> payload = std::vector<u8>(8, 0))
{
	struct sk_buff *skb = alloc_skb(256 + (unsigned int)payload.size(), GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put_zero(skb, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = tos;
	iph->ttl = 64;
	iph->protocol = proto;
	iph->tot_len = cpu_to_be16((u16)(20 + payload.size()));
	iph->saddr = ip(src);
	iph->daddr = ip(dst);
	skb_set_transport_header(skb, 20);
	if (!payload.empty())
		memcpy(skb_put(skb, (unsigned int)payload.size()), payload.data(), payload.size());
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = dev;
	memset(skb->cb, 0, sizeof(skb->cb));
	return skb;
}

// Input resolution of a packet from src to dst arriving on dev.
inline int route_in(struct sk_buff *skb, struct net_device *dev)
{
	const struct iphdr *iph = (const struct iphdr *)skb_network_header(skb);
	return ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
}

inline bool dst_noref(const struct sk_buff *skb) { return skb->_skb_refdst & SKB_DST_NOREF; }

inline struct rtable *route_out(const char *dst, const char *src = "0.0.0.0", int oif = 0, u8 tos = 0,
				struct net *net = &init_net)
{
	struct flowi4 fl4 = {};
	fl4.daddr = ip(dst);
	fl4.saddr = ip(src);
	fl4.flowi4_oif = oif;
	fl4.flowi4_tos = tos;
	return ip_route_output_key(net, &fl4);
}

inline struct rt_cache_stat stats()
{
	struct rt_cache_stat sum = {};
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rt_cache_stat s;
		ip_rt_stat_read(cpu, &s);
		sum.in_slow_tot += s.in_slow_tot;
		sum.in_slow_mc += s.in_slow_mc;
		sum.in_no_route += s.in_no_route;
		sum.in_brd += s.in_brd;
		sum.in_martian_dst += s.in_martian_dst;
		sum.in_martian_src += s.in_martian_src;
		sum.out_slow_tot += s.out_slow_tot;
		sum.out_slow_mc += s.out_slow_mc;
	}
	return sum;
}

inline void set_conf(struct net_device *dev, int attr, int value)
{
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	EXPECT_NE(in_dev, nullptr);
	if (in_dev)
		in_dev->cnf.data[attr - 1] = value;
	rtnl_unlock();
}
inline void set_all(int attr, int value) { init_net.ipv4.devconf_all->data[attr - 1] = value; }

// The routes' machine: IPv4 up with the test neighbour table in the ARP slot.
inline void run(std::function<void(user_memory &)> fn)
{
	rtnl_test::run([&](user_memory &um) {
		neigh_test::table_up();
		neigh_test::reset();
		fn(um);
		neigh_test::reset();
		rcu_barrier();
	});
}

// A route over an IPv4 gateway.
inline int gw_route(client &c, const char *dst, u8 dst_len, const char *gw, u32 table = RT_TABLE_MAIN)
{
	route_req r;
	r.dst = dst;
	r.dst_len = dst_len;
	r.gw = gw;
	r.table = table;
	return route(c, RTM_NEWROUTE, NLM_F_CREATE, r).err;
}

// A route query: the rtmsg and what `fill` adds.
inline reply get_route(client &c, struct rtmsg rtm, std::function<void(msg_builder &)> fill = nullptr)
{
	return c.raw(RTM_GETROUTE, 0, &rtm, sizeof(rtm), fill);
}

inline std::map<int, std::vector<u8>> route_attrs(const message &m) { return attrs_of(m.payload, sizeof(struct rtmsg)); }
inline u32 attr_u32(const std::vector<u8> &v)
{
	u32 x = 0;
	memcpy(&x, v.data(), v.size() < 4 ? v.size() : 4);
	return x;
}

} // namespace route_test
