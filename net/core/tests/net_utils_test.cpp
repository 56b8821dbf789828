// The textual address parsers and the incremental checksum updates.
#include <cstring>
#include <string>

#include "skb_fixture.h"
#include "dev_test_net.h"
#include "../dev_internal.h"

#include <gtest/gtest.h>

#include <ombri/errno.h>
#include <ombri/net_utils.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>

namespace {

constexpr u8 kUntouched = 0xa5;

struct v4_case {
	const char *text;
	int srclen, delim, ok;
	u8 addr[4];
	int end; // offset of *end
};

TEST(InetPton, Ipv4Table)
{
	const v4_case cases[] = {
		{"192.168.1.1", -1, -1, 1, {192, 168, 1, 1}, 11},
		{"01.2.3.4", -1, -1, 1, {1, 2, 3, 4}, 8},
		{"255.255.255.255", -1, -1, 1, {255, 255, 255, 255}, 15},
		{"256.1.1.1", -1, -1, 0, {}, 2},
		{"1.2.3", -1, -1, 0, {}, 5},
		{"1.2.3.4.5", -1, -1, 0, {}, 9},
		{"1.2.3.4.", -1, -1, 0, {}, 8},
		{"1..3.4", -1, -1, 0, {}, 2},
		{"1.2.3.a", -1, -1, 0, {}, 6},
		{"1.2.3.4:80", -1, ':', 1, {1, 2, 3, 4}, 7},
		{"1.2.3.4 x", -1, -1, 1, {1, 2, 3, 4}, 7},
		{"1.2.3.4 x", -1, '\n', 0, {}, 7},
		// The length cuts the text: beyond it a NUL ends the address.
		{"1.2.3.45", 7, -1, 1, {1, 2, 3, 4}, 7},
		{"1.2.3.4", 6, -1, 0, {}, 6},
		{"", -1, -1, 0, {}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		u8 dst[4];
		memset(dst, kUntouched, sizeof(dst));
		const char *end = nullptr;
		EXPECT_EQ(in4_pton(c.text, c.srclen, dst, c.delim, &end), c.ok);
		EXPECT_EQ(end - c.text, c.end);
		if (c.ok) {
			EXPECT_EQ(memcmp(dst, c.addr, 4), 0);
		} else {
			for (u8 b : dst)
				EXPECT_EQ(b, kUntouched);
		}
	}
}

struct v6_case {
	const char *text;
	int delim, ok;
	u8 addr[16];
};

TEST(InetPton, Ipv6Table)
{
	const v6_case cases[] = {
		{"::1", -1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"::", -1, 1, {}},
		{"1::", -1, 1, {0, 1}},
		{"1::2::3", -1, 0, {}},
		{"::ffff:1.2.3.4", -1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
		{"12345::1", -1, 0, {}},
		{"1234::1", -1, 1, {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"fe80::aB:1", -1, 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0, 1}},
		{"1:2:3:4:5:6:7:8", -1, 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
		{"1:2:3:4:5:6:7", -1, 0, {}},
		{"1:2:3:4:5:6:7:8:9", -1, 0, {}},
		// Compression must stand for at least one group.
		{"1:2:3:4::5:6:7:8", -1, 0, {}},
		{"1:2:3:4:5:6:1.2.3.4", -1, 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
		{"1:2:3:4:5:6:7:1.2.3.4", -1, 0, {}},
		{":1::2", -1, 0, {}},
		{"1:", -1, 0, {}},
		{":::1", -1, 0, {}},
		{"1:2:3:4:5:6:7:8:", -1, 0, {}},
		{"", -1, 0, {}},
		{"fe80::1%t0", '%', 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"fe80::1%t0", '\n', 0, {}},
		{"::g", -1, 1, {}},
		{"::g", '\n', 0, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		u8 dst[16];
		memset(dst, kUntouched, sizeof(dst));
		const char *end = nullptr;
		EXPECT_EQ(in6_pton(c.text, -1, dst, c.delim, &end), c.ok);
		EXPECT_GE(end, c.text);
		EXPECT_LE(end, c.text + strlen(c.text));
		if (c.ok) {
			EXPECT_EQ(memcmp(dst, c.addr, 16), 0);
		} else {
			for (u8 b : dst)
				EXPECT_EQ(b, kUntouched);
		}
	}
}

TEST(InetPton, Ipv6EndsWhereTheAddressEnds)
{
	u8 dst[16];
	const char *end;
	const char text[] = "fe80::1%t0";
	ASSERT_EQ(in6_pton(text, -1, dst, '%', &end), 1);
	EXPECT_EQ(end - text, 7);
	const char v4[] = "::1.2.3.4 rest";
	ASSERT_EQ(in6_pton(v4, -1, dst, ' ', &end), 1);
	EXPECT_EQ(end - v4, 9);
	// The length ends the text inside a group: only what came before it counts.
	const char cut[] = "::12345";
	ASSERT_EQ(in6_pton(cut, 6, dst, -1, &end), 1);
	EXPECT_EQ(end - cut, 6);
	EXPECT_EQ(dst[14], 0x12);
	EXPECT_EQ(dst[15], 0x34);
}

TEST(InetPton, InAtonIsLenient)
{
	const struct {
		const char *text;
		u8 addr[4];
	} cases[] = {
		{"10.1", {10, 1, 0, 0}},
		{"192.168.1.1\n", {192, 168, 1, 1}},
		{"1.2.3.4", {1, 2, 3, 4}},
		{"", {0, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		__be32 a = in_aton(c.text);
		EXPECT_EQ(memcmp(&a, c.addr, 4), 0);
	}
}

class InetPtonScope : public testing::Test {
protected:
	struct sockaddr_storage ss;
	struct net *net = dev_test::tables_only_net();
	void SetUp() override { memset(&ss, kUntouched, sizeof(ss)); }
	struct sockaddr_in *sin() { return (struct sockaddr_in *)&ss; }
	struct sockaddr_in6 *sin6() { return (struct sockaddr_in6 *)&ss; }
};

TEST_F(InetPtonScope, Ipv4WithPort)
{
	ASSERT_EQ(inet_pton_with_scope(net, AF_INET, "10.0.0.2", "0x1f90", &ss), 0);
	EXPECT_EQ(sin()->sin_family, AF_INET);
	const u8 port[2] = {0x1f, 0x90}, addr[4] = {10, 0, 0, 2};
	EXPECT_EQ(memcmp(&sin()->sin_port, port, 2), 0);
	EXPECT_EQ(memcmp(&sin()->sin_addr, addr, 4), 0);
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET, "10.0.0.2", "65536", &ss), -EINVAL);
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET, "10.0.0.2", "80x", &ss), -EINVAL);
	// Sixteen characters are the longest text taken.
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET, "001.002.003.0004", nullptr, &ss), 0);
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET, "0001.002.003.0004", nullptr, &ss), -EINVAL);
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET, "001.002.003.004\n", nullptr, &ss), 0);
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET, "001.002.003.004\n\n", nullptr, &ss), -EINVAL);
	EXPECT_EQ(sin()->sin_port, 0);
}

