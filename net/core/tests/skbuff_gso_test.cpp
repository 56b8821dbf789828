/*
 * Exercises both directions of packet aggregation on socket buffers: cutting a large packet into
 * wire-sized segments, and merging arriving packets into a held one. The segmentation tests take a
 * frame from a text file, build it in a chosen layout, mark its headers with as_gso and compare
 * the resulting segments byte for byte with the original stream. The merging tests prepare the
 * control blocks with held and arriving, then check bytes, lengths, fragment counts and who owns
 * the memory afterwards. That ownership decides how each test frees its buffers.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "skb_fixture.h"

#include <ombri/netdevice.h>
#include <ombri/sock.h>

namespace {

using skb_test::layout;
using skb_test::skb_fixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// hdr is the length of all headers together, from the link layer through transport, so the payload
// starts at bytes[hdr].
struct stream {
	std::string name;
	unsigned int hdr, mss;
	std::vector<u8> bytes;
};

// A missing file shows up as an empty vector, not as an error; the exact count asserted in SetUp
// turns it into a failure.
std::vector<stream> read_streams()
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::ifstream in(std::string(dir ? dir : ".") + "/skb-fixtures/gso.txt");
	std::vector<stream> out;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		stream s;
		std::string hex;
		ls >> s.name >> s.hdr >> s.mss >> hex;
		s.bytes = skb_test::from_hex(hex);
		out.push_back(s);
	}
	return out;
}

// HW_CSUM covers checksums of any protocol, whereas the IP_CSUM used in one case below is limited
// to IPv4.
const netdev_features_t csum_sg = NETIF_F_SG | NETIF_F_HW_CSUM;

struct SkbGso : skb_fixture {
	std::vector<stream> streams = read_streams();
	void SetUp() override
	{
		skb_fixture::SetUp();
		ASSERT_EQ(streams.size(), 4u) << "the segmentation streams are missing";
	}

	// An unknown name is a non-fatal failure: the test carries on with the first stream, which
	// exists because SetUp has asserted the count.
	const stream &named(const char *n)
	{
		for (const stream &s : streams)
			if (s.name == n)
				return s;
		ADD_FAILURE() << "no stream " << n;
		return streams.front();
	}

	// Marks the frame's headers as the transmit path leaves them: data at the payload,
	// the link-layer, network and transport headers set, no tunnel headers.
	static void as_gso(struct sk_buff *skb, const stream &s, unsigned int mss)
	{
		// 0x81 is the first byte of the 802.1Q EtherType 0x8100; the tag makes the link-layer
		// header 18 bytes long instead of 14.
		bool vlan = s.bytes[12] == 0x81;
		skb_reset_mac_header(skb);
		skb->mac_len = vlan ? 18 : 14;
		skb_set_network_header(skb, skb->mac_len);
		unsigned int nh = skb->mac_len;
		// The low four bits of the first IPv4 byte count 32-bit words, so 0x45 gives 5 * 4 = 20.
		// The IPv6 branch assumes a bare 40-byte header without extension headers.
		unsigned int ip_hlen = (s.bytes[nh] >> 4) == 4 ? (unsigned)(s.bytes[nh] & 15) * 4 : 40;
		skb_set_transport_header(skb, (int)(nh + ip_hlen));
		skb->protocol = cpu_to_be16(vlan ? ETH_P_8021Q : ((s.bytes[nh] >> 4) == 4 ? ETH_P_IP : ETH_P_IPV6));
		// The tunnel header length is the distance from this offset to the link-layer header, so
		// making them equal sets it to zero.
		SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
		skb_shinfo(skb)->gso_size = (unsigned short)mss;
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
		// This has to come last: the header offsets above are set relative to data, which must
		// still point at the link-layer header. The pull also needs all s.hdr bytes in the linear
		// part.
		__skb_pull(skb, s.hdr);
	}

	// Headers and 100 payload bytes in the head, the rest in 700-byte fragments at odd offsets.
	static layout paged(const stream &s)
	{
		layout lay = { 64, s.hdr + 100, {}, {} };
		// The stream must hold at least 100 payload bytes, since this unsigned difference would
		// wrap otherwise.
		size_t left = s.bytes.size() - lay.linear;
		// The offsets run 5, 36, 253, 1772, 405 and so on. They never exceed 3000, so a fragment
		// of 700 bytes ends by 3700, inside its 4096-byte page.
		for (unsigned int off = 5; left; off = (off * 7) % 3000 + 1) {
			unsigned int n = left < 700 ? (unsigned int)left : 700;
			lay.frags.push_back({ off, n });
			left -= n;
		}
		return lay;
	}

	// The vector borrows the pointers; the segments stay linked, and the callers release them
	// through the list head.
	static std::vector<struct sk_buff *> list_of(struct sk_buff *segs)
	{
		std::vector<struct sk_buff *> v;
		for (; segs; segs = segs->next)
			v.push_back(segs);
		return v;
	}

	// Every segment is the headers followed by the next `step` payload bytes.
	static void expect_stream(const std::vector<struct sk_buff *> &segs, const stream &s, unsigned int step)
	{
		size_t at = s.hdr;
		for (struct sk_buff *seg : segs) {
			std::vector<u8> got = flat(seg);
			ASSERT_GE(got.size(), s.hdr);
			size_t n = got.size() - s.hdr;
			EXPECT_EQ(n, std::min<size_t>(step, s.bytes.size() - at));
			EXPECT_TRUE(std::equal(got.begin(), got.begin() + s.hdr, s.bytes.begin())) << "headers";
			EXPECT_TRUE(std::equal(got.begin() + s.hdr, got.end(), s.bytes.begin() + (long)at)) << "payload at " << at;
			EXPECT_EQ(seg->network_header - seg->mac_header, seg->mac_len);
			at += n;
		}
		EXPECT_EQ(at, s.bytes.size());
	}
};

TEST_F(SkbGso, ThreeMssPlusOneGivesFourSegmentsWithAndWithoutGather)
{
	struct {
		const char *name;
		netdev_features_t features;
		bool linear;
	} cases[] = {
		{ "v4-tcp", csum_sg, false },
		{ "v4-tcp", NETIF_F_HW_CSUM, false },
		{ "v4-tcp", NETIF_F_SG | NETIF_F_IP_CSUM, true },
		{ "v6-tcp", csum_sg, false },
		{ "v6-tcp", NETIF_F_SG, false }, // no checksum help: segments carry their payload sum
		{ "vlan-v4-udp", csum_sg, false },
		{ "vlan-v4-udp", 0, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " features " + std::to_string(c.features));
		const stream &s = named(c.name);
		struct sk_buff *skb = c.linear ? build({ 64, (unsigned)s.bytes.size(), {}, {} }, s.bytes)
					       : build(paged(s), s.bytes);
		as_gso(skb, s, s.mss);
		// The payload is three times the segment size plus one byte, so the fourth segment carries
		// a single byte. The head keeps its own references and is freed separately from the
		// segments.
		struct sk_buff *segs = skb_segment(skb, c.features);
		ASSERT_FALSE(IS_ERR(segs));
		std::vector<struct sk_buff *> v = list_of(segs);
		ASSERT_EQ(v.size(), 4u);
		EXPECT_EQ(v.back()->len, s.hdr + 1);
		// The first segment's prev points at the tail, which lets callers reach the end of the
		// list without walking it.
		EXPECT_EQ(segs->prev, v.back());
		expect_stream(v, s, s.mss);
		for (struct sk_buff *seg : v) {
			EXPECT_EQ(skb_shinfo(seg)->gso_size, 0);
			if (!(c.features & NETIF_F_SG))
				EXPECT_FALSE(skb_is_nonlinear(seg));
			// Two cases get here: IPv6 with gather only, and the VLAN stream with no features. The
			// payload sum is then left in the control block, with csum_start counted from the
			// buffer's head, so that the transport layer only has to add its header.
			if (!can_checksum_protocol(c.features, skb_network_protocol(seg, nullptr))) {
				EXPECT_EQ(seg->ip_summed, CHECKSUM_NONE);
				EXPECT_EQ(SKB_GSO_CB(seg)->csum_start, skb_headroom(seg) + s.hdr);
				EXPECT_EQ(SKB_GSO_CB(seg)->csum, skb_checksum(seg, (int)s.hdr, (int)(seg->len - s.hdr), 0));
			}
		}
		if (c.features & NETIF_F_SG && !c.linear)
			EXPECT_TRUE(skb_is_nonlinear(v[1])) << "segments share the pages";
		kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

TEST_F(SkbGso, ByFragsMakesOneSegmentPerMember)
{
	const stream &s = named("v4-tcp");
	std::vector<u8> bytes(s.bytes.begin(), s.bytes.begin() + s.hdr + 801);
	std::vector<unsigned int> members = { 300, 500, 1 };
	struct sk_buff *skb = build({ 64, s.hdr, {}, members }, bytes);
	// GSO_BY_FRAGS is a marker, not a size: the boundaries come from the frag-list members.
	// Payloads of 300, 500 and 1 bytes are therefore expected, and the uneven steps rule out
	// expect_stream.
	as_gso(skb, s, GSO_BY_FRAGS);
	struct sk_buff *segs = skb_segment(skb, csum_sg);
	ASSERT_FALSE(IS_ERR(segs));
	std::vector<struct sk_buff *> v = list_of(segs);
	ASSERT_EQ(v.size(), 3u);
	size_t at = s.hdr;
	for (size_t i = 0; i < 3; i++) {
		std::vector<u8> got = flat(v[i]);
		ASSERT_EQ(got.size(), s.hdr + members[i]);
		EXPECT_TRUE(std::equal(got.begin(), got.begin() + s.hdr, bytes.begin()));
		EXPECT_TRUE(std::equal(got.begin() + s.hdr, got.end(), bytes.begin() + (long)at));
		at += members[i];
	}
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(SkbGso, EighteenthFragmentFailsAndReleasesEverySegment)
{
	const stream &s = named("v4-tcp");
	// 17 fragments of 10 bytes in the head and one more in a frag-list member: the first
	// segment of 180 payload bytes would need 18 descriptors.
	std::vector<u8> bytes(s.bytes.begin(), s.bytes.begin() + s.hdr + 180);
	layout lay = { 64, s.hdr, {}, {} };
	for (int i = 0; i < 17; i++)
		lay.frags.push_back({ (unsigned)(i * 3), 10 });
	struct sk_buff *skb = build(lay, std::vector<u8>(bytes.begin(), bytes.begin() + s.hdr + 170));
	// A layout describes members by length alone, so this one, whose bytes must sit in a page
	// fragment, is made by hand. Its 10 bytes must then be added to len and data_len of the head,
	// or the chain would not be seen as part of the packet.
	struct sk_buff *member = alloc_skb(0, GFP_KERNEL);
	struct page *last_page = alloc_page(GFP_KERNEL);
	memcpy(page_address(last_page), bytes.data() + s.hdr + 170, 10);
	skb_add_rx_frag(member, 0, last_page, 0, 10, PAGE_SIZE);
	skb_shinfo(skb)->frag_list = member;
	skb->len += 10;
	skb->data_len += 10;
	as_gso(skb, s, 180);

	// The counts are taken before the call because segments take references on the pages they
	// share; a failed call has to return every one of them.
	std::vector<int> refs;
	for (int i = 0; i < 17; i++)
		refs.push_back(page_ref_count(skb_frag_page(&skb_shinfo(skb)->frags[i])));
	CaptureStderr();
	struct sk_buff *segs = skb_segment(skb, csum_sg);
	std::string log = GetCapturedStderr();
	EXPECT_EQ(PTR_ERR(segs), -EINVAL);
	EXPECT_NE(log.find("skbuff: skb_segment: too many frags: 224 180"), std::string::npos) << log;
	for (int i = 0; i < 17; i++)
		EXPECT_EQ(page_ref_count(skb_frag_page(&skb_shinfo(skb)->frags[i])), refs[i]) << "fragment " << i;
	EXPECT_EQ(page_ref_count(last_page), 1);

	// Either way the head is left at its link-layer header, where the callers put it back.
	EXPECT_EQ(skb->data, skb_mac_header(skb));
	EXPECT_EQ(flat(skb), bytes);

	// Ten bytes less and the same packet fits: 17 descriptors, the member's left for later.
	__skb_pull(skb, s.hdr);
	skb_shinfo(skb)->gso_size = 170;
	segs = skb_segment(skb, csum_sg);
	ASSERT_FALSE(IS_ERR(segs));
	EXPECT_EQ(skb_shinfo(segs)->nr_frags, 17);
	ASSERT_NE(segs->next, nullptr);
	EXPECT_EQ(segs->next->len, s.hdr + 10);
	EXPECT_EQ(skb_shinfo(segs->next)->nr_frags, 1) << "a fragment ending on the boundary stays behind";
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(SkbGso, PartialSegmentsCarrySeveralWireSegments)
{
	const stream &s = named("v4-tcp");
	struct sk_buff *skb = build(paged(s), s.bytes);
	as_gso(skb, s, s.mss);
	// The flag is set so that the type check below can show it is removed from the segments.
	skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
	struct sk_buff *segs = skb_segment(skb, csum_sg | NETIF_F_GSO_PARTIAL);
	ASSERT_FALSE(IS_ERR(segs));
	std::vector<struct sk_buff *> v = list_of(segs);
	// Three segment sizes fit whole into the payload, so the first buffer carries 3 * mss bytes
	// for the device to split, and the second the one byte left. gso_segs is expected to be 3 on
	// both, even where gso_size is 0.
	ASSERT_EQ(v.size(), 2u);
	expect_stream(v, s, 3 * s.mss);
	EXPECT_EQ(skb_shinfo(v[0])->gso_size, s.mss);
	EXPECT_EQ(skb_shinfo(v[1])->gso_size, 0) << "the last payload fits one wire segment";
	for (struct sk_buff *seg : v) {
		EXPECT_EQ(skb_shinfo(seg)->gso_segs, 3);
		EXPECT_EQ(skb_shinfo(seg)->gso_type, (unsigned)(SKB_GSO_TCPV4 | SKB_GSO_PARTIAL));
		EXPECT_EQ(SKB_GSO_CB(seg)->data_offset, (int)(skb_headroom(seg) + s.hdr));
	}
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(SkbGso, SocketOwnedHeadHandsItsChargeToTheLastSegment)
{
	const stream &s = named("v4-tcp");
	struct sk_buff *skb = build(paged(s), s.bytes);
	as_gso(skb, s, s.mss);
	int owner;
	skb->sk = (struct sock *)&owner; // never dereferenced: the charge only moves
	skb->destructor = sock_wfree;
	// Taken before the call, since the head and the last segment exchange truesize along with
	// destructor and socket. The socket is thus credited with exactly the amount it was charged,
	// and only when the last segment is freed.
	unsigned int truesize = skb->truesize;
	struct sk_buff *segs = skb_segment(skb, csum_sg);
	ASSERT_FALSE(IS_ERR(segs));
	struct sk_buff *last = segs->prev;
	EXPECT_EQ(last->truesize, truesize);
	EXPECT_EQ(last->destructor, sock_wfree);
	EXPECT_EQ(last->sk, (struct sock *)&owner);
	EXPECT_EQ(skb->destructor, nullptr);
	EXPECT_EQ(skb->sk, nullptr);
	EXPECT_EQ(segs->destructor, nullptr);
	// The destructor must be cleared before the list is freed, because sock_wfree would treat the
	// local int as a socket.
	last->destructor = nullptr;
	last->sk = nullptr;
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(SkbGso, SegmentListCutsTheChainIntoPackets)
{
	const stream &s = named("v4-tcp");
	std::vector<u8> bytes(s.bytes.begin(), s.bytes.begin() + s.hdr + 100);
	struct sk_buff *skb = build({ 64, s.hdr + 100, {}, {} }, bytes);
	as_gso(skb, s, 100);
	// A received member: its own frame, pulled to the payload as merging by list leaves it.
	std::vector<u8> mb = pattern(s.hdr + 100, 5);
	struct sk_buff *member = alloc_skb(64 + s.hdr + 100, GFP_KERNEL);
	skb_reserve(member, 64);
	memcpy(skb_put(member, s.hdr + 100), mb.data(), s.hdr + 100);
	skb_set_network_header(member, 14);
	__skb_pull(member, s.hdr);
	skb_shinfo(skb)->frag_list = member;
	// Attaching the member by hand means keeping the totals by hand; the call below subtracts the
	// member's truesize again when it detaches it.
	skb->len += 100;
	skb->data_len += 100;
	skb->truesize += member->truesize;
	unsigned int truesize = skb->truesize;
	struct sk_buff *out = skb_segment_list(skb, csum_sg, 14);
	// No new buffer is made for the first packet: the head itself becomes the first list entry and
	// the members follow it through next.
	ASSERT_EQ(out, skb);
	ASSERT_EQ(skb->next, member);
	EXPECT_EQ(skb->prev, member);
	EXPECT_EQ(skb->truesize, truesize - member->truesize);
	EXPECT_EQ(skb_shinfo(skb)->frag_list, nullptr);
	EXPECT_EQ(skb_shinfo(skb)->gso_size, 0);
	EXPECT_EQ(flat(skb), bytes);
	std::vector<u8> want(bytes.begin(), bytes.begin() + 14);
	want.insert(want.end(), mb.begin() + 14, mb.end());
	EXPECT_EQ(flat(member), want) << "the link-layer header is the head's, the rest the member's own";
	EXPECT_EQ(member->network_header - member->mac_header, 14);
	kfree_skb_list(skb->next);
	skb->next = nullptr;
	// skb_segment_list took an extra reference on the head it returned, so it needs two releases,
	// one for the returned list and one for the test's own reference. The rest of the list was
	// freed and unlinked first.
	kfree_skb(skb);
	kfree_skb(skb);
}

// The control block holds the merge state, so a test must run held or arriving on a buffer before
// passing it to a receive function; stale bytes there would be read as counters and flags.
struct SkbGro : skb_fixture {
	// last names the buffer that takes the next payload. Pointing it at the packet itself says
	// that nothing has been chained yet.
	static void held(struct sk_buff *p)
	{
		memset(p->cb, 0, sizeof(p->cb));
		NAPI_GRO_CB(p)->last = p;
	}
	// data_offset is the number of leading bytes already consumed as headers; merging drops them
	// and appends the remainder.
	static void arriving(struct sk_buff *skb, int data_offset)
	{
		memset(skb->cb, 0, sizeof(skb->cb));
		NAPI_GRO_CB(skb)->data_offset = data_offset;
	}
	static std::vector<u8> cat(const std::vector<u8> &a, const std::vector<u8> &b, size_t from)
	{
		std::vector<u8> out = a;
		out.insert(out.end(), b.begin() + (long)from, b.end());
		return out;
	}
};

TEST_F(SkbGro, HeldPacketMergesUpTo65535Bytes)
{
	// For 65535 the fragment is 65535 - 60100 + 10 = 5445 bytes; without the 10 header bytes, 5435
	// are added to the 60100 held. One byte more is refused, and both buffers must keep their
	// fragments.
	for (unsigned int total : { 65535u, 65536u }) {
		SCOPED_TRACE(total);
		layout pl = { 64, 100, {}, {} };
		for (int i = 0; i < 15; i++)
			pl.frags.push_back({ 7, 4000 });
		std::vector<u8> pb = pattern(60100, 1);
		struct sk_buff *p = build(pl, pb);
		held(p);
		// 40 header bytes in the head, 10 more in front of the fragment's payload.
		unsigned int frag = total - 60100 + 10;
		std::vector<u8> sb = pattern(40 + frag, 2);
		struct sk_buff *skb = build({ 64, 40, { { 3, frag } }, {} }, sb);
		arriving(skb, 50);
		int ret = skb_gro_receive(p, skb);
		if (total == 65536) {
			EXPECT_EQ(ret, -E2BIG);
			EXPECT_EQ(p->len, 60100u);
			EXPECT_EQ(skb_shinfo(p)->nr_frags, 15);
			EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
			kfree_skb(skb);
		} else {
			EXPECT_EQ(ret, 0);
			EXPECT_EQ(p->len, 65535u);
			EXPECT_EQ(skb_shinfo(p)->nr_frags, 16);
			EXPECT_EQ(NAPI_GRO_CB(p)->count, 1);
			EXPECT_EQ(NAPI_GRO_CB(skb)->free, NAPI_GRO_FREE);
			EXPECT_EQ(NAPI_GRO_CB(skb)->same_flow, 1);
			EXPECT_EQ(flat(p), cat(pb, sb, 50));
			// The 40 linear header bytes are what remains: the fragment has moved to the held
			// packet, so freeing this buffer does not take the payload with it.
			EXPECT_EQ(skb->len, 40u);
			kfree_skb(skb);
		}
		kfree_skb(p);
	}
}

TEST_F(SkbGro, EighteenthFragmentChainsOnTheFragList)
{
	layout pl = { 64, 100, {}, {} };
	for (int i = 0; i < 17; i++)
		pl.frags.push_back({ (unsigned)i, 100 });
	std::vector<u8> pb = pattern(1800, 1);
	struct sk_buff *p = build(pl, pb);
	held(p);
	std::vector<u8> sb = pattern(40 + 300, 2);
	struct sk_buff *skb = build({ 64, 40, { { 0, 300 } }, {} }, sb);
	// The offset of 52 passes the 40 linear bytes, so 12 bytes must also be cut from the front of
	// the fragment, which leaves 288 of its 300.
	arriving(skb, 52);
	unsigned int truesize = p->truesize, skb_truesize = skb->truesize;
	// All 17 slots of the held packet are taken, so the arriving buffer is chained whole and its
	// full truesize is added. From here on it belongs to p and is freed with it, which is why only
	// the third buffer is released separately.
	ASSERT_EQ(skb_gro_receive(p, skb), 0);
	EXPECT_EQ(skb_shinfo(p)->frag_list, skb);
	EXPECT_EQ(NAPI_GRO_CB(p)->last, skb);
	EXPECT_EQ(skb_shinfo(p)->nr_frags, 17);
	EXPECT_EQ(p->truesize, truesize + skb_truesize);
	EXPECT_TRUE(skb->nohdr);
	EXPECT_EQ(flat(p), cat(pb, sb, 52));

	// The next one that fits goes into the chained member's own fragment array.
	std::vector<u8> tb = pattern(40 + 50, 3);
	struct sk_buff *third = build({ 64, 40, { { 9, 50 } }, {} }, tb);
	arriving(third, 40);
	ASSERT_EQ(skb_gro_receive(p, third), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(skb->len, 300u - 12 + 50);
	EXPECT_EQ(flat(p), cat(cat(pb, sb, 52), tb, 40));
	kfree_skb(third);
	kfree_skb(p);
}

TEST_F(SkbGro, PageFragmentHeadIsStolen)
{
	std::vector<u8> pb = pattern(300, 1);
	struct sk_buff *p = build({ 64, 100, { { 1, 100 }, { 2, 100 } }, {} }, pb);
	held(p);
	// build_skb puts the shared info at the end of the memory it is given, so the size must cover
	// headroom, aligned data and that structure.
	unsigned int size = SKB_DATA_ALIGN(64 + 200) + SKB_SHINFO_SIZE;
	void *data = netdev_alloc_frag(size);
	ASSERT_NE(data, nullptr);
	struct sk_buff *skb = build_skb(data, size);
	ASSERT_TRUE(skb->head_frag);
	skb_reserve(skb, 64);
	std::vector<u8> sb = pattern(200, 2);
	memcpy(skb_put(skb, 200), sb.data(), 200);
	arriving(skb, 30);
	// The payload lies in a head that came from a page fragment, so it can be taken over without
	// copying: 200 - 30 = 170 bytes become the third fragment of p.
	ASSERT_EQ(skb_gro_receive(p, skb), 0);
	EXPECT_EQ(NAPI_GRO_CB(skb)->free, NAPI_GRO_FREE_STOLEN_HEAD);
	EXPECT_EQ(skb_shinfo(p)->nr_frags, 3);
	EXPECT_EQ(skb_frag_size(&skb_shinfo(p)->frags[2]), 170u);
	EXPECT_EQ(flat(p), cat(pb, sb, 30));
	// The head now belongs to the held packet: only the header record goes.
	kmem_cache_free(skbuff_head_cache, skb);
	kfree_skb(p);
}

TEST_F(SkbGro, MergingByListChainsWholePackets)
{
	std::vector<u8> pb = pattern(1000, 1), sb = pattern(500, 2);
	struct sk_buff *p = build({ 64, 1000, {}, {} }, pb);
	held(p);
	struct sk_buff *skb = build({ 64, 500, {}, {} }, sb);
	arriving(skb, 20);
	// The whole buffer is linked, without moving fragments, and the 20 header bytes are pulled
	// off: 1000 + 480 = 1480. It now goes away with p, whereas the refused one below still has to
	// be freed by the test.
	ASSERT_EQ(skb_gro_receive_list(p, skb), 0);
	EXPECT_EQ(p->len, 1480u);
	EXPECT_EQ(NAPI_GRO_CB(p)->last, skb);
	EXPECT_EQ(flat(p), cat(pb, sb, 20));
	struct sk_buff *big = build({ 64, 64056, {}, {} }, pattern(64056, 3));
	arriving(big, 0);
	EXPECT_EQ(skb_gro_receive_list(p, big), -E2BIG) << "1480 + 64056 = 65536";
	kfree_skb(big);
	kfree_skb(p);
}

TEST_F(SkbGro, SegmentLengthChecks)
{
	std::vector<u8> bytes(14 + 20 + 20, 0);
	bytes[14 + 20 + 12] = 5 << 4; // TCP data offset 5: 20 header bytes
	struct sk_buff *skb = build({ 64, (unsigned)bytes.size(), {}, {} }, bytes);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, 14);
	skb_set_transport_header(skb, 34);
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	skb_shinfo(skb)->gso_size = 1448;
	// A segment measures 20 bytes of IP header, 20 of TCP and 1448 of payload, 1488 in total; the
	// link-layer check adds 14 for 1502. UDP has an 8-byte header, hence 1476 further down.
	EXPECT_TRUE(skb_gso_validate_network_len(skb, 1488));
	EXPECT_FALSE(skb_gso_validate_network_len(skb, 1487));
	EXPECT_TRUE(skb_gso_validate_mac_len(skb, 1502));
	EXPECT_FALSE(skb_gso_validate_mac_len(skb, 1501));
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
	EXPECT_TRUE(skb_gso_validate_network_len(skb, 1476));
	EXPECT_FALSE(skb_gso_validate_network_len(skb, 1475));

	skb_shinfo(skb)->gso_size = GSO_BY_FRAGS;
	EXPECT_TRUE(skb_gso_validate_network_len(skb, 1)) << "no frag list: nothing to check";
	// With a member present, its length takes the place of gso_size: 20 + 8 + 1000 = 1028, as the
	// type is still UDP. The check looks at the chain itself, so len is left alone.
	struct sk_buff *member = alloc_skb(1000, GFP_KERNEL);
	skb_put_zero(member, 1000);
	skb_shinfo(skb)->frag_list = member;
	EXPECT_TRUE(skb_gso_validate_network_len(skb, 1028));
	EXPECT_FALSE(skb_gso_validate_network_len(skb, 1027));
	kfree_skb(skb);
}

TEST_F(SkbGro, LroWarningNamesTheDevice)
{
	// No device is set on this buffer, so the message is expected to carry the placeholder
	// <device> where a name would stand.
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	CaptureStderr();
	__skb_warn_lro_forwarding(skb);
	std::string log = GetCapturedStderr();
	EXPECT_NE(log.find("skbuff: <device>: received packets cannot be forwarded while LRO is enabled"),
		  std::string::npos)
		<< log;
	kfree_skb(skb);
}

} // namespace
