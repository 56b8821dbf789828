// UCS-2 strings and their UTF-8 form; textual MAC addresses.
#include <gtest/gtest.h>
#include <vector>

#include <ombri/etherdevice.h>
#include <ombri/string.h>
#include <ombri/ucs2_string.h>

namespace {

TEST(Ucs2, LengthsAndCompare)
{
	const ucs2_char_t s[] = { 'a', 'b', 'c', 0 };
	EXPECT_EQ(3u, ucs2_strlen(s));
	EXPECT_EQ(2u, ucs2_strnlen(s, 2));
	EXPECT_EQ(6u, ucs2_strsize(s, 100));
	EXPECT_EQ(4u, ucs2_strsize(s, 5)) << "two whole units";
	EXPECT_EQ(0u, ucs2_strsize(s, 1));
	const ucs2_char_t e[] = { 0 };
	EXPECT_EQ(0u, ucs2_strsize(e, 100));
	const ucs2_char_t t[] = { 'a', 'b', 0xFFFF, 0 };
	EXPECT_EQ(-1, ucs2_strncmp(s, t, 3)) << "units compare unsigned";
	EXPECT_EQ(1, ucs2_strncmp(t, s, 3));
	EXPECT_EQ(0, ucs2_strncmp(s, t, 2));
	EXPECT_EQ(0, ucs2_strncmp(s, s, 10)) << "a common NUL ends it";
}

TEST(Ucs2, Utf8)
{
	const ucs2_char_t euro[] = { 0x20AC, 0 };
	const ucs2_char_t mixed[] = { 'A', 0xE9, 0x20AC, 0xD800, 0 };
	EXPECT_EQ(3u, ucs2_utf8size(euro));
	EXPECT_EQ(1u + 2 + 3 + 3, ucs2_utf8size(mixed)) << "a surrogate stands alone";

	u8 out[16];
	memset(out, 0x55, sizeof(out));
	EXPECT_EQ(3u, ucs2_as_utf8(out, euro, 3));
	EXPECT_EQ((std::vector<u8>{ 0xE2, 0x82, 0xAC, 0x55 }), std::vector<u8>(out, out + 4)) << "no NUL when it fits exactly";
	memset(out, 0x55, sizeof(out));
	EXPECT_EQ(0u, ucs2_as_utf8(out, euro, 2));
	EXPECT_EQ((std::vector<u8>{ 0, 0x55 }), std::vector<u8>(out, out + 2));
	memset(out, 0x55, sizeof(out));
	EXPECT_EQ(3u, ucs2_as_utf8(out, mixed, 5)) << "'A' and U+00E9, then no room for U+20AC";
	EXPECT_EQ((std::vector<u8>{ 'A', 0xC3, 0xA9, 0, 0x55 }), std::vector<u8>(out, out + 5));
	memset(out, 0x55, sizeof(out));
	EXPECT_EQ(3u, ucs2_as_utf8(out, euro, 4));
	EXPECT_EQ(0, out[3]);
	const ucs2_char_t e[] = { 0 };
	memset(out, 0x55, sizeof(out));
	EXPECT_EQ(0u, ucs2_as_utf8(out, e, 4));
	EXPECT_EQ(0, out[0]);
	EXPECT_EQ(0u, ucs2_as_utf8(out, euro, 0));
}

TEST(MacPton, Forms)
{
	u8 mac[6];
	ASSERT_TRUE(mac_pton("00:1A:2b:3C:4d:5E", mac));
	EXPECT_EQ((std::vector<u8>{ 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e }), std::vector<u8>(mac, mac + 6));
	EXPECT_TRUE(mac_pton("00:1A:2b:3C:4d:5Ejunk", mac));
	u8 keep[6] = { 1, 2, 3, 4, 5, 6 };
	for (const char *bad : { "00-1A-2b-3C-4d-5E", "00:1A:2b:3C:4d:5", "00:1A:2b:3C:4d:5G", "0:1A:2b:3C:4d:5E0",
				 "" }) {
		EXPECT_FALSE(mac_pton(bad, keep)) << bad;
		EXPECT_EQ((std::vector<u8>{ 1, 2, 3, 4, 5, 6 }), std::vector<u8>(keep, keep + 6)) << bad;
	}
}

} // namespace
