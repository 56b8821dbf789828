#include <gtest/gtest.h>

#include <ombri/glob.h>

namespace {

struct glob_case {
	const char *pat, *str;
	bool match;
};

constexpr glob_case cases[] = {
	{ "a*", "a", true },
	{ "a*", "abc", true },
	{ "*", "", true },
	{ "*.c", "x.c", true },
	{ "*.c", "x.c.c", true },
	{ "*.c", "x.h", false },
	{ "[]a]", "]", true },
	{ "[]a]", "a", true },
	{ "[]a]", "b", false },
	{ "[!a-c]", "d", true },
	{ "[!a-c]", "b", false },
	{ "[a-]", "-", true },
	{ "[a-]", "a", true },
	{ "[c-a]", "b", false },
	{ "[abc", "[abc", true },
	{ "[abc", "a", false },
	{ "[a-", "[a-", true },
	{ "a\\*", "a*", true },
	{ "a\\*", "ab", false },
	{ "??", "a", false },
	{ "??", "ab", true },
	{ "?", "", false },
	{ "", "", true },
	{ "", "a", false },
	{ "abc", "abcd", false },
	{ "*a*b*c*", "xxaxxbxxcxx", true },
	{ "*a*b*c*", "xxcxxbxxaxx", false },
	{ "a*b*c", "abcbc", true },
	{ "*ab", "aab", true },
	{ "[\xc0-\xff]", "\xe9", true },
	{ "[!]]x", "ax", true },
	{ "[!]]x", "]x", false },
	{ "sdhci-msm*", "sdhci-msm.0", true },
};

TEST(Glob, CaseTable)
{
	for (const glob_case &c : cases)
		EXPECT_EQ(glob_match(c.pat, c.str), c.match) << "'" << c.pat << "' on '" << c.str << "'";
}

} // namespace
