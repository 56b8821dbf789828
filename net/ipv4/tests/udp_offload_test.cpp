// UDP's offload entry by direct calls (IPv4's own offload is not in the device path yet):
// a datagram built with a segment size is cut into datagrams whose lengths and sums scapy
// accepts, and a packet no longer than one segment is refused.
#include <gtest/gtest.h>

#include "udp_fixture.h"

using namespace udp_test;

namespace {

// A datagram as the send path leaves it for segmentation: link-less, the IPv4 and UDP
// headers in the head, the sum left to a device.
struct sk_buff *gso_datagram(unsigned int payload, unsigned int mss)
{
	struct sk_buff *skb = alloc_skb(payload + 128, GFP_KERNEL);
	skb_reserve(skb, 64);
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put_zero(skb, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = ip("10.0.0.1");
	iph->daddr = ip("10.0.0.2");
	iph->tot_len = cpu_to_be16((u16)(28 + payload));
	skb_set_transport_header(skb, 20);
	struct udphdr *uh = (struct udphdr *)skb_put_zero(skb, 8);
	uh->source = cpu_to_be16(5000);
	uh->dest = cpu_to_be16(7);
	uh->len = cpu_to_be16((u16)(8 + payload));
	u8 *p = (u8 *)skb_put(skb, payload);
	for (unsigned int i = 0; i < payload; i++)
		p[i] = (u8)i;
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = 6;
	uh->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, 8 + payload, IPPROTO_UDP, 0);
	skb_shinfo(skb)->gso_size = (unsigned short)mss;
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
	skb_shinfo(skb)->gso_segs = (unsigned short)((payload + mss - 1) / mss);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	// As the device layer's entry and IPv4's hand it over: the segmentation block set at
	// the (empty) link header, the data at the UDP header.
	SKB_GSO_CB(skb)->mac_offset = (int)skb_headroom(skb);
	SKB_GSO_CB(skb)->encap_level = 0;
	skb->mac_len = 0;
	__skb_pull(skb, 20);
	return skb;
}

TEST(UdpOffload, SegmentsCarryTheirOwnLengthsAndSums)
{
	run([](client &, struct net_device *, recorder &) {
		struct sk_buff *skb = gso_datagram(3400, 1000);
		struct sk_buff *segs = udp4_offload_segment(skb, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(segs));
		consume_skb(skb);
		std::vector<sent_frame> frames;
		unsigned int n = 0;
		for (struct sk_buff *seg = segs, *next; seg; seg = next, n++) {
			next = seg->next;
			// IPv4's half of the work, which its own offload does: the length and header sum.
			struct iphdr *iph = ip_hdr(seg);
			iph->tot_len = cpu_to_be16((u16)(seg->len - skb_network_offset(seg)));
			iph->id = cpu_to_be16((u16)n);
			ip_send_check(iph);
			std::vector<u8> bytes(14, 0);
			bytes[12] = 0x08;
			std::vector<u8> body(seg->len - (unsigned int)skb_network_offset(seg));
			ASSERT_EQ(skb_copy_bits(seg, skb_network_offset(seg), body.data(), (int)body.size()), 0);
			bytes.insert(bytes.end(), body.begin(), body.end());
			frames.push_back({bytes, nullptr});
			kfree_skb(seg);
		}
		ASSERT_EQ(n, 4u);
		auto d = scapy_decode(frames);
		ASSERT_EQ(d.size(), 4u);
		const unsigned int lens[] = {1008, 1008, 1008, 408};
		for (unsigned int i = 0; i < 4; i++) {
			EXPECT_EQ(d[i].len, lens[i]) << i;
			EXPECT_EQ(d[i].ok, 1) << "scapy's sum, segment " << i;
			ASSERT_EQ(d[i].payload.size(), lens[i] - 8) << i;
			EXPECT_EQ(d[i].payload[0], (u8)(i * 1000)) << i;
		}

		struct sk_buff *one = gso_datagram(1000, 1000);
		EXPECT_EQ(udp4_offload_segment(one, 0), ERR_PTR(-EINVAL)) << "8 + 1000 is one segment";
		kfree_skb(one);
		struct sk_buff *two = gso_datagram(1001, 1000);
		struct sk_buff *s2 = udp4_offload_segment(two, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(s2));
		EXPECT_EQ(s2->next ? be16_to_cpu(udp_hdr(s2->next)->len) : 0, 9) << "the last one byte";
		consume_skb(two);
		kfree_skb_list(s2);
	});
}

// The receive side as a device's poll hands packets to GRO, with IPv4's layer done by hand:
// the held packets of the same addresses are candidates, the UDP header follows a 20-byte
// IPv4 header.
struct gro_run {
	struct list_head held;
	std::vector<struct sk_buff *> out; // completed or passed up, in order
	gro_run() { INIT_LIST_HEAD(&held); }
	void complete(struct sk_buff *p)
	{
		if (NAPI_GRO_CB(p)->count > 1) {
			EXPECT_EQ(udp4_offload_gro_complete(p, 20), 0);
			struct iphdr *iph = ip_hdr(p);
			iph->tot_len = cpu_to_be16((u16)p->len);
			ip_send_check(iph);
		} else {
			skb_shinfo(p)->gso_size = 0;
		}
		out.push_back(p);
	}
	void receive(struct sk_buff *skb)
	{
		memset(skb->cb, 0, sizeof(skb->cb));
		NAPI_GRO_CB(skb)->data_offset = 20;
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, 20);
		struct sk_buff *p;
		list_for_each_entry(p, &held, list) {
			NAPI_GRO_CB(p)->same_flow = 1;
			NAPI_GRO_CB(p)->flush = 0;
		}
		rcu_read_lock();
		struct sk_buff *pp = udp4_offload_gro_receive(&held, skb);
		rcu_read_unlock();
		if (pp) {
			skb_list_del_init(pp);
			complete(pp);
		}
		if (NAPI_GRO_CB(skb)->same_flow)
			return;
		if (NAPI_GRO_CB(skb)->flush) {
			out.push_back(skb);
			return;
		}
		NAPI_GRO_CB(skb)->count = 1;
		NAPI_GRO_CB(skb)->last = skb;
		skb_shinfo(skb)->gso_size = (unsigned short)skb_gro_len(skb);
		list_add(&skb->list, &held);
	}
	void flush()
	{
		while (!list_empty(&held)) {
			struct sk_buff *p = list_last_entry(&held, struct sk_buff, list);
			skb_list_del_init(p);
			complete(p);
		}
	}
};

