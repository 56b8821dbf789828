// Software TSO: per-segment headers written from a packet laid out by hand (link, network
// and TCP headers, payload in the head and in fragments), and the limit of the driver's
// header buffer.
#include <gtest/gtest.h>

#include "skb_fixture.h"

#include <ombri/tso.h>
#include <ombri/unaligned.h>
#include <uapi/ombri/if_ether.h>

namespace {

using namespace skb_test;

// Headers of one test packet: `tags` 802.1Q tags, IPv4 or IPv6, a TCP header of `tcp_len`.
struct shape {
	int tags;
	bool ipv6;
	int tcp_len;
};

struct built {
	std::vector<u8> bytes;
	int nh, th, hdr_len;
};

built headers(const shape &s, u8 tcp_flags)
{
	built b;
	std::vector<u8> &p = b.bytes;
	for (int i = 0; i < 12; i++)
		p.push_back((u8)(0x10 + i));
	u16 inner = s.ipv6 ? ETH_P_IPV6 : ETH_P_IP;
	for (int t = 0; t < s.tags; t++) {
		p.push_back(0x81), p.push_back(0x00);	// the tag's protocol
		p.push_back(0x00), p.push_back((u8)(t + 1)); // its control information
	}
	p.push_back((u8)(inner >> 8)), p.push_back((u8)inner);
	b.nh = (int)p.size();
	if (!s.ipv6) {
		u8 ip[20] = {0x45, 0, 0xff, 0xff, 0x12, 0x34, 0x40, 0, 64, 6, 0xaa, 0xbb, 10, 0, 0, 1, 10, 0, 0, 2};
		p.insert(p.end(), ip, ip + 20);
	} else {
		u8 ip[40] = {0x60, 0, 0, 0, 0xff, 0xff, 6, 64};
		for (int i = 8; i < 40; i++)
			ip[i] = (u8)i;
		p.insert(p.end(), ip, ip + 40);
	}
	b.th = (int)p.size();
	std::vector<u8> tcp((size_t)s.tcp_len, 0x01); // options: no-ops
	put_unaligned_be16(1000, &tcp[0]);
	put_unaligned_be16(80, &tcp[2]);
	put_unaligned_be32(0xfffffc00, &tcp[4]); // the sequence wraps during the packet
	tcp[12] = (u8)((s.tcp_len / 4) << 4);
	tcp[13] = tcp_flags;
	p.insert(p.end(), tcp.begin(), tcp.end());
	b.hdr_len = (int)p.size();
	return b;
}

class Tso : public skb_fixture {
protected:
	struct sk_buff *packet(const built &b, const layout &lay, size_t payload)
	{
		std::vector<u8> bytes = b.bytes;
		std::vector<u8> data = pattern(payload, 3);
		bytes.insert(bytes.end(), data.begin(), data.end());
		struct sk_buff *skb = build(lay, bytes);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, b.nh);
		skb_set_transport_header(skb, b.th);
		skb->mac_len = 0; // no MAC length recorded: tags are walked from the Ethernet header
		skb->protocol = cpu_to_be16((u16)(bytes[12] << 8 | bytes[13]));
		return skb;
	}
};

// The IPv4 packet with FIN, PSH and RST set: every segment but the last loses the three;
// identification grows per header; total length and sequence follow each segment's size.
TEST_F(Tso, Ipv4SegmentsPatchLengthIdSequenceAndFlags)
{
	built b = headers({0, false, 32}, 0x1d); // FIN | RST | PSH | ACK
	// Payload: 100 bytes in the head, then fragments of 900 and 1000.
	struct sk_buff *skb = packet(b, {64, (unsigned)b.hdr_len + 100, {{100, 900}, {0, 1000}}, {}}, 2000);
	skb_shinfo(skb)->gso_segs = 3;
	EXPECT_EQ(tso_count_descs(skb), 8);
	struct tso_t tso;
	ASSERT_EQ(tso_start(skb, &tso), 66);
	EXPECT_FALSE(tso.ipv6);
	EXPECT_EQ(tso.size, 100u);
	EXPECT_EQ(tso.data, skb->data + 66);

	const int sizes[] = {700, 700, 600};
	const u32 seqs[] = {0xfffffc00, 0xfffffebc, 0x00000178};
	const u16 ids[] = {0x1234, 0x1235, 0x1236};
	const u16 tot[] = {752, 752, 652};
	const u8 flags[] = {0x10, 0x10, 0x1d};
	std::vector<u8> sent;
	for (int seg = 0; seg < 3; seg++) {
		char hdr[TSO_HEADER_SIZE];
		tso_build_hdr(skb, hdr, &tso, sizes[seg], seg == 2);
		const u8 *h = (const u8 *)hdr;
		EXPECT_EQ(get_unaligned_be16(h + 14 + 2), tot[seg]) << seg;
		EXPECT_EQ(get_unaligned_be16(h + 14 + 4), ids[seg]) << seg;
		EXPECT_EQ(get_unaligned_be32(h + 34 + 4), seqs[seg]) << seg;
		EXPECT_EQ(h[34 + 13], flags[seg]) << seg;
		EXPECT_EQ(0, memcmp(h, b.bytes.data(), 14)) << "the link header is copied";
		EXPECT_EQ(h[14 + 10], 0xaa) << "the checksum is the hardware's";
		// Walk this segment's payload the way a driver does, piece by piece.
		int left = sizes[seg];
		while (left) {
			int n = (int)std::min<size_t>(tso.size, (size_t)left);
			ASSERT_GT(n, 0);
			sent.insert(sent.end(), (u8 *)tso.data, (u8 *)tso.data + n);
			tso_build_data(skb, &tso, n);
			left -= n;
		}
	}
	EXPECT_EQ(sent, pattern(2000, 3)) << "the pieces cover the payload in order";
	EXPECT_EQ(tso.next_frag_idx, 2);
	kfree_skb(skb);
}