TEST_F(InetPtonScope, Ipv6Scopes)
{
	ASSERT_EQ(inet_pton_with_scope(net, AF_INET6, "fe80::1%7", "443", &ss), 0);
	EXPECT_EQ(sin6()->sin6_family, AF_INET6);
	EXPECT_EQ(sin6()->sin6_scope_id, 7u);
	const u8 port[2] = {0x01, 0xbb};
	EXPECT_EQ(memcmp(&sin6()->sin6_port, port, 2), 0);
	ASSERT_EQ(inet_pton_with_scope(net, AF_INET6, "fe80::1%0x10", nullptr, &ss), 0);
	EXPECT_EQ(sin6()->sin6_scope_id, 16u);
	// A scope that is neither a device of the namespace nor a number.
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET6, "fe80::1%nosuchdev", nullptr, &ss), -EINVAL);
	// Only link-local addresses take a scope; others ignore what follows the '%'.
	memset(&ss, 0, sizeof(ss));
	ASSERT_EQ(inet_pton_with_scope(net, AF_INET6, "2001:db8::1%nosuchdev", nullptr, &ss), 0);
	EXPECT_EQ(sin6()->sin6_scope_id, 0u);
	// Forty-eight characters at most.
	std::string longest = "fe80::1%" + std::string(40, '0');
	std::string too_long = longest + "1";
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET6, too_long.c_str(), nullptr, &ss), -EINVAL);
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET6, longest.c_str(), nullptr, &ss), 0);
	// The scope text is cut to fifteen characters before it is read as a number.
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET6, "fe80::1%0x0000000000009", nullptr, &ss), 0);
	EXPECT_EQ(sin6()->sin6_scope_id, 9u);
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET6, "fe80::1%0x00000000000009", nullptr, &ss), 0);
	EXPECT_EQ(sin6()->sin6_scope_id, 0u);
}

