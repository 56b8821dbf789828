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

// An IPv4 packet of the given bytes as a device hands it up.
inline struct sk_buff *ip_from_bytes(struct net_device *dev, const std::vector<u8> &bytes)
{
	struct sk_buff *skb = alloc_skb(64 + (unsigned int)bytes.size(), GFP_KERNEL);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	memset(skb->cb, 0, sizeof(skb->cb));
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
	u8 tos;
};

inline std::vector<delivered> *delivery_log;

// A packet's bytes from its data on, paged and listed parts included.
inline std::vector<u8> linear(const struct sk_buff *skb)
{
	std::vector<u8> b(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), (int)skb->len), 0);
	return b;
}

// A fragment from 10.0.0.2 to 10.0.0.1 on dev: `len` bytes of the datagram `id` starting at
// byte `offset` (the bytes count up from the datagram's start), MF unless `last`.
inline struct sk_buff *fragment(struct net_device *dev, u16 id, unsigned int offset, unsigned int len, bool last,
				u8 tos = 0, const char *src = "10.0.0.2")
{
	std::vector<u8> bytes(len);
	for (unsigned int i = 0; i < len; i++)
		bytes[i] = (u8)(offset + i);
	struct sk_buff *skb = ip_packet(dev, src, "10.0.0.1", 253, tos, bytes);
	struct iphdr *iph = ip_hdr(skb);
	iph->id = cpu_to_be16(id);
	iph->frag_off = cpu_to_be16((u16)((offset / 8) | (last ? 0 : IP_MF)));
	ip_send_check(iph);
	skb->skb_iif = dev->ifindex;
	return skb;
}

// A handler in protocol slot N, removed at the end of the block. It keeps what reaches it
// and answers `answer` (a negative one re-dispatches).
template <int N> struct handler {
	static inline int answer;
	struct net_protocol prot = {};
	static int take(struct sk_buff *skb)
	{
		if (delivery_log)
			delivery_log->push_back(
				{N, skb->dev, linear(skb), ip_hdr(skb)->ttl, ip_hdr(skb)->tos});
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
		// Queues a case left unfinished time out here, not in the next case.
		neigh_test::ticks(8500);
		drop_dev(t1);
	});
}

// A device that keeps every frame it is given: its bytes and the buffer's head, so that a
// test can tell a buffer sent as it was from a copy.
struct sent_frame {
	std::vector<u8> bytes;
	const void *head;
	// The header sits 14 bytes in: read it through an aligned copy.
	struct iphdr ip() const
	{
		struct iphdr h;
		memcpy(&h, bytes.data() + ETH_HLEN, sizeof(h));
		return h;
	}
	unsigned int tot_len() const { return be16_to_cpu(ip().tot_len); }
	unsigned int frag_off() const { return be16_to_cpu(ip().frag_off); }
	bool csum_ok() const
	{
		u32 words[15];
		memcpy(words, bytes.data() + ETH_HLEN, ip().ihl * 4u);
		return ip_fast_csum(words, ip().ihl) == 0;
	}
	std::vector<u8> payload() const
	{
		return std::vector<u8>(bytes.begin() + ETH_HLEN + ip().ihl * 4, bytes.begin() + ETH_HLEN + tot_len());
	}
};
inline std::vector<sent_frame> *capture_log;
inline netdev_tx_t capture_xmit(struct sk_buff *skb, struct net_device *)
{
	if (capture_log) {
		std::vector<u8> b(skb->len);
		EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), (int)skb->len), 0);
		capture_log->push_back({b, skb->head});
	}
	consume_skb(skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops capture_ops = {.ndo_start_xmit = capture_xmit};
inline void c_setup(struct net_device *dev)
{
	t_setup(dev);
	dev->netdev_ops = &capture_ops;
	memcpy(dev->dev_addr, "\x02\x00\x00\x00\x00\x0c", 6);
}
struct capture {
	std::vector<sent_frame> frames;
	capture() { capture_log = &frames; }
	~capture() { capture_log = nullptr; }
};

// A permanent neighbour entry in the ARP slot.
inline void permanent_neigh(struct net_device *dev, const char *addr)
{
	static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x99};
	__be32 key = ip(addr);
	struct neighbour *n = __neigh_create(&neigh_test::test_tbl, &key, dev, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(n));
	EXPECT_EQ(neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
	neigh_release(n);
}

// A locally built datagram as a transport hands it to ip_local_out: 20-byte header at the
// data with the route attached, `len` payload bytes counting up from `seed`.
inline struct sk_buff *out_packet(struct rtable *rt, const char *src, const char *dst, unsigned int len,
				  u16 frag_off = 0, u8 ttl = 64, u8 seed = 0)
{
	struct sk_buff *skb = alloc_skb(len + 20 + 128, GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	skb_reserve(skb, 128);
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put_zero(skb, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = ttl;
	iph->protocol = 253;
	iph->frag_off = cpu_to_be16(frag_off);
	iph->saddr = ip(src);
	iph->daddr = ip(dst);
	skb_set_transport_header(skb, 20);
	u8 *p = (u8 *)skb_put(skb, len);
	for (unsigned int i = 0; i < len; i++)
		p[i] = (u8)(seed + i);
	skb_dst_set(skb, &rt->dst);
	return skb;
}

// The output machine: c0 (a capturing device) holding 10.0.0.1/24 with a permanent
// neighbour 10.0.0.2.
inline void run_out(std::function<void(client &, struct net_device *c0)> fn)
{
	route_test::run([&](user_memory &um) {
		client c(um);
		struct net_device *c0 = make_dev("c0", c_setup);
		EXPECT_EQ(add_addr(c, c0, "10.0.0.1", 24), 0);
		permanent_neigh(c0, "10.0.0.2");
		fn(c, c0);
		drop_dev(c0);
	});
}

} // namespace ip_test
