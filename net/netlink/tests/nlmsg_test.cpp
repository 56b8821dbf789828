/*
 * Checks, byte by byte, the helpers that write netlink messages and attributes into a socket
 * buffer. The cases allocate their own buffers, call the writers, and compare lengths, padding and
 * remaining room with sizes worked out by hand before freeing them. Several rely on alloc_skb(0)
 * giving exactly 128 bytes of room, so that a write can be made to fit to the last byte or be
 * refused. The last case builds one message out of many attribute kinds, turns the finished buffer
 * into hex and pipes it to a Python decoder, whose printed text must match exactly.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../core/tests/skb_fixture.h"


#include <ombri/nlmsg.h>

namespace {

using skb_test::skb_fixture;

struct NlMsg : skb_fixture {};

TEST_F(NlMsg, HeaderPutAlignsAndZeroesOnlyThePadding)
{
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	// Filling the room with 0xee first makes bytes the writer left alone distinguishable from
	// bytes it zeroed.
	memset(skb->data, 0xee, 100);
	struct nlmsghdr *nlh = __nlmsg_put(skb, 77, 5, NLMSG_MIN_TYPE, 5, NLM_F_MULTI);
	// The 16-byte header and 5 payload bytes make 21, which the length field keeps; the buffer
	// advances by the aligned 24.
	EXPECT_EQ(skb->len, 24u);
	EXPECT_EQ(nlh->nlmsg_len, 21u);
	EXPECT_EQ(nlh->nlmsg_type, 16);
	EXPECT_EQ(nlh->nlmsg_flags, NLM_F_MULTI);
	EXPECT_EQ(nlh->nlmsg_seq, 5u);
	EXPECT_EQ(nlh->nlmsg_pid, 77u);
	const u8 *b = (const u8 *)nlh;
	for (int i = 16; i < 21; i++)
		EXPECT_EQ(b[i], 0xee) << "the payload is the caller's";
	for (int i = 21; i < 24; i++)
		EXPECT_EQ(b[i], 0) << i;
	EXPECT_EQ(NLMSG_GOODSIZE, 3712u);
	EXPECT_EQ(NLMSG_DEFAULT_SIZE, 3696u);
	kfree_skb(skb);

	// nlmsg_put checks the room: exactly enough, and one byte short.
	skb = alloc_skb(0, GFP_KERNEL); // 128 bytes of room
	// 16 + 112 = 128 takes all the room, so even a bare header no longer fits afterwards.
	EXPECT_NE(nlmsg_put(skb, 0, 0, 16, 112, 0), nullptr);
	EXPECT_EQ(nlmsg_put(skb, 0, 0, 16, 0, 0), nullptr);
	kfree_skb(skb);
}

TEST_F(NlMsg, AttributesTakeTheirAlignedSize)
{
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	u8 one = 9;
	ASSERT_EQ(nla_put(skb, 3, 1, &one), 0);
	struct nlattr *nla = (struct nlattr *)skb->data;
	// The attribute's length counts its 4-byte header and 1 payload byte but not the 3 bytes of
	// padding.
	EXPECT_EQ(nla->nla_len, 5);
	EXPECT_EQ(skb->len, 8u);
	EXPECT_EQ(memcmp(skb->data + 5, "\0\0\0", 3), 0);
	// 120 bytes left: a 116-byte payload fits exactly, 117 does not.
	std::vector<u8> big(117, 0x5a);
	// The copy covers the unused room past the tail too, so a refused put must not have written
	// anything there either.
	std::vector<u8> before(skb->data, skb->data + 128);
	EXPECT_EQ(nla_put(skb, 4, 117, big.data()), -EMSGSIZE);
	EXPECT_EQ(skb->len, 8u);
	EXPECT_EQ(std::vector<u8>(skb->data, skb->data + 128), before);
	EXPECT_EQ(nla_put(skb, 4, 116, big.data()), 0);
	EXPECT_EQ(skb_tailroom(skb), 0);
	kfree_skb(skb);

	skb = alloc_skb(0, GFP_KERNEL);
	// Grown so that even the refused length of 129 stays within the source.
	big.resize(200);
	EXPECT_EQ(nla_append(skb, 129, big.data()), -EMSGSIZE);
	EXPECT_EQ(nla_append(skb, 3, big.data()), 0);
	EXPECT_EQ(skb->len, 3u) << "appended raw, without padding";
	EXPECT_EQ(nla_append(skb, 125, big.data()), -EMSGSIZE) << "125 aligns to 128; 125 are left";
	// 124 is already aligned, so it fits into the 125 bytes left.
	EXPECT_EQ(nla_append(skb, 124, big.data()), 0);
	kfree_skb(skb);
	skb = alloc_skb(0, GFP_KERNEL);
	EXPECT_EQ(nla_append(skb, 3, big.data()), 0);
	EXPECT_EQ(skb->len, 3u) << "appended raw, without padding";
	kfree_skb(skb);
}

TEST_F(NlMsg, SixtyFourBitPayloadsNeedNoPaddingHere)
{
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	ASSERT_EQ(nla_put_u32(skb, 3, 1), 0);
	ASSERT_EQ(nla_put_u32(skb, 3, 1), 0);
	ASSERT_EQ(nla_put_u8(skb, 1, 1), 0); // tail at 24: 4 mod 8 after a 4-byte header
	ASSERT_EQ((uintptr_t)skb_tail_pointer(skb) % 8, 0u);
	// Four more bytes move the tail from 24 to 28, so a value behind a 4-byte header starts at 32,
	// a multiple of 8.
	skb_put_zero(skb, 4);
	ASSERT_EQ((uintptr_t)skb_tail_pointer(skb) % 8, 4u);
	unsigned int at = skb->len;
	ASSERT_EQ(nla_put_u64_64bit(skb, 4, 0x1122334455667788ULL, 10), 0);
	struct nlattr *nla = (struct nlattr *)(skb->data + at);
	EXPECT_EQ(nla_type(nla), 4) << "no padding attribute comes first";
	EXPECT_EQ(nla->nla_len, 12);
	EXPECT_EQ(skb->len, at + 12);
	kfree_skb(skb);
}

TEST_F(NlMsg, NestsCarryTheirLengthAndCancelsTrimBack)
{
	struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
	struct nlattr *nest = nla_nest_start(skb, 7);
	ASSERT_NE(nest, nullptr);
	nla_put_u32(skb, 1, 5);
	nla_put_string(skb, 2, "ab");
	nla_nest_end(skb, nest);
	// The header takes 4, the u32 attribute 8, and "ab" with its NUL 4 + 3 = 7, padded to 8.
	EXPECT_EQ(nest->nla_len, 4 + 8 + 8);
	EXPECT_EQ(nest->nla_type, 7 | NLA_F_NESTED);
	unsigned int len = skb->len;
	struct nlattr *gone = nla_nest_start(skb, 7);
	nla_put_u32(skb, 1, 6);
	// Cancelling cuts the buffer back to where the nest began, so its header and the u32 inside
	// both go.
	nla_nest_cancel(skb, gone);
	EXPECT_EQ(skb->len, len);
	kfree_skb(skb);
}

// Runs the decoder through the shell and returns what it printed. The script is looked up under
// OMBRI_SOURCE_DIR, or under the current directory when that is unset. If the pipe can't be opened
// the result is an empty string, which shows up as a mismatch in the caller.
std::string run_decoder(const std::string &hex)
{
	const char *src = std::getenv("OMBRI_SOURCE_DIR");
	std::string cmd = "echo " + hex + " | /usr/bin/python3 " + std::string(src ? src : ".") +
			  "/net/netlink/tests/nl_decode.py";
	FILE *f = popen(cmd.c_str(), "r");
	std::string out;
	char buf[256];
	while (f && fgets(buf, sizeof(buf), f))
		out += buf;
	if (f)
		pclose(f);
	return out;
}

TEST_F(NlMsg, PyrouteDecodesEveryWriter)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	struct nlmsghdr *nlh = nlmsg_put(skb, 4321, 99, 20, 4, NLM_F_MULTI);
	ASSERT_NE(nlh, nullptr);
	memset(nlmsg_data(nlh), 0, 4);
	*(u8 *)nlmsg_data(nlh) = 2;
	// The type numbers from here on must agree with the names the decoder prints, such as 1 with
	// A_U8 and 11 with A_RAW.
	ASSERT_EQ(nla_put_u8(skb, 1, 200), 0);
	ASSERT_EQ(nla_put_u16(skb, 2, 65000), 0);
	ASSERT_EQ(nla_put_u32(skb, 3, 4000000000U), 0);
	ASSERT_EQ(nla_put_u64_64bit(skb, 4, 0x0123456789abcdefULL, 10), 0);
	ASSERT_EQ(nla_put_string(skb, 5, "hello"), 0);
	ASSERT_EQ(nla_put_flag(skb, 6), 0);
	struct nlattr *nest = nla_nest_start(skb, 7);
	ASSERT_EQ(nla_put_u32(skb, 1, 7), 0);
	ASSERT_EQ(nla_put_string(skb, 2, "inner"), 0);
	nla_nest_end(skb, nest);
	ASSERT_EQ(nla_put_be32(skb, 8, cpu_to_be32(0x0a000001)), 0);
	ASSERT_EQ(nla_put_s32(skb, 9, -5), 0);
	u8 rawb[3] = { 0xde, 0xad, 0x01 };
	// Reserving writes the attribute's header and leaves the 3 payload bytes for the caller to
	// fill.
	struct nlattr *r = nla_reserve(skb, 11, 3);
	memcpy(nla_data(r), rawb, 3);
	// Must follow the last attribute, since it sets the message length from the buffer's current
	// tail.
	nlmsg_end(skb, nlh);

	std::string hex;
	char two[3];
	for (unsigned int i = 0; i < skb->len; i++) {
		snprintf(two, sizeof(two), "%02x", skb->data[i]);
		hex += two;
	}
	std::string out = run_decoder(hex);
	// The numbers are the decimal forms of what was put: flags=2 is NLM_F_MULTI, and 0x0a000001
	// reads back as 167772161 when taken as big-endian.
	std::string want = "len=" + std::to_string(skb->len) + " type=20 flags=2 seq=99 pid=4321 family=2\n"
			   "A_U8=200\nA_U16=65000\nA_U32=4000000000\nA_U64=81985529216486895\nA_STRING=hello\n"
			   "A_FLAG=True\nA_NEST{\nN_U32=7\nN_STRING=inner\n}\nA_BE32=167772161\nA_S32=-5\n"
			   "A_RAW=de:ad:01\n";
	EXPECT_EQ(out, want);
	kfree_skb(skb);
}

} // namespace