TEST_F(InetPtonScope, ScopeNamesADevice)
{
	static struct net_device t0;
	memcpy(t0.name, "t0", 3);
	t0.ifindex = 5;
	dev_net_set(&t0, net);
	rtnl_lock();
	list_netdevice(&t0);
	rtnl_unlock();
	ASSERT_EQ(inet_pton_with_scope(net, AF_INET6, "fe80::1%t0", nullptr, &ss), 0);
	EXPECT_EQ(sin6()->sin6_scope_id, 5u);
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET6, "fe80::1%t1", nullptr, &ss), -EINVAL);
	rtnl_lock();
	unlist_netdevice(&t0);
	rtnl_unlock();
	EXPECT_EQ(inet_pton_with_scope(net, AF_INET6, "fe80::1%t0", nullptr, &ss), -EINVAL);
}

TEST_F(InetPtonScope, UnspecTriesIpv4ThenIpv6AndOthersFail)
{
	ASSERT_EQ(inet_pton_with_scope(net, AF_UNSPEC, "::1", nullptr, &ss), 0);
	EXPECT_EQ(sin6()->sin6_family, AF_INET6);
	EXPECT_EQ(sin6()->sin6_addr.s6_addr[15], 1);
	ASSERT_EQ(inet_pton_with_scope(net, AF_UNSPEC, "1.2.3.4", nullptr, &ss), 0);
	EXPECT_EQ(sin()->sin_family, AF_INET);
	EXPECT_EQ(inet_pton_with_scope(net, AF_UNSPEC, "1.2.3", nullptr, &ss), -EINVAL);
	testing::internal::CaptureStderr();
	EXPECT_EQ(inet_pton_with_scope(net, 3, "1.2.3.4", nullptr, &ss), -EINVAL);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("unexpected address family 3\n"), std::string::npos);
}

TEST(InetAddr, IsAny)
{
	struct sockaddr_storage ss = {};
	auto *sin = (struct sockaddr_in *)&ss;
	auto *sin6 = (struct sockaddr_in6 *)&ss;
	sin->sin_family = AF_INET;
	EXPECT_TRUE(inet_addr_is_any((struct sockaddr *)&ss));
	((u8 *)&sin->sin_addr)[3] = 1;
	EXPECT_FALSE(inet_addr_is_any((struct sockaddr *)&ss));
	memset(&ss, 0, sizeof(ss));
	sin6->sin6_family = AF_INET6;
	EXPECT_TRUE(inet_addr_is_any((struct sockaddr *)&ss));
	sin6->sin6_addr.s6_addr[15] = 1;
	EXPECT_FALSE(inet_addr_is_any((struct sockaddr *)&ss));
	sin6->sin6_addr.s6_addr[15] = 0;
	sin6->sin6_addr.s6_addr[0] = 1;
	EXPECT_FALSE(inet_addr_is_any((struct sockaddr *)&ss));
	testing::internal::CaptureStderr();
	ss.ss_family = 1;
	EXPECT_FALSE(inet_addr_is_any((struct sockaddr *)&ss));
	EXPECT_NE(testing::internal::GetCapturedStderr().find("unexpected address family 1\n"), std::string::npos);
}

// Checksum fields as they lie in the packet: network order in memory.
u16 wire16(const __sum16 *p)
{
	const u8 *b = (const u8 *)p;
	return (u16)(b[0] << 8 | b[1]);
}

void set_wire16(__sum16 *p, u16 v)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)(v >> 8);
	b[1] = (u8)v;
}

__be32 be32_of(u8 a, u8 b, u8 c, u8 d)
{
	const u8 bytes[4] = {a, b, c, d};
	__be32 v;
	memcpy(&v, bytes, 4);
	return v;
}

