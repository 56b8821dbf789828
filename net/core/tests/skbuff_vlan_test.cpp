/*
 * Runs VLAN and MPLS tag operations on frames read from a generated packet file and compares the
 * resulting bytes, header fields and checksum with what the raw frame predicts. The fixture loads
 * the frames, turns one into a buffer laid out as after receive, and the tests then untag, pop,
 * push or relabel it. Expected bytes are cut from the same raw frame, so a tag operation is
 * checked against its input and not against a second implementation. After most edits the stored
 * sum is compared with one computed afresh, because these operations must adjust it for the bytes
 * they add, remove or rewrite.
 */
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "skb_fixture.h"

namespace {

using skb_test::skb_fixture;

// Keeps the lines whose fifth field is "frame", mapping the first field to the bytes decoded from
// the sixth. A file that cannot be opened gives an empty map, which the size check in the first
// test reports; elsewhere frames.at() throws.
std::map<std::string, std::vector<u8>> read_frames()
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::ifstream in(std::string(dir ? dir : ".") + "/skb-fixtures/packets.txt");
	std::map<std::string, std::vector<u8>> out;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		std::string name, type, a, b, kind, hex;
		ls >> name >> type >> a >> b >> kind >> hex;
		if (kind != "frame")
			continue;
		std::vector<u8> bytes;
		// Two hex digits make one byte, so "88a8" gives 0x88, 0xa8; an odd last digit is dropped.
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			bytes.push_back((u8)std::stoul(hex.substr(i, 2), nullptr, 16));
		out[name] = bytes;
	}
	return out;
}

struct SkbVlan : skb_fixture {
	std::map<std::string, std::vector<u8>> frames = read_frames();

	// A received frame as a driver hands it on: data past the Ethernet header, the MAC
	// header set, the protocol from its type field, a complete sum over the data.
	struct sk_buff *rx(const std::string &name, unsigned int headroom = 64)
	{
		const std::vector<u8> &f = frames.at(name);
		struct sk_buff *skb = alloc_skb(headroom + (unsigned)f.size(), GFP_KERNEL);
		skb_reserve(skb, (int)headroom);
		skb_put_data(skb, f.data(), (unsigned)f.size());
		skb_reset_mac_header(skb);
		// The type field follows two 6-byte addresses. Copying it raw keeps it in network order,
		// as skb->protocol holds it.
		memcpy(&skb->protocol, f.data() + 12, 2);
		skb_pull(skb, ETH_HLEN);
		skb_reset_network_header(skb);
		skb_reset_mac_len(skb);
		skb->ip_summed = CHECKSUM_COMPLETE;
		// Summed after the pull, so the Ethernet header is not covered.
		skb->csum = csum_partial(skb->data, (int)skb->len, 0);
		return skb;
	}
	// The complete sum still describes the bytes from data on.
	static void expect_sum_fresh(struct sk_buff *skb, const char *what)
	{
		// Compared folded, since different 32-bit partial sums can stand for the same checksum:
		// 0x10000 and 0x1 both fold to 0xfffe.
		EXPECT_EQ((u16)csum_fold(skb->csum), (u16)csum_fold(skb_checksum(skb, 0, (int)skb->len, 0))) << what;
	}
	static std::vector<u8> mac_on(const struct sk_buff *skb)
	{
		return std::vector<u8>(skb_mac_header(skb), skb_tail_pointer(skb));
	}
};

TEST_F(SkbVlan, UntagMovesOnlyTheOuterTag)
{
	ASSERT_EQ(frames.size(), 5u);
	struct sk_buff *skb = skb_vlan_untag(rx("qinq"));
	ASSERT_NE(skb, nullptr);
	EXPECT_TRUE(skb->vlan_present);
	EXPECT_EQ(be16_to_cpu(skb->vlan_proto), 0x88A8);
	EXPECT_EQ(skb->vlan_tci, (3 << 13) | 100);
	EXPECT_EQ(be16_to_cpu(skb->protocol), 0x8100) << "the inner tag stays in the bytes";
	EXPECT_EQ(skb->mac_len, 14);
	// The frame now reads as one tagged by the inner tag only.
	const std::vector<u8> &f = frames.at("qinq");
	// Bytes 12 to 15 are the outer tag, its type and its TCI; dropping them puts the inner 0x8100
	// at offset 12.
	std::vector<u8> want(f.begin(), f.begin() + 12);
	want.insert(want.end(), f.begin() + 16, f.end());
	EXPECT_EQ(mac_on(skb), want);
	expect_sum_fresh(skb, "untag");
	kfree_skb(skb);
}

TEST_F(SkbVlan, LengthFieldsBecome8023Protocols)
{
	struct sk_buff *raw = skb_vlan_untag(rx("vlan-8023-raw"));
	EXPECT_EQ(be16_to_cpu(raw->protocol), ETH_P_802_3);
	kfree_skb(raw);
	struct sk_buff *llc = skb_vlan_untag(rx("vlan-8023-llc"));
	EXPECT_EQ(be16_to_cpu(llc->protocol), ETH_P_802_2);
	kfree_skb(llc);
}

