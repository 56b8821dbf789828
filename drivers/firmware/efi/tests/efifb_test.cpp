// The "efifb" console's output and set-up on the host: a screen description as the stub
// writes it, and a frame buffer in host memory standing for the permanent mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ombri/console.h>
#include <ombri/errno.h>
#include <ombri/font.h>
#include <ombri/screen_info.h>
#include <ombri/serial_core.h>
#include <ombri/string.h>

#include "../earlycon_internal.h"

namespace {

class Efifb : public ::testing::Test {
protected:
	std::vector<u32> fb;
	struct console con = {};
	struct earlycon_device dev = {};

	void screen(u16 width, u16 height, u16 depth)
	{
		memset(&screen_info, 0, sizeof(screen_info));
		screen_info.orig_video_is_vga = VIDEO_TYPE_EFI;
		screen_info.lfb_width = width;
		screen_info.lfb_height = height;
		screen_info.lfb_depth = depth;
		screen_info.lfb_linelength = (u16)(width * 4);
		screen_info.lfb_base = 0x80000000;
		fb.assign((size_t)width * height, 0x5a5a5a5a);
		screen_info.lfb_size = (u32)(fb.size() * 4);
		efi_earlycon = {};
		efi_earlycon.efi_fb = fb.data();
		dev.con = &con;
	}
	u32 at(u32 x, u32 y) { return fb[(size_t)y * screen_info.lfb_width + x]; }
};

TEST_F(Efifb, SetUpPlacesTheCursorOnTheLastFullTextLine)
{
	const struct {
		u16 height;
		u32 row;
	} cases[] = {{600, 576}, {608, 592}, {607, 576}, {16, 0}};
	for (const auto &c : cases) {
		screen(64, c.height, 32);
		ASSERT_EQ(efi_earlycon_setup(&dev, nullptr), 0) << c.height;
		EXPECT_EQ(efi_earlycon.efi_y, c.row) << c.height;
		EXPECT_EQ(efi_earlycon.efi_x, 0U);
		EXPECT_EQ(efi_earlycon.font, &font_vga_8x16);
		EXPECT_EQ(con.write, efi_earlycon_write);
		EXPECT_FALSE(efi_earlycon.fb_wb);
	}
	screen(64, 64, 32);
	ASSERT_EQ(efi_earlycon_setup(&dev, "ram"), 0);
	EXPECT_TRUE(efi_earlycon.fb_wb);
}

TEST_F(Efifb, OnlyA32BitEfiFrameBufferGetsAConsole)
{
	screen(1080, 64, 16);
	EXPECT_EQ(efi_earlycon_setup(&dev, nullptr), -ENODEV);
	EXPECT_EQ(con.write, nullptr);
	screen(1080, 64, 24);
	EXPECT_EQ(efi_earlycon_setup(&dev, nullptr), -ENODEV);
	screen(1080, 64, 32);
	screen_info.orig_video_is_vga = 0x23;
	EXPECT_EQ(efi_earlycon_setup(&dev, nullptr), -ENODEV);
	// A 64-bit base takes its high half from the extension.
	screen(1080, 64, 32);
	screen_info.capabilities = VIDEO_CAPABILITY_64BIT_BASE;
	screen_info.ext_lfb_base = 0x8;
	ASSERT_EQ(efi_earlycon_setup(&dev, nullptr), 0);
	EXPECT_EQ(efi_earlycon.fb_base, 0x880000000ULL);
}

TEST_F(Efifb, ALineOf1080PixelsHolds135Glyphs)
{
	screen(1080, 64, 32);
	ASSERT_EQ(efi_earlycon_setup(&dev, nullptr), 0);
	efi_earlycon.efi_x = efi_earlycon.efi_y = 0;
	std::string line(135, 'x');
	efi_earlycon_write(&con, line.c_str(), 135);
	EXPECT_EQ(efi_earlycon.efi_x, 0U) << "the full line wraps";
	EXPECT_EQ(efi_earlycon.efi_y, 16U);
	efi_earlycon.efi_x = efi_earlycon.efi_y = 0;
	line += "y";
	efi_earlycon_write(&con, line.c_str(), 136);
	EXPECT_EQ(efi_earlycon.efi_x, 8U) << "the 136th glyph starts the next line";
	EXPECT_EQ(efi_earlycon.efi_y, 16U);
	// 'y' row 5 of the font drawn at the start of the second line.
	const u8 *rows = (const u8 *)font_vga_8x16.data + 'y' * 16;
	for (u32 m = 0; m < 8; m++)
		EXPECT_EQ(at(m, 16 + 5), (rows[5] & (0x80 >> m)) ? 0x00ffffffU : 0U) << m;
	EXPECT_EQ(at(8, 16), 0x5a5a5a5aU);
}

TEST_F(Efifb, ATextStartingWithAZeroByteDrawsNothing)
{
	screen(64, 64, 32);
	ASSERT_EQ(efi_earlycon_setup(&dev, nullptr), 0);
	efi_earlycon.efi_x = efi_earlycon.efi_y = 0;
	std::vector<u32> before = fb;
	efi_earlycon_write(&con, "\0ab", 3);
	EXPECT_EQ(fb, before);
	EXPECT_EQ(efi_earlycon.efi_x, 0U);
	// A zero byte later ends the text there.
	efi_earlycon_write(&con, "a\0b", 3);
	EXPECT_EQ(efi_earlycon.efi_x, 8U);
}

TEST_F(Efifb, ANewlineOnTheLastLineScrollsAndClearsIt)
{
	screen(16, 40, 32);
	ASSERT_EQ(efi_earlycon_setup(&dev, nullptr), 0);
	for (u32 y = 0; y < 40; y++)
		for (u32 x = 0; x < 16; x++)
			fb[y * 16 + x] = y;
	ASSERT_EQ(efi_earlycon.efi_y, 16U);
	efi_earlycon_write(&con, "\n", 1);
	EXPECT_EQ(efi_earlycon.efi_y, 16U);
	for (u32 y = 0; y < 40; y++) {
		u32 want = y >= 16 && y < 32 ? 0 : y < 24 ? y + 16 : y;
		EXPECT_EQ(at(3, y), want) << "row " << y;
	}
}

} // namespace
