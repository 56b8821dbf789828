/*
 * Builds attribute streams byte by byte and runs them through the netlink attribute parser, its
 * validator and the payload helpers. The fixture holds the policy tables, the result table and the
 * extended ack; its parse method refreshes the last two on each call, so checks must follow the
 * call they belong to. Most policy cases come from one table in which each stream is parsed under
 * liberal and strict validation, and the remaining tests cover warnings, duplicates, broken
 * headers and nesting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ombri/netlink.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Builds an attribute stream as a peer would send it.
struct stream {
	std::vector<u8> buf;

	// Appends a four-byte header, the payload and zero padding up to a multiple of four. The
	// stored length leaves out the padding: a one-byte payload has length 5 but occupies 8 bytes.
	// Returning the stream allows calls to be chained.
	stream &attr(u16 type, const std::string &payload)
	{
		size_t at = buf.size();
		u16 len = (u16)(4 + payload.size());
		buf.resize(at + NLA_ALIGN(len), 0);
		memcpy(&buf[at], &len, 2);
		memcpy(&buf[at + 2], &type, 2);
		memcpy(&buf[at + 4], payload.data(), payload.size());
		return *this;
	}
	stream &nest(u16 type, const stream &inner) { return attr(type | NLA_F_NESTED, inner.str()); }
	// Adds bytes without header or padding, which is how the tests produce truncated tails and
	// false lengths.
	stream &raw(const std::string &bytes)
	{
		buf.insert(buf.end(), bytes.begin(), bytes.end());
		return *this;
	}
	std::string str() const { return std::string(buf.begin(), buf.end()); }
	// Points into buf, so the pointer is valid until the next append, which may move the storage.
	const nlattr *head() const { return (const nlattr *)buf.data(); }
	int len() const { return (int)buf.size(); }
};

// Gives the value's bytes in host order, the way they lie in memory, for use as a payload.
template <typename T> std::string bytes(T v) { return std::string((const char *)&v, sizeof(v)); }

// The numbers matter: A_U32 is 2, which a test below expects to see in a warning.
enum { A_UNSPEC, A_U8, A_U32, A_STR, A_NUL, A_FLAG, A_NEST, A_ARRAY, A_BITS, A_REJECT, A_RANGE, A_U64, A_BIN, A_EXACT, __A_MAX };
constexpr int A_MAX = __A_MAX - 1;

enum { N_UNSPEC, N_VAL, __N_MAX };
constexpr u32 bits_mask = 0x0f;

nla_policy inner_policy[__N_MAX];
nla_policy policy[__A_MAX];

struct NlattrTest : testing::Test {
	netlink_ext_ack ext{};
	nlattr *tb[__A_MAX];

	// Runs once for the whole suite. Entries not assigned here, such as type 0, keep the zero
	// value of static storage.
	static void SetUpTestSuite()
	{
		inner_policy[N_VAL] = { NLA_U8, 0, 0, {} };
		policy[A_U8] = { NLA_U8, 0, 0, {} };
		policy[A_U32] = { NLA_U32, 0, 0, {} };
		policy[A_STR] = { NLA_STRING, 0, 4, {} };
		policy[A_NUL] = { NLA_NUL_STRING, 0, 4, {} };
		policy[A_FLAG] = { NLA_FLAG, 0, 0, {} };
		policy[A_NEST] = NLA_POLICY_NESTED(N_VAL, inner_policy);
		policy[A_ARRAY] = { NLA_NESTED_ARRAY, 0, N_VAL, { inner_policy } };
		policy[A_BITS] = { NLA_BITFIELD32, 0, 0, { &bits_mask } };
		policy[A_REJECT] = { NLA_REJECT, 0, 0, { "no longer supported" } };
		// The lower limit itself is valid: -5 passes and -6 fails in the table below.
		policy[A_RANGE] = { NLA_S16, NLA_VALIDATE_RANGE, 0, {} };
		policy[A_RANGE].min = -5;
		policy[A_RANGE].max = 100;
		policy[A_U64] = { NLA_U64, NLA_VALIDATE_MAX, 0, {} };
		policy[A_U64].max = 10;
		policy[A_BIN] = { NLA_BINARY, 0, 3, {} };
		policy[A_EXACT] = { NLA_EXACT_LEN, 0, 6, {} };
	}

	// Clearing ext first keeps a message from an earlier call out of msg(). A_MAX is the highest
	// type, so tb needs A_MAX + 1 slots.
	int parse(const stream &s, unsigned int validate)
	{
		ext = {};
		return __nla_parse(tb, A_MAX, s.head(), s.len(), policy, validate, &ext);
	}
	std::string msg() const { return ext._msg ? ext._msg : ""; }
};

// liberal and strict are the return values expected in each mode. strict_msg is compared when the
// strict parse is expected to fail.
struct policy_case {
	const char *what;
	stream s;
	int liberal, strict;
	const char *strict_msg;
};

TEST_F(NlattrTest, PolicyCaseTable)
{
	// The explicit length is needed, as the literal alone would convert to an empty string.
	const std::string nul("\0", 1);
	stream inner_ok, inner_bad;
	inner_ok.attr(N_VAL, "x");
	inner_bad.attr(N_VAL, "xy");
	// Two bytes are more than the one-byte N_VAL needs, so liberal parsing accepts this stream and
	// strict parsing refuses it.
	stream too_short;
	too_short.attr(N_VAL, "ab");
	// Liberal mode tolerates an integer that is too long, a missing nested flag, unknown types and
	// trailing bytes; strict mode refuses them. Too little data fails in both: a u32 of two bytes
	// gives -ERANGE or -EINVAL. A string's closing NUL is not counted, so "abcd" plus NUL fits a
	// limit of 4. A bitfield is a value followed by a selector: value 0x5 with selector 0x1 sets
	// bit 2 without selecting it, and 0x10 lies outside the mask 0x0f.
	const policy_case cases[] = {
		{ "u8", stream().attr(A_U8, "\x07"), 0, 0, "" },
		{ "u32 too short", stream().attr(A_U32, "ab"), -ERANGE, -EINVAL, "invalid attribute length" },
		{ "u32 too long", stream().attr(A_U32, "abcdef"), 0, -EINVAL, "invalid attribute length" },
		{ "string with NUL within len", stream().attr(A_STR, "abcd" + nul), 0, 0, "" },
		{ "string over len", stream().attr(A_STR, "abcde"), -ERANGE, -ERANGE, "Attribute failed policy validation" },
		{ "empty string", stream().attr(A_STR, ""), -ERANGE, -ERANGE, "Attribute failed policy validation" },
		{ "nul string", stream().attr(A_NUL, "ab" + nul), 0, 0, "" },
		{ "nul string without NUL", stream().attr(A_NUL, "abc"), -EINVAL, -EINVAL, "Attribute failed policy validation" },
		{ "flag with payload", stream().attr(A_FLAG, "x"), -ERANGE, -ERANGE, "Attribute failed policy validation" },
		{ "flag", stream().attr(A_FLAG, ""), 0, 0, "" },
		{ "nested", stream().nest(A_NEST, inner_ok), 0, 0, "" },
		{ "nested without flag", stream().attr(A_NEST, inner_ok.str()), 0, -EINVAL, "NLA_F_NESTED is missing" },
		{ "nested bad inner", stream().nest(A_NEST, inner_bad), 0, -EINVAL, "invalid attribute length" },
		{ "empty nest", stream().nest(A_NEST, stream()), 0, 0, "" },
		{ "nest of 2 bytes", stream().nest(A_NEST, stream().raw("ab")), -ERANGE, -ERANGE, "Attribute failed policy validation" },
		{ "flag where not nested", stream().attr(A_U8 | NLA_F_NESTED, "x"), 0, -EINVAL, "NLA_F_NESTED not expected" },
		{ "array", stream().nest(A_ARRAY, stream().nest(1, inner_ok).attr(2, "").nest(3, inner_ok)), 0, 0, "" },
		{ "array element too short", stream().nest(A_ARRAY, stream().attr(1, "ab")), -ERANGE, -ERANGE, "Array element too short" },
		{ "array bad element", stream().nest(A_ARRAY, stream().nest(1, inner_ok).nest(2, too_short)), 0, -EINVAL, "invalid attribute length" },
		{ "bitfield", stream().attr(A_BITS, bytes<u32>(0x3) + bytes<u32>(0x7)), 0, 0, "" },
		{ "bitfield value outside selector", stream().attr(A_BITS, bytes<u32>(0x5) + bytes<u32>(0x1)), -EINVAL, -EINVAL, "Attribute failed policy validation" },
		{ "bitfield outside mask", stream().attr(A_BITS, bytes<u32>(0x10) + bytes<u32>(0x10)), -EINVAL, -EINVAL, "Attribute failed policy validation" },
		{ "bitfield length", stream().attr(A_BITS, bytes<u32>(1)), -ERANGE, -ERANGE, "Attribute failed policy validation" },
		{ "reject", stream().attr(A_REJECT, ""), -EINVAL, -EINVAL, "no longer supported" },
		{ "range low", stream().attr(A_RANGE, bytes<s16>(-6)), -ERANGE, -ERANGE, "integer out of range" },
		{ "range in", stream().attr(A_RANGE, bytes<s16>(-5)), 0, 0, "" },
		{ "range high", stream().attr(A_RANGE, bytes<s16>(101)), -ERANGE, -ERANGE, "integer out of range" },
		{ "u64 max", stream().attr(A_U64, bytes<u64>(10)), 0, 0, "" },
		{ "u64 over max", stream().attr(A_U64, bytes<u64>(~0ULL)), -ERANGE, -ERANGE, "integer out of range" },
		{ "binary over len", stream().attr(A_BIN, "abcd"), -ERANGE, -ERANGE, "Attribute failed policy validation" },
		{ "exact len", stream().attr(A_EXACT, "abcdef"), 0, 0, "" },
		{ "exact len off", stream().attr(A_EXACT, "abcde"), -ERANGE, -ERANGE, "Attribute failed policy validation" },
		{ "unknown type", stream().attr(40, "x"), 0, -EINVAL, "Unknown attribute type" },
		{ "type 0", stream().attr(0, "x"), 0, -EINVAL, "Unknown attribute type" },
		{ "trailing bytes", stream().attr(A_U8, "\x01").raw("abc"), 0, -EINVAL, "bytes leftover after parsing attributes" },
	};
	// Liberal parsing prints warnings for several of these cases, so the output is captured and
	// dropped.
	CaptureStderr();
	for (const policy_case &c : cases) {
		EXPECT_EQ(parse(c.s, NL_VALIDATE_LIBERAL), c.liberal) << c.what;
		EXPECT_EQ(parse(c.s, NL_VALIDATE_STRICT), c.strict) << c.what;
		if (c.strict)
			EXPECT_EQ(msg(), c.strict_msg) << c.what;
	}
	GetCapturedStderr();
}

TEST_F(NlattrTest, WarningsAndBadAttribute)
{
	stream s;
	s.attr(A_U8, "\x01").attr(A_U32, "ab");
	CaptureStderr();
	EXPECT_EQ(parse(s, NL_VALIDATE_LIBERAL), -ERANGE);
	std::string out = GetCapturedStderr();
	EXPECT_NE(out.find("netlink: 'swapper': attribute type 2 has an invalid length.\n"), std::string::npos) << out;
	// The first attribute fills 4 + 1 bytes padded to 8, so the second one starts at offset 8.
	EXPECT_EQ(ext.bad_attr, (const nlattr *)(s.buf.data() + 8)) << "the offending attribute is named";

	stream t;
	// Three bytes cannot hold a four-byte header. Liberal mode just warns, and the attribute
	// parsed before them stays in tb.
	t.attr(A_U8, "\x01").raw("abc");
	CaptureStderr();
	EXPECT_EQ(parse(t, NL_VALIDATE_LIBERAL), 0);
	out = GetCapturedStderr();
	EXPECT_NE(out.find("netlink: 3 bytes leftover after parsing attributes in process `swapper'.\n"), std::string::npos) << out;
	EXPECT_NE(tb[A_U8], nullptr);
}

TEST_F(NlattrTest, ParseKeepsLastOfEachTypeAndStopsAtBrokenHeaders)
{
	stream s;
	s.attr(A_U8, "\x01").attr(A_FLAG, "").attr(A_U8, "\x02");
	ASSERT_EQ(parse(s, NL_VALIDATE_STRICT), 0);
	// With duplicates the table keeps the last one, while nla_find returns the first.
	EXPECT_EQ(*(u8 *)nla_data(tb[A_U8]), 2);
	EXPECT_NE(tb[A_FLAG], nullptr);
	EXPECT_EQ(tb[A_STR], nullptr);
	EXPECT_EQ(nla_find(s.head(), s.len(), A_U8), s.head());

	// A stated length beyond the buffer, or below the header: the walk stops there.
	stream lying;
	// The header claims 200 bytes but five are present. The remainder counts as leftover bytes, so
	// liberal mode accepts it and strict mode does not.
	lying.attr(A_U8, "\x01").raw(bytes<u16>(200) + bytes<u16>(A_U8) + "x");
	EXPECT_EQ(parse(lying, NL_VALIDATE_LIBERAL), 0);
	EXPECT_EQ(parse(lying, NL_VALIDATE_STRICT), -EINVAL);
	stream tiny;
	// A length of 2 is smaller than the header itself. The null tb entry afterwards also shows
	// that parsing clears results of earlier calls.
	tiny.raw(bytes<u16>(2) + bytes<u16>(A_U8));
	EXPECT_EQ(parse(tiny, NL_VALIDATE_STRICT), -EINVAL);
	EXPECT_EQ(tb[A_U8], nullptr);
	EXPECT_EQ(__nla_validate(s.head(), s.len(), A_MAX, policy, NL_VALIDATE_STRICT, nullptr), 0);
}

TEST_F(NlattrTest, StrictStartTypeAndNestedParse)
{
	nla_policy p[3] = {};
	// Types from 2 upwards are checked strictly even in a liberal parse, so the same two-byte
	// payload passes as type 1 and fails as type 2.
	p[0].strict_start_type = 2;
	p[1] = { NLA_U8, 0, 0, {} };
	p[2] = { NLA_U8, 0, 0, {} };
	nlattr *t[3];
	stream old_attr, new_attr;
	old_attr.attr(1, "ab");
	new_attr.attr(2, "ab");
	CaptureStderr();
	EXPECT_EQ(__nla_parse(t, 2, old_attr.head(), old_attr.len(), p, NL_VALIDATE_LIBERAL, nullptr), 0);
	EXPECT_EQ(__nla_parse(t, 2, new_attr.head(), new_attr.len(), p, NL_VALIDATE_LIBERAL, nullptr), -EINVAL);
	GetCapturedStderr();

	stream outer;
	// Built with attr instead of nest, so the nested flag is absent: nla_parse_nested refuses it
	// and the deprecated form takes it.
	outer.attr(A_NEST, stream().attr(N_VAL, "z").str());
	nlattr *in[__N_MAX];
	EXPECT_EQ(nla_parse_nested(in, N_VAL, outer.head(), inner_policy, &ext), -EINVAL);
	EXPECT_EQ(msg(), "NLA_F_NESTED is missing");
	ASSERT_EQ(nla_parse_nested_deprecated(in, N_VAL, outer.head(), inner_policy, nullptr), 0);
	EXPECT_EQ(*(char *)nla_data(in[N_VAL]), 'z');
}

TEST(Nlattr, CopyAndCompareHelpers)
{
	const std::string nul("\0", 1);
	stream s;
	s.attr(1, "hello" + nul).attr(2, "ab" + nul + nul).attr(3, "xyz");
	const nlattr *hello = s.head();
	const nlattr *ab = nla_find(s.head(), s.len(), 2);
	const nlattr *xyz = nla_find(s.head(), s.len(), 3);
	ASSERT_TRUE(ab && xyz);
	EXPECT_EQ(nla_find(s.head(), s.len(), 4), nullptr);

	char buf[4];
	memset(buf, 'Q', sizeof(buf));
	// The return value is the length of the source without its NUL, so 5 against a buffer of 4
	// reveals the truncation. The fill of Q shows that the rest of a larger buffer is zeroed.
	EXPECT_EQ(nla_strlcpy(buf, hello, sizeof(buf)), 5);
	EXPECT_EQ(std::string(buf, 4), std::string("hel") + nul);
	char big[10];
	memset(big, 'Q', sizeof(big));
	EXPECT_EQ(nla_strlcpy(big, hello, sizeof(big)), 5);
	EXPECT_EQ(std::string(big, 10), "hello" + std::string(5, '\0'));

	char *dup = nla_strdup(hello, GFP_KERNEL);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "hello");
	kfree(dup);

	char m[6];
	memset(m, 'Q', sizeof(m));
	// Returns the number of bytes copied, the smaller of payload and buffer size, and zeroes what
	// is left of the buffer.
	EXPECT_EQ(nla_memcpy(m, xyz, 6), 3);
	EXPECT_EQ(std::string(m, 6), "xyz" + std::string(3, '\0'));
	EXPECT_EQ(nla_memcpy(m, xyz, 2), 2);

	EXPECT_EQ(nla_strcmp(ab, "ab"), 0) << "all trailing NULs go";
	EXPECT_NE(nla_strcmp(ab, "abc"), 0);
	EXPECT_EQ(nla_memcmp(xyz, "xyz", 3), 0);
	// When the lengths differ the result is their difference, 3 - 2 = 1, whatever the contents.
	EXPECT_EQ(nla_memcmp(xyz, "xy", 2), 1);
	EXPECT_LT(nla_memcmp(xyz, "xzz", 3), 0);
}

TEST(Nlattr, PolicyLength)
{
	nla_policy p[4] = {};
	p[0] = { NLA_U32, 0, 0, {} };    // 8
	p[1] = { NLA_STRING, 0, 10, {} }; // 16
	p[2] = { NLA_NESTED, 0, 0, {} };  // minimum 4: 8
	p[3] = { NLA_FLAG, 0, 0, {} };    // nothing
	// The string takes 4 + 10 = 14 bytes, rounded up to 16, and the sum is 8 + 16 + 8.
	EXPECT_EQ(nla_policy_len(p, 4), 32);
	EXPECT_EQ(nla_policy_len(p, 0), 0);
	// 4 + 5 = 9 is rounded up to 12, which leaves 3 bytes of padding.
	EXPECT_EQ(nla_total_size(5), 12);
	EXPECT_EQ(nla_padlen(5), 3);
}

} // namespace