TEST_F(SkbVlan, PopAndPushKeepBytesAndSum)
{
	// Out-of-band tag plus one in the bytes: pop ends with the in-band one out of band.
	struct sk_buff *skb = rx("vlan-ip");
	// Pop and push work with data at the MAC header. __skb_push leaves the sum alone, so it is
	// computed again over the longer range.
	__skb_push(skb, ETH_HLEN);
	skb->csum = csum_partial(skb->data, (int)skb->len, 0);
	__vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021AD), 77);
	ASSERT_EQ(skb_vlan_pop(skb), 0);
	EXPECT_TRUE(skb->vlan_present);
	// Tag 77 is discarded, and the in-band tag, priority 1 and VLAN 5 (0x2005), takes its place.
	EXPECT_EQ(skb->vlan_tci, (1 << 13) | 5);
	EXPECT_EQ(be16_to_cpu(skb->protocol), ETH_P_IP);
	const std::vector<u8> &f = frames.at("vlan-ip");
	std::vector<u8> untagged(f.begin(), f.begin() + 12);
	untagged.insert(untagged.end(), f.begin() + 16, f.end());
	EXPECT_EQ(std::vector<u8>(skb->data, skb->data + skb->len), untagged);
	expect_sum_fresh(skb, "pop");

	// Push again: the out-of-band tag goes back into the bytes.
	ASSERT_EQ(skb_vlan_push(skb, cpu_to_be16(ETH_P_8021AD), 9), 0);
	EXPECT_EQ(std::vector<u8>(skb->data, skb->data + skb->len), f);
	EXPECT_EQ(skb->vlan_tci, 9);
	expect_sum_fresh(skb, "push");
	kfree_skb(skb);

	// With 2 bytes of headroom the head grows by 64.
	skb = rx("ip", 2);
	__skb_push(skb, ETH_HLEN);
	skb->csum = csum_partial(skb->data, (int)skb->len, 0);
	__vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), 5);
	unsigned int end = skb->end;
	ASSERT_EQ(skb_vlan_push(skb, cpu_to_be16(ETH_P_8021Q), 6), 0);
	// Headroom 2 is too short for a 4-byte tag: 2 + 64 - 4 leaves 62.
	EXPECT_EQ(skb_headroom(skb), 2u + 64 - 4);
	EXPECT_GE(skb->end, end + 64);
	expect_sum_fresh(skb, "push into a grown head");
	kfree_skb(skb);
}

TEST_F(SkbVlan, MplsPushPopAndTtl)
{
	struct sk_buff *skb = rx("ip");
	__skb_push(skb, ETH_HLEN);
	skb->csum = csum_partial(skb->data, (int)skb->len, 0);
	const std::vector<u8> f = frames.at("ip");
	// The entry packs label 1234, the bottom-of-stack bit (bit 8) and TTL 1; it goes in after the
	// 14-byte Ethernet header, whose type field changes too.
	ASSERT_EQ(skb_mpls_push(skb, cpu_to_be32((1234 << 12) | (1 << 8) | 1), cpu_to_be16(ETH_P_MPLS_UC), 14, true), 0);
	EXPECT_EQ(be16_to_cpu(skb->protocol), ETH_P_MPLS_UC);
	EXPECT_EQ(skb_network_offset(skb), 14);
	EXPECT_EQ(get_unaligned_be16(skb->data + 12), ETH_P_MPLS_UC);
	expect_sum_fresh(skb, "mpls push");

	// TTL 1: refused, the entry as it was.
	u32 lse = get_unaligned_be32(skb->data + 14);
	EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL);
	EXPECT_EQ(get_unaligned_be32(skb->data + 14), lse);
	ASSERT_EQ(skb_mpls_update_lse(skb, cpu_to_be32((1234 << 12) | (1 << 8) | 64)), 0);
	expect_sum_fresh(skb, "mpls update");
	ASSERT_EQ(skb_mpls_dec_ttl(skb), 0);
	EXPECT_EQ(get_unaligned_be32(skb->data + 14) & 0xff, 63u);
	expect_sum_fresh(skb, "mpls ttl");

	ASSERT_EQ(skb_mpls_pop(skb, cpu_to_be16(ETH_P_IP), 14, true), 0);
	EXPECT_EQ(std::vector<u8>(skb->data, skb->data + skb->len), f);
	expect_sum_fresh(skb, "mpls pop");
	EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL) << "not MPLS any more";
	kfree_skb(skb);

	// Ethernet asked for but no MAC header: the bytes before the entry stay.
	skb = rx("ip");
	// With a MAC length of 0 the entry lands at data itself, in front of the IP header: label 16,
	// TTL 255.
	ASSERT_EQ(skb_mpls_push(skb, cpu_to_be32(0x100ff), cpu_to_be16(ETH_P_MPLS_MC), 0, true), 0);
	EXPECT_EQ(get_unaligned_be32(skb->data), 0x100ffu);
	EXPECT_EQ(std::vector<u8>(skb->data + 4, skb->data + skb->len), std::vector<u8>(f.begin() + 14, f.end()));
	// The protocol pushed must be an MPLS one, so IP is refused.
	EXPECT_EQ(skb_mpls_push(skb, 0, cpu_to_be16(ETH_P_IP), 0, false), -EINVAL);
	kfree_skb(skb);
}

} // namespace