class CsumReplace : public skb_test::skb_fixture {
protected:
	struct sk_buff *skb = nullptr;
	void SetUp() override
	{
		skb_fixture::SetUp();
		skb = alloc_skb(64, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
	}
	void TearDown() override
	{
		kfree_skb(skb);
		skb_fixture::TearDown();
	}
};

// 45 00 00 73 00 00 40 00 40 11 b8 61 c0 a8 00 01 c0 a8 00 c7 carries 0xb861; with the
// source 10.0.0.1 instead the header's sum is 0x6f0a.
TEST_F(CsumReplace, Replace4UpdatesAStoredSum)
{
	const __be32 from = be32_of(192, 168, 0, 1), to = be32_of(10, 0, 0, 1);
	for (int state : {CHECKSUM_NONE, CHECKSUM_UNNECESSARY, CHECKSUM_COMPLETE}) {
		SCOPED_TRACE(state);
		skb->ip_summed = state & 3;
		skb->csum = 0x1234;
		__sum16 sum;
		set_wire16(&sum, 0xb861);
		inet_proto_csum_replace4(&sum, skb, from, to, false);
		EXPECT_EQ(wire16(&sum), 0x6f0a);
		// Without the pseudo-header the packet's own sum stays.
		EXPECT_EQ(skb->csum, 0x1234u);
	}
}

TEST_F(CsumReplace, PartialUpdatesOnlyThePseudoHeaderSum)
{
	// The pseudo-header sum of c0a8:0001 c0a8:00c7, UDP, length 0x5f is 0x8289; with the
	// source 10.0.0.1 it is 0xcbe0.
	const __be32 from = be32_of(192, 168, 0, 1), to = be32_of(10, 0, 0, 1);
	skb->ip_summed = CHECKSUM_PARTIAL;
	__sum16 sum;
	set_wire16(&sum, 0x8289);
	inet_proto_csum_replace4(&sum, skb, from, to, false);
	EXPECT_EQ(wire16(&sum), 0x8289);
	inet_proto_csum_replace4(&sum, skb, from, to, true);
	EXPECT_EQ(wire16(&sum), 0xcbe0);
}

TEST_F(CsumReplace, Replace16AndByDiff)
{
	// The IPv6 pseudo-header with fe80::1 to ff02::1, length 16, ICMPv6 sums to 0xfdcf;
	// from 2001:db8::5 instead to 0x2d0c. Stored complemented: 0x0230 and 0xd2f3.
	const u8 a[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	const u8 b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
	__be32 from[4], to[4];
	memcpy(from, a, 16);
	memcpy(to, b, 16);
	skb->ip_summed = CHECKSUM_NONE;
	__sum16 sum;
	set_wire16(&sum, 0x0230);
	inet_proto_csum_replace16(&sum, skb, from, to, true);
	EXPECT_EQ(wire16(&sum), 0xd2f3);
	skb->ip_summed = CHECKSUM_PARTIAL;
	set_wire16(&sum, 0xfdcf);
	inet_proto_csum_replace16(&sum, skb, from, to, true);
	EXPECT_EQ(wire16(&sum), 0x2d0c);
	// The same change as a difference: 0x2d0c - 0xfdcf in one's complement is 0x2f3c.
	set_wire16(&sum, 0xfdcf);
	const u8 diff_bytes[4] = {0x2f, 0x3c, 0, 0};
	__wsum diff;
	memcpy(&diff, diff_bytes, 4);
	inet_proto_csum_replace_by_diff(&sum, skb, diff, true);
	EXPECT_EQ(wire16(&sum), 0x2d0c);
}

TEST_F(CsumReplace, CompletePacketsFollowTheRewrittenField)
{
	// The packet's full sum covers the checksum field itself: once 0x0230 becomes 0xd2f3
	// (fe80::1 replaced by 2001:db8::5 in the pseudo-header), the full sum is that of the
	// new field, which folds to 0x2d0c.
	const u8 a[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	const u8 b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
	__be32 from[4], to[4];
	memcpy(from, a, 16);
	memcpy(to, b, 16);
	skb->ip_summed = CHECKSUM_COMPLETE;
	__sum16 sum;
	set_wire16(&sum, 0x0230);
	skb->csum = csum_partial(&sum, 2, 0);
	inet_proto_csum_replace16(&sum, skb, from, to, true);
	EXPECT_EQ(wire16(&sum), 0xd2f3);
	__sum16 folded = csum_fold(skb->csum);
	EXPECT_EQ(wire16(&folded), 0x2d0c);
}

} // namespace
