#include <gtest/gtest.h>

#include <ombri/errno.h>
#include <ombri/kstrtox.h>
#include <ombri/parser.h>
#include <ombri/slab.h>
#include <ombri/string.h>

TEST(Kstrtox, UnsignedTable)
{
	struct {
		const char *s;
		unsigned base;
		int ret;
		unsigned long long val;
	} cases[] = {
		{ "0x", 0, -EINVAL, 0 },
		{ "0x1f", 0, 0, 31 },
		{ "0x1f", 16, 0, 31 },
		{ "0x1f", 10, -EINVAL, 0 },
		{ "1f", 16, 0, 31 },
		{ "010", 0, 0, 8 },
		{ "0", 0, 0, 0 },
		{ "18446744073709551615", 0, 0, 18446744073709551615ULL },
		{ "18446744073709551616", 0, -ERANGE, 0 },
		{ "ffffffffffffffff", 16, 0, ~0ULL },
		{ "10000000000000000", 16, -ERANGE, 0 },
		{ "5\n", 10, 0, 5 },
		{ "5\n\n", 10, -EINVAL, 0 },
		{ " 5", 10, -EINVAL, 0 },
		{ "+5", 10, 0, 5 },
		{ "++5", 10, -EINVAL, 0 },
		{ "-5", 10, -EINVAL, 0 },
		{ "", 10, -EINVAL, 0 },
		{ "\n", 10, -EINVAL, 0 },
		{ "12a", 10, -EINVAL, 0 },
		{ "777", 8, 0, 511 },
		{ "8", 8, -EINVAL, 0 },
	};
	for (auto &c : cases) {
		unsigned long long v = 0xabcdef;
		EXPECT_EQ(c.ret, kstrtoull(c.s, c.base, &v)) << c.s;
		EXPECT_EQ(c.ret ? 0xabcdefULL : c.val, v) << c.s << ": written only on success";
	}
}

TEST(Kstrtox, SignedAndNarrowTypes)
{
	long long ll;
	EXPECT_EQ(0, kstrtoll("-9223372036854775808", 10, &ll));
	EXPECT_EQ(INT64_MIN, ll);
	EXPECT_EQ(-ERANGE, kstrtoll("9223372036854775808", 10, &ll));
	EXPECT_EQ(-ERANGE, kstrtoll("-9223372036854775809", 10, &ll));
	EXPECT_EQ(-EINVAL, kstrtoll("-+1", 10, &ll));
	EXPECT_EQ(0, kstrtoll("-0x10", 0, &ll));
	EXPECT_EQ(-16, ll);
	// Zero is the one magnitude whose negation is not below zero, and it is still in range.
	ll = 7;
	EXPECT_EQ(0, kstrtoll("-0", 10, &ll));
	EXPECT_EQ(0, ll);

	u8 u8v;
	s8 s8v;
	u16 u16v;
	s16 s16v;
	unsigned int uv;
	int iv;
	EXPECT_EQ(-ERANGE, kstrtou8("256", 10, &u8v));
	EXPECT_EQ(0, kstrtou8("255", 10, &u8v));
	EXPECT_EQ(0, kstrtos8("-128", 10, &s8v));
	EXPECT_EQ(-128, s8v);
	EXPECT_EQ(-ERANGE, kstrtos8("-129", 10, &s8v));
	EXPECT_EQ(-ERANGE, kstrtos8("128", 10, &s8v));
	EXPECT_EQ(-ERANGE, kstrtou16("65536", 10, &u16v));
	EXPECT_EQ(0, kstrtos16("-32768", 10, &s16v));
	EXPECT_EQ(-ERANGE, kstrtouint("4294967296", 10, &uv));
	EXPECT_EQ(0, kstrtouint("4294967295", 10, &uv));
	EXPECT_EQ(-ERANGE, kstrtoint("2147483648", 10, &iv));
	EXPECT_EQ(0, kstrtoint("-2147483648", 10, &iv));
	EXPECT_EQ(INT32_MIN, iv);
	iv = 7;
	EXPECT_EQ(0, kstrtoint("-0", 10, &iv));
	EXPECT_EQ(0, iv);
	unsigned long ul;
	long l;
	EXPECT_EQ(0, kstrtoul("42", 0, &ul));
	EXPECT_EQ(0, _kstrtol("-42", 0, &l));
	EXPECT_EQ(-42, l);
}

TEST(Kstrtox, Bool)
{
	struct {
		const char *s;
		int ret;
		bool val;
	} cases[] = {
		{ "on", 0, true }, { "yes", 0, true }, { "Y", 0, true },  { "1x", 0, true },   { "of", 0, false },
		{ "off", 0, false }, { "no", 0, false }, { "0", 0, false }, { "o", -EINVAL, false },
		{ "true", -EINVAL, false }, { "", -EINVAL, false },
	};
	for (auto &c : cases) {
		bool v = !c.val;
		EXPECT_EQ(c.ret, kstrtobool(c.s, &v)) << c.s;
		if (!c.ret)
			EXPECT_EQ(c.val, v) << c.s;
	}
	bool v;
	EXPECT_EQ(-EINVAL, kstrtobool(NULL, &v));
}