TEST(UdpOffload, OneFlowMergesForAUdpGroSocket)
{
	run([](client &c, struct net_device *c0, recorder &) {
		udp_socket s;
		ASSERT_EQ(s.bind("0.0.0.0", 56), 0);
		ASSERT_EQ(s.setopt(SOL_UDP, UDP_GRO, 1), 0);
		EXPECT_EQ(s.getopt(SOL_UDP, UDP_GRO).val, 1);
		const std::string full = "17 10.0.0.2 10.0.0.1 5000 56 1000 ok";
		const std::string shorter = "17 10.0.0.2 10.0.0.1 5000 56 500 ok";
		const std::string unsummed = "17 10.0.0.2 10.0.0.1 5000 56 1000 zero";
		prepare({full, shorter, unsummed});
		gro_run g;
		for (int i = 0; i < 66; i++)
			g.receive(rx_packet(c0, scapy_packet(full)));
		g.receive(rx_packet(c0, scapy_packet(shorter)));
		g.receive(rx_packet(c0, scapy_packet(unsummed)));
		g.flush();
		ASSERT_EQ(g.out.size(), 3u);
		EXPECT_EQ(g.out[0]->len, 20u + 8 + 64000) << "64 datagrams at most";
		EXPECT_EQ(g.out[1]->len, 20u + 8 + 2500) << "a shorter one ends the merge";
		EXPECT_EQ(g.out[2]->len, 20u + 8 + 1000) << "checksum 0 never merges";
		for (struct sk_buff *skb : g.out)
			inject(skb);
		struct want {
			int len, gro;
		};
		for (want w : {want{64000, 1000}, want{2500, 1000}, want{1000, -1}}) {
			in_msg m(c.um, 70000);
			int ret = s.sock->ops->recvmsg(s.sock, &m.msg, m.data.size(), MSG_DONTWAIT);
			EXPECT_EQ(ret, w.len);
			int gro = -1;
			for (auto &cm : m.cmsgs())
				if (cm.level == SOL_UDP && cm.type == UDP_GRO && cm.data.size() >= 4)
					memcpy(&gro, cm.data.data(), 4);
			EXPECT_EQ(gro, w.gro) << w.len;
			if (ret > 0)
				for (int i = 0; i < ret; i += 997)
					ASSERT_EQ(m.data[i], (u8)(i % 1000 % 256)) << i;
		}
	});
}

TEST(UdpOffload, WithoutUdpGroDatagramsStaySingle)
{
	run([](client &, struct net_device *c0, recorder &) {
		udp_socket s;
		ASSERT_EQ(s.bind("0.0.0.0", 57), 0);
		const std::string full = "17 10.0.0.2 10.0.0.1 5000 57 1000 ok";
		prepare({full});
		gro_run g;
		for (int i = 0; i < 4; i++)
			g.receive(rx_packet(c0, scapy_packet(full)));
		g.flush();
		EXPECT_EQ(g.out.size(), 4u) << "nothing merges for a socket that does not take it";
		for (struct sk_buff *skb : g.out)
			inject(skb);
		EXPECT_EQ(s.queued(), 4);
	});
}

} // namespace
