/*
 * Checks how a boot seed becomes the kernel's random offset, and how seed and command line are
 * read from a device tree. Each tree is built in memory, so a test can take the seed and then look
 * at what is left in the same buffer. Offsets are computed from fixed link addresses, with no tree
 * involved.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <libfdt.h>

#include "../kernel/kaslr_seed.h"
#include <ombri/string.h>

namespace {

constexpr u64 kModules = 0xFFFFFFC008000000UL;
constexpr u64 kStext = 0xFFFFFFC010081000UL, kEnd = 0xFFFFFFC010200000UL;

// A tree with "/chosen" holding the given seed bytes and bootargs (either may be absent).
std::vector<char> tree(const std::vector<unsigned char> &seed, const char *bootargs)
{
	// Non-fatal EXPECTs, since gtest's ASSERT macros need a function returning void. libfdt's
	// sequential writer insists on this call order.
	std::vector<char> buf(4096);
	EXPECT_EQ(0, fdt_create(buf.data(), (int)buf.size()));
	EXPECT_EQ(0, fdt_finish_reservemap(buf.data()));
	EXPECT_EQ(0, fdt_begin_node(buf.data(), ""));
	EXPECT_EQ(0, fdt_begin_node(buf.data(), "chosen"));
	// An empty vector means no property at all, not one of zero length.
	if (!seed.empty())
		EXPECT_EQ(0, fdt_property(buf.data(), "kaslr-seed", seed.data(), (int)seed.size()));
	if (bootargs)
		EXPECT_EQ(0, fdt_property_string(buf.data(), "bootargs", bootargs));
	EXPECT_EQ(0, fdt_end_node(buf.data()));
	EXPECT_EQ(0, fdt_end_node(buf.data()));
	EXPECT_EQ(0, fdt_finish(buf.data()));
	return buf;
}

TEST(KaslrSeed, AllOnesGivesTheTopOffset)
{
	struct kaslr_choice c = kaslr_choose(~0ULL, kStext, kEnd, kModules);
	// Seed bits 21 to 36, all set here, added to 1 << 36: a multiple of 2 MiB.
	EXPECT_EQ(c.offset, (1ULL << 36) + 0x1FFFE00000ULL);
	EXPECT_EQ(c.memstart_seed, 0xFFFF);
	// The module area ends up within 2 GiB below the moved image's end, page aligned.
	u64 end = kEnd + c.offset;
	EXPECT_EQ(c.module_alloc_base % 4096, 0u);
	EXPECT_GE(c.module_alloc_base, end - (2ULL << 30));
	EXPECT_LT(c.module_alloc_base, kStext + c.offset);
}

TEST(KaslrSeed, SeedIsReadBigEndianAndWipedFromTheTree)
{
	auto fdt = tree({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "console=ttyAMA0");
	EXPECT_EQ(kaslr_take_fdt_seed(fdt.data()), 0x0123456789abcdefULL);
	int len;
	const unsigned char *p = (const unsigned char *)fdt_getprop(fdt.data(), fdt_path_offset(fdt.data(), "/chosen"),
								    "kaslr-seed", &len);
	// Fatal, because a missing property gives a null p and a negative len.
	ASSERT_EQ(len, 8);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(p[i], 0);
	EXPECT_EQ(kaslr_take_fdt_seed(fdt.data()), 0u) << "the seed can be taken once";
	// Bits 21 to 36 of the seed are 0x789a00000; adding 0x1000000000 gives 0x1789a00000.
	EXPECT_EQ(kaslr_choose(0x0123456789abcdefULL, kStext, kEnd, kModules).offset, 0x1789a00000ULL);
}

TEST(KaslrSeed, OtherSizesAndMissingSeedsAreIgnored)
{
	// Nonzero bytes, so a partial read would show.
	auto four = tree({0xff, 0xff, 0xff, 0xff}, nullptr);
	EXPECT_EQ(kaslr_take_fdt_seed(four.data()), 0u);
	auto none = tree({}, nullptr);
	EXPECT_EQ(kaslr_take_fdt_seed(none.data()), 0u);
	EXPECT_STREQ(kaslr_fdt_cmdline(none.data()), "cgroup_disable=pressure");
	auto args = tree({}, "quiet nokaslr");
	EXPECT_STREQ(kaslr_fdt_cmdline(args.data()), "quiet nokaslr");
}

TEST(KaslrSeed, NokaslrCountsAtTheStartOrAfterABlank)
{
	// Only what precedes the word counts: "nokaslrx" still disables, "foo=nokaslr" does not.
	struct {
		const char *cmdline;
		bool disabled;
	} cases[] = {
		{"nokaslr", true},        {"console=ttyAMA0 nokaslr", true}, {"nokaslr quiet", true},
		{"foonokaslr", false},    {"quiet foo=nokaslr", false},      {"", false},
		{"nokaslrx", true},       {"nokasl", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(kaslr_disabled_by_cmdline(c.cmdline), c.disabled) << '"' << c.cmdline << '"';
}

} // namespace
