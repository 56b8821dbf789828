/*
 * Checks checksum routines on a socket buffer scattered over a head, page fragments and a frag
 * list against the same sums over a flat byte vector. Sample packets come from a text file,
 * layout_for decides how one is cut up, and build turns the two into a buffer. Beyond plain range
 * sums, the tests cover locating and filling a transport checksum, trimming and pulling under a
 * recorded sum, CRC32C, and completing a sum on a shared buffer.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "skb_fixture.h"


#include <ombri/crc32.h>

namespace {

using skb_test::layout;
using skb_test::skb_fixture;

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// One line of the fixture file, its columns in the order read_packets extracts them. csum_off
// counts from the transport header, not from the start of the packet.
struct packet {
	std::string name;
	unsigned int ethertype, transport, csum_off;
	std::string expect;
	std::vector<u8> bytes;
};

// A file that cannot be opened gives an empty vector and no error here. SetUp has to catch that,
// or the loops over the packets would pass without testing anything.
std::vector<packet> read_packets()
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::ifstream in(std::string(dir ? dir : ".") + "/skb-fixtures/packets.txt");
	std::vector<packet> out;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		packet p;
		std::string type, hex;
		ls >> p.name >> type >> p.transport >> p.csum_off >> p.expect >> hex;
		p.ethertype = (unsigned)std::stoul(type, nullptr, 16);
		p.bytes = skb_test::from_hex(hex);
		out.push_back(p);
	}
	return out;
}

// Head, fragments at odd offsets (one reaching into a second page) and a frag list, cut to
// the packet's length; the head holds fewer bytes than the headers, so the set-up pulls.
layout layout_for(size_t len)
{
	// 200 bytes become 17 in the head, 11 at offset 3 and 172 at offset 4001; 1000 bytes fill all
	// three fragments and leave members of 400 and 243. The second piece starts at byte 17, an odd
	// position, where a ones'-complement sum must be byte-swapped before it is added.
	layout lay = { 64, 0, {}, {} };
	size_t left = len;
	auto take = [&](size_t want) {
		size_t n = want < left ? want : left;
		left -= n;
		return (unsigned int)n;
	};
	lay.linear = take(17);
	unsigned int offs[] = { 3, 4001, 1 };
	size_t sizes[] = { 11, 300, 29 };
	for (int i = 0; i < 3 && left; i++)
		lay.frags.push_back({ offs[i], take(sizes[i]) });
	while (left)
		lay.members.push_back(take(400));
	return lay;
}

struct SkbCsum : skb_fixture {
	std::vector<packet> packets = read_packets();
	void SetUp() override
	{
		skb_fixture::SetUp();
		ASSERT_GT(packets.size(), 10u) << "the packet fixtures are missing";
	}
};

// Two 32-bit partial sums of the same bytes can differ as numbers and still mean the same
// checksum, depending on when carries were added back, so comparisons are made on the folded 16
// bits.
u16 folded(__wsum sum) { return (u16)csum_fold(sum); }

TEST_F(SkbCsum, SumsOfEveryRangeEqualTheFlatBytesSums)
{
	for (const packet &p : packets) {
		// The cost is quadratic: 400 bytes already mean 401 * 402 / 2 = 80601 ranges, empty ones
		// included.
		if (p.bytes.size() > 400)
			continue; // the short ones go through every range
		struct sk_buff *skb = build(layout_for(p.bytes.size()), p.bytes);
		int len = (int)skb->len;
		for (int start = 0; start <= len; start++)
			for (int n = 0; start + n <= len; n++)
				ASSERT_EQ(folded(skb_checksum(skb, start, n, 0)),
					  folded(csum_partial(p.bytes.data() + start, n, 0)))
					<< p.name << " " << start << "+" << n;
		kfree_skb(skb);
	}
	for (const packet &p : packets) {
		struct sk_buff *skb = build(layout_for(p.bytes.size()), p.bytes);
		int len = (int)skb->len;
		// A step of 3 alternates even and odd starts, and the non-zero seed shows that the initial
		// sum is carried into the result.
		for (int start = 0; start < len; start += 3)
			for (int n : { 1, 2, 3, 255, len - start })
				if (start + n <= len)
					ASSERT_EQ(folded(skb_checksum(skb, start, n, 0x1234)),
						  folded(csum_partial(p.bytes.data() + start, n, 0x1234)))
						<< p.name << " " << start << "+" << n;
		kfree_skb(skb);
	}
}

TEST_F(SkbCsum, SetupFindsTheTransportHeaderAndSoftwareFillsScapysSum)
{
	for (const packet &p : packets) {
		if (p.expect == "frame")
			continue;
		std::vector<u8> zeroed = p.bytes;
		// With the field cleared, the final comparison can succeed only if the checksum was really
		// computed, not left over from the input.
		if (p.expect == "ok") {
			zeroed[p.transport + p.csum_off] = 0;
			zeroed[p.transport + p.csum_off + 1] = 0;
		}
		struct sk_buff *skb = build(layout_for(zeroed.size()), zeroed);
		skb->protocol = cpu_to_be16((u16)p.ethertype);
		skb_reset_network_header(skb);
		int err = skb_checksum_setup(skb, true);
		if (p.expect == "eproto") {
			EXPECT_EQ(err, -EPROTO) << p.name;
			EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE) << p.name;
			EXPECT_EQ(flat(skb), zeroed) << p.name;
			kfree_skb(skb);
			continue;
		}
		ASSERT_EQ(err, 0) << p.name;
		EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
		EXPECT_EQ(skb_checksum_start_offset(skb), (int)p.transport) << p.name;
		EXPECT_EQ(skb->csum_offset, p.csum_off) << p.name;
		EXPECT_EQ(skb_transport_offset(skb), (int)p.transport) << p.name;
		EXPECT_LE(p.transport + p.csum_off + 2, skb_headlen(skb)) << "the field is linear";
		// Finish as a device without checksum help would: sum from the start, store.
		int start = skb_checksum_start_offset(skb);
		// The range includes the checksum field, where the setup call, asked to recalculate, has
		// put the pseudo-header sum; that is how the addresses get into the result.
		__wsum sum = skb_checksum(skb, start, (int)skb->len - start, 0);
		__sum16 v = csum_fold(sum);
		ASSERT_EQ(skb_store_bits(skb, start + skb->csum_offset, &v, 2), 0);
		EXPECT_EQ(flat(skb), p.bytes) << p.name << ": scapy's own checksum";
		kfree_skb(skb);
	}
}

TEST_F(SkbCsum, ShortHeadersAreRefused)
{
	// 11 bytes of an IPv4 header; 19 bytes; an IPv6 header cut before its end.
	for (size_t n : { 11, 19 }) {
		// 0x45 announces a 20-byte IPv4 header. With 19 bytes, 17 lie in the head and 2 in a
		// fragment, so even pulling everything leaves the header one byte short.
		std::vector<u8> bytes(n, 0x45);
		struct sk_buff *skb = build(layout_for(n), bytes);
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb_reset_network_header(skb);
		EXPECT_EQ(skb_checksum_setup(skb, true), -EPROTO) << n;
		EXPECT_EQ(flat(skb), bytes);
		kfree_skb(skb);
	}
	std::vector<u8> v6(39, 0x60);
	struct sk_buff *skb = build(layout_for(39), v6);
	skb->protocol = cpu_to_be16(ETH_P_IPV6);
	skb_reset_network_header(skb);
	EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);
	skb->protocol = cpu_to_be16(ETH_P_ARP);
	EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);
	kfree_skb(skb);
}

TEST_F(SkbCsum, PartialSetRejectsAStartPastSixteenBits)
{
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	skb_reserve(skb, 64);
	skb_put_zero(skb, 40);
	EXPECT_TRUE(skb_partial_csum_set(skb, 20, 16)); // the field ends at byte 38 of 40
	EXPECT_TRUE(skb_partial_csum_set(skb, 22, 16));
	// 23 + 16 + 2 = 41 passes the 40 linear bytes, while a start of 22 ends exactly on 40.
	EXPECT_FALSE(skb_partial_csum_set(skb, 23, 16));
	// 64 of headroom + 65472 = 65536.
	CaptureStderr();
	EXPECT_FALSE(skb_partial_csum_set(skb, 65472, 0));
	std::string log = GetCapturedStderr();
	EXPECT_NE(log.find("skbuff: bad partial csum: csum=65472/0 headroom=64 headlen=40"), std::string::npos)
		<< log;
	kfree_skb(skb);
}

TEST_F(SkbCsum, TrimUnderPartialIntoTheFieldIsRefused)
{
	std::vector<u8> bytes = pattern(200);
	struct sk_buff *skb = build(layout_for(200), bytes);
	// The head starts with 17 bytes, but the checksum field must be linear up to byte 38 before
	// the partial state can be set.
	ASSERT_TRUE(pskb_may_pull(skb, 60));
	ASSERT_TRUE(skb_partial_csum_set(skb, 20, 16)); // field at 36..37
	EXPECT_EQ(pskb_trim_rcsum(skb, 37), -EINVAL);
	EXPECT_EQ(skb->len, 200u);
	EXPECT_EQ(flat(skb), bytes);
	EXPECT_EQ(pskb_trim_rcsum(skb, 38), 0);
	EXPECT_EQ(skb->len, 38u);
	kfree_skb(skb);

	// Under a complete sum the trimmed bytes leave the sum.
	skb = build(layout_for(200), bytes);
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(bytes.data(), 200, 0);
	// The 79 bytes cut off start at odd offset 121, so their sum has to be byte-swapped before it
	// is subtracted.
	ASSERT_EQ(pskb_trim_rcsum(skb, 121), 0);
	EXPECT_EQ(folded(skb->csum), folded(csum_partial(bytes.data(), 121, 0)));
	void *after = skb_pull_rcsum(skb, 14);
	EXPECT_EQ(after, (void *)skb->data);
	EXPECT_EQ(folded(skb->csum), folded(csum_partial(bytes.data() + 14, 107, 0)));
	kfree_skb(skb);
}

TEST_F(SkbCsum, Crc32cWalkEqualsTheFlatCrc)
{
	const packet &p = packets[0];
	struct sk_buff *skb = build(layout_for(p.bytes.size()), p.bytes);
	int len = (int)skb->len;
	for (int start = 0; start < len; start += 7)
		for (int n : { 0, 1, 5, 64, 333, len - start })
			if (start + n <= len)
				ASSERT_EQ((u32)__skb_checksum(skb, start, n, ~0U, crc32c_csum_stub),
					  __crc32c_le(~0U, p.bytes.data() + start, (unsigned)n))
					<< start << "+" << n;
	kfree_skb(skb);
}

TEST_F(SkbCsum, CompleteOnASharedBufferLeavesItsState)
{
	std::vector<u8> bytes = pattern(300);
	struct sk_buff *skb = build(layout_for(300), bytes);
	skb->ip_summed = CHECKSUM_NONE;
	// A sum plus its own complement folds to zero, which is what a valid packet yields.
	skb->csum = (__wsum)~csum_partial(bytes.data(), 300, 0);
	// The second reference makes the buffer shared: the sum is still verified, but the outcome may
	// not be written into a header that another holder reads. Once the reference is dropped, the
	// same call records it.
	skb_get(skb);
	EXPECT_EQ(__skb_checksum_complete(skb), 0);
	EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
	kfree_skb(skb);
	EXPECT_EQ(__skb_checksum_complete(skb), 0);
	EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
	EXPECT_TRUE(skb->csum_valid);
	kfree_skb(skb);
}

} // namespace