TEST(Kstrtox, DigitScannerReportsOverflowAndKeepsCounting)
{
	unsigned long long v;
	EXPECT_EQ(20u | KSTRTOX_OVERFLOW, kstrtox_parse_digits("18446744073709551616", 10, &v));
	EXPECT_EQ(0u, v) << "wrapped";
	EXPECT_EQ(3u, kstrtox_parse_digits_limit("12345", 10, &v, 3));
	EXPECT_EQ(123u, v);
	EXPECT_EQ(0u, kstrtox_parse_digits_limit("12345", 10, &v, 0));
	unsigned base = 0;
	const char *s = "0xg";
	EXPECT_EQ(s, kstrtox_fixup_radix(s, &base));
	EXPECT_EQ(8u, base);
}

namespace {
void set(char *buf, const char *s) { memcpy(buf, s, strlen(s) + 1); }
} // namespace

TEST(Parser, MatchToken)
{
	enum { opt_mode, opt_uid, opt_name, opt_two, opt_pct, opt_err };
	static const match_table_t tokens = {
		{ opt_mode, "mode=%o" },
		{ opt_uid, "uid=%u" },
		{ opt_name, "name=%3s" },
		{ opt_two, "size=%dx%d" },
		{ opt_pct, "p=%%%d" },
		{ opt_err, NULL },
	};
	substring_t args[MAX_OPT_ARGS];
	char buf[32];

	set(buf, "mode=0755");
	ASSERT_EQ(opt_mode, match_token(buf, tokens, args));
	EXPECT_EQ(4, args[0].to - args[0].from);
	int v;
	EXPECT_EQ(0, match_octal(&args[0], &v));
	EXPECT_EQ(0755, v);

	set(buf, "mode=");
	EXPECT_EQ(opt_err, match_token(buf, tokens, args));
	set(buf, "uid=5");
	EXPECT_EQ(opt_uid, match_token(buf, tokens, args));
	set(buf, "uid=5x");
	EXPECT_EQ(opt_err, match_token(buf, tokens, args)) << "text after a final number";
	set(buf, "name=abcdef");
	EXPECT_EQ(opt_err, match_token(buf, tokens, args)) << "%3s takes 3, the rest must match";
	set(buf, "name=abc");
	EXPECT_EQ(opt_name, match_token(buf, tokens, args));
	set(buf, "size=640x480");
	ASSERT_EQ(opt_two, match_token(buf, tokens, args));
	EXPECT_EQ(0, match_int(&args[1], &v));
	EXPECT_EQ(480, v);
	set(buf, "p=%7");
	EXPECT_EQ(opt_pct, match_token(buf, tokens, args));
	set(buf, "whatever");
	EXPECT_EQ(opt_err, match_token(buf, tokens, args));
}

TEST(Parser, ArgumentConverters)
{
	auto sub = [](char *s) { return substring_t{ s, s + strlen(s) }; };
	char t1[] = "12abc", t2[] = "abc", t3[] = "4294967296", t4[] = "ff", t5[] = "0x10", t6[] = "16k";
	int v = 0;
	substring_t s = sub(t1);
	EXPECT_EQ(0, match_int(&s, &v));
	EXPECT_EQ(12, v);
	s = sub(t2);
	EXPECT_EQ(-EINVAL, match_int(&s, &v));
	s = sub(t3);
	EXPECT_EQ(-ERANGE, match_int(&s, &v));
	s = sub(t4);
	EXPECT_EQ(0, match_hex(&s, &v));
	EXPECT_EQ(255, v);
	u64 u;
	s = sub(t5);
	EXPECT_EQ(0, match_u64(&s, &u));
	EXPECT_EQ(16u, u);
	s = sub(t6);
	EXPECT_EQ(-EINVAL, match_u64(&s, &u));

	char dst[4];
	s = sub(t3);
	EXPECT_EQ(10u, match_strlcpy(dst, &s, sizeof(dst)));
	EXPECT_STREQ("429", dst);
	char *dup = match_strdup(&s);
	EXPECT_STREQ("4294967296", dup);
	kfree(dup);
}

TEST(Parser, Wildcard)
{
	struct {
		const char *pattern, *str;
		bool match;
	} cases[] = {
		{ "a*c", "abbbc", true }, { "a*c", "abbb", false }, { "a?c", "abc", true }, { "a?c", "ac", false },
		{ "*", "", true },        { "abc*", "abc", true },  { "*b*", "xbx", true }, { "a*b*c", "aXbYbZc", true },
		{ "", "x", false },       { "x", "", false },       { "**", "q", true },
	};
	for (auto &c : cases)
		EXPECT_EQ(c.match, match_wildcard(c.pattern, c.str)) << c.pattern << " / " << c.str;
}
