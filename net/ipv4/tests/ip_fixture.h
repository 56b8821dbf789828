// Host tests of IPv4's packet layer: the routes' machine with packets injected as a
// device's receive softirq hands them up, test handlers registered in the protocol table,
// and the namespace's IP counters read as sums over the CPUs.
#pragma once

#include "route_fixture.h"

#include <ombri/bottom_half.h>
#include <ombri/ip.h>
#include <ombri/protocol.h>

namespace ip_test {

using namespace route_test;

// A header with a valid checksum over what `ip_packet` built.
inline struct sk_buff *ip_checked(struct net_device *dev, const char *src, const char *dst, u8 proto = 253,
				  u8 tos = 0, std::vector<u8> payload = std::vector<u8>(8, 0x5a))
{
	struct sk_buff *skb = ip_packet(dev, src, dst, proto, tos, std::move(payload));
	struct iphdr *iph = ip_hdr(skb);
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
	skb->skb_iif = dev->ifindex;
	return skb;
}

// As the receive softirq calls the packet type: bottom halves off, under RCU.
inline int inject(struct sk_buff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	int ret = ip_rcv(skb, skb->dev, nullptr, skb->dev);
	rcu_read_unlock();
	local_bh_enable();
	return ret;
}

inline void inject_list(std::vector<struct sk_buff *> skbs)
{
	struct list_head head;
	INIT_LIST_HEAD(&head);
	for (auto *skb : skbs)
		list_add_tail(&skb->list, &head);
	local_bh_disable();
	rcu_read_lock();
	ip_list_rcv(&head, nullptr, nullptr);
	rcu_read_unlock();
	local_bh_enable();
}

// What test handlers received: the protocol slot, the device and the transport bytes.
struct delivered {
	int proto;
	struct net_device *dev;
	std::vector<u8> payload;
	u8 ttl;
};

inline std::vector<delivered> *delivery_log;

// A handler in protocol slot N, removed at the end of the block. It keeps what reaches it
// and answers `answer` (a negative one re-dispatches).
template <int N> struct handler {
	static inline int answer;
	struct net_protocol prot = {};
	static int take(struct sk_buff *skb)
	{
		if (delivery_log)
			delivery_log->push_back(
				{N, skb->dev, std::vector<u8>(skb->data, skb->data + skb->len), ip_hdr(skb)->ttl});
		if (answer < 0)
			return answer;
		consume_skb(skb);
		return 0;
	}
	explicit handler(int a = 0)
	{
		prot.handler = take;
		prot.netns_ok = 1;
		answer = a;
		EXPECT_EQ(inet_add_protocol(&prot, N), 0) << N;
	}
	~handler() { EXPECT_EQ(inet_del_protocol(&prot, N), 0) << N; }
};

struct delivery_recorder {
	std::vector<delivered> got;
	delivery_recorder() { delivery_log = &got; }
	~delivery_recorder() { delivery_log = nullptr; }
};

// The receive machine: t0 holding 10.0.0.1/24, t1 holding 10.1.0.1/24.
inline void run(std::function<void(client &, devices &, struct net_device *t1)> fn)
{
	route_test::run([&](user_memory &um) {
		devices d;
		client c(um);
		struct net_device *t1 = make_dev("t1", t_setup);
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		EXPECT_EQ(add_addr(c, t1, "10.1.0.1", 24), 0);
		fn(c, d, t1);
		drop_dev(t1);
	});
}

} // namespace ip_test
