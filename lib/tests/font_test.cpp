#include <gtest/gtest.h>

#include <ombri/font.h>

namespace {

const unsigned char *glyph(int ch)
{
	return static_cast<const unsigned char *>(font_vga_8x16.data) + ch * 16;
}

TEST(Font, BuiltInFontAndItsHeaderWords)
{
	EXPECT_EQ(font_vga_8x16.idx, VGA8x16_IDX);
	EXPECT_STREQ(font_vga_8x16.name, "VGA8x16");
	EXPECT_EQ(font_vga_8x16.width, 8);
	EXPECT_EQ(font_vga_8x16.height, 16);
	EXPECT_EQ(font_vga_8x16.pref, 0);
	const void *fd = font_vga_8x16.data;
	EXPECT_EQ(FNTCHKSUM(fd), 0);
	EXPECT_EQ(FNTCHARCNT(fd), 0);
	EXPECT_EQ(FNTSIZE(fd), 4096);
	EXPECT_EQ(REFCOUNT(fd), 0);

	// A few glyphs of the standard set, the leftmost pixel in the top bit: NUL is blank,
	// the full block is solid, 'A' peaks at row 2 and has its crossbar on row 7.
	for (int row = 0; row < 16; row++) {
		EXPECT_EQ(glyph(0)[row], 0x00) << row;
		EXPECT_EQ(glyph(0xdb)[row], 0xff) << row;
	}
	EXPECT_EQ(glyph('A')[2], 0x10);
	EXPECT_EQ(glyph('A')[7], 0xfe);
	EXPECT_EQ(glyph('A')[12], 0x00);
}

TEST(Font, FindFontIsAnExactNameMatch)
{
	EXPECT_EQ(find_font("VGA8x16"), &font_vga_8x16);
	EXPECT_EQ(find_font("vga8x16"), nullptr);
	EXPECT_EQ(find_font("VGA8x8"), nullptr);
	EXPECT_EQ(find_font(""), nullptr);
}

TEST(Font, DefaultFontScoring)
{
	const u32 all = ~0U;
	EXPECT_EQ(get_default_font(1920, 1080, all, all), &font_vga_8x16);
	// Masks that refuse 8 x 16 and a low display still leave the only font.
	EXPECT_EQ(get_default_font(640, 200, 0, 0), &font_vga_8x16);
	// On a 399-line display with no size accepted the score is 20 - cells / 1000:
	// 10019 thousand cells keep it above -10000, 10020 thousand reach it and pick nothing.
	EXPECT_EQ(get_default_font(417459 * 8, 399, 0, 0), &font_vga_8x16);
	EXPECT_EQ(get_default_font(417500 * 8, 399, 0, 0), nullptr);
	// Acceptable-size bits or a tall display lift it back.
	EXPECT_EQ(get_default_font(417500 * 8, 399, 1U << 7, 1U << 15), &font_vga_8x16);
}

} // namespace
