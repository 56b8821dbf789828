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

} // namespace