// A payload only in fragments starts at the first fragment; a tag around IPv6 is seen
// through, and IPv6 headers get a payload length and no identification.
TEST_F(Tso, TaggedIpv6FromFragments)
{
	built b = headers({1, true, 20}, 0x18);
	struct sk_buff *skb = packet(b, {64, (unsigned)b.hdr_len, {{300, 800}, {0, 400}}, {}}, 1200);
	struct tso_t tso;
	ASSERT_EQ(tso_start(skb, &tso), 78);
	EXPECT_TRUE(tso.ipv6);
	EXPECT_EQ(tso.next_frag_idx, 1);
	EXPECT_EQ(tso.size, 800u);
	EXPECT_EQ(tso.data, skb_frag_address(&skb_shinfo(skb)->frags[0]));
	char hdr[TSO_HEADER_SIZE];
	memset(hdr, 0x5a, sizeof(hdr));
	tso_build_hdr(skb, hdr, &tso, 800, false);
	const u8 *h = (const u8 *)hdr;
	EXPECT_EQ(get_unaligned_be16(h + 18 + 4), 820);
	EXPECT_EQ(0, memcmp(h + 18, b.bytes.data() + 18, 4)) << "version and flow label stay";
	EXPECT_EQ(h[58 + 13], 0x10) << "PSH cleared before the last segment";
	EXPECT_EQ(h[78], 0x5a) << "nothing past the headers";
	tso_build_data(skb, &tso, 800);
	EXPECT_EQ(tso.next_frag_idx, 2);
	EXPECT_EQ(tso.size, 400u);
	tso_build_hdr(skb, hdr, &tso, 400, true);
	EXPECT_EQ(get_unaligned_be16(h + 18 + 4), 420);
	EXPECT_EQ(get_unaligned_be32(h + 58 + 4), 0xfffffc00u + 800);
	EXPECT_EQ(h[58 + 13], 0x18);
	kfree_skb(skb);
}

// Headers longer than the driver's buffer are reported by tso_start and never written;
// 126 bytes (the longest that fits, as link headers are 14 bytes) are written in full.
TEST_F(Tso, HeadersBeyondTheBufferAreNotWritten)
{
	struct row {
		shape s;
		int hdr_len;
		bool written;
	} rows[] = {
		{{3, true, 60}, 126, true},
		{{4, true, 60}, 130, false},
		{{7, true, 60}, 142, false},
	};
	std::string log;
	for (const row &r : rows) {
		built b = headers(r.s, 0x10);
		struct sk_buff *skb = packet(b, {64, (unsigned)b.hdr_len + 10, {}, {}}, 10);
		struct tso_t tso;
		EXPECT_EQ(tso_start(skb, &tso), r.hdr_len);
		EXPECT_TRUE(tso.ipv6) << r.s.tags << " tags are seen through";
		std::vector<char> buf(256, 0x5a);
		testing::internal::CaptureStderr();
		tso_build_hdr(skb, buf.data(), &tso, 10, true);
		log += testing::internal::GetCapturedStderr();
		if (r.written) {
			EXPECT_EQ(0, memcmp(buf.data(), b.bytes.data(), 18)) << r.hdr_len;
			EXPECT_EQ(buf[(size_t)r.hdr_len], 0x5a);
		} else {
			EXPECT_EQ(buf, std::vector<char>(256, 0x5a)) << r.hdr_len << " bytes: nothing written";
		}
		kfree_skb(skb);
	}
	// One warning for the first refusal, none for the next.
	EXPECT_NE(log.find("130 bytes of headers do not fit"), std::string::npos) << log;
	EXPECT_EQ(log.find("142 bytes"), std::string::npos) << log;
}

// Eight stacked tags hide the network protocol: such a packet is not taken for IPv6.
TEST_F(Tso, EightTagsAreTooMany)
{
	built b = headers({8, true, 20}, 0x10);
	struct sk_buff *skb = packet(b, {64, (unsigned)b.hdr_len + 10, {}, {}}, 10);
	struct tso_t tso;
	tso_start(skb, &tso);
	EXPECT_FALSE(tso.ipv6);
	kfree_skb(skb);
}

} // namespace
