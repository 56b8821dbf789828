// The "efifb" early console on the frame buffer EDK II offers for QEMU's ramfb device:
// text drawn glyph by glyph from the built-in font, a newline, and the scroll at the last
// line, each checked pixel by pixel in the frame buffer itself. The boot console has been
// replaced by the serial one by now, so nothing else draws while the cases run.
#include <ombri/device.h>
#include <ombri/device/bus.h>
#include <ombri/efi.h>
#include <ombri/platform_device.h>
#include <ombri/font.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/memremap.h>
#include <ombri/printk.h>
#include <ombri/screen_info.h>
#include <ombri/string.h>

#include "../earlycon_internal.h"

namespace {

u32 *pixel_row(u32 y) { return (u32 *)((u8 *)efi_earlycon.efi_fb + (unsigned long)y * screen_info.lfb_linelength); }

// The frame buffer mapped for the suite as the console's own mapping would be.
bool have_screen(struct ktest *t)
{
	if (screen_info.orig_video_is_vga != VIDEO_TYPE_EFI) {
		ktest_fail(t, __FILE__, __LINE__, "no EFI frame buffer (video type %#x)", screen_info.orig_video_is_vga);
		return false;
	}
	KTEST_EXPECT(t, efi_earlycon.earlycon_console != nullptr);
	KTEST_EXPECT(t, efi_earlycon.font == &font_vga_8x16);
	if (!efi_earlycon.earlycon_console || efi_earlycon.font != &font_vga_8x16)
		return false;
	if (!efi_earlycon.efi_fb)
		efi_earlycon.efi_fb = memremap(efi_earlycon.fb_base, screen_info.lfb_size, MEMREMAP_WC);
	KTEST_EXPECT(t, efi_earlycon.efi_fb != nullptr);
	return efi_earlycon.efi_fb != nullptr;
}

// Glyph c of the font at (x, y): foreground where its bits are set, background elsewhere.
int glyph_mismatches(char c, u32 x, u32 y)
{
	const u8 *rows = (const u8 *)font_vga_8x16.data + (u8)c * 16;
	int bad = 0;
	for (u32 h = 0; h < 16; h++)
		for (u32 m = 0; m < 8; m++)
			bad += pixel_row(y + h)[x + m] != ((rows[h] & (0x80 >> m)) ? 0x00ffffffU : 0U);
	return bad;
}

void text_and_newline(struct ktest *t)
{
	if (!have_screen(t))
		return;
	for (u32 y = 0; y < 32; y++)
		for (u32 x = 0; x < screen_info.lfb_width; x++)
			pixel_row(y)[x] = 0x5a5a5a5a;
	efi_earlycon.efi_x = 0;
	efi_earlycon.efi_y = 0;
	efi_earlycon_write(efi_earlycon.earlycon_console, "ab\ncd", 5);
	KTEST_EXPECT_EQ(t, glyph_mismatches('a', 0, 0), 0);
	KTEST_EXPECT_EQ(t, glyph_mismatches('b', 8, 0), 0);
	KTEST_EXPECT_EQ(t, glyph_mismatches('c', 0, 16), 0);
	KTEST_EXPECT_EQ(t, glyph_mismatches('d', 8, 16), 0);
	// Nothing beyond the text was touched.
	KTEST_EXPECT_EQ(t, pixel_row(0)[16], 0x5a5a5a5aU);
	KTEST_EXPECT_EQ(t, pixel_row(31)[16], 0x5a5a5a5aU);
	KTEST_EXPECT_EQ(t, efi_earlycon.efi_x, 16U);
	KTEST_EXPECT_EQ(t, efi_earlycon.efi_y, 16U);
	// A text that starts with a zero byte draws nothing.
	efi_earlycon_write(efi_earlycon.earlycon_console, "\0e", 2);
	KTEST_EXPECT_EQ(t, pixel_row(16)[16], 0x5a5a5a5aU);
	KTEST_EXPECT_EQ(t, efi_earlycon.efi_x, 16U);
}

void newline_on_the_last_line_scrolls(struct ktest *t)
{
	if (!have_screen(t))
		return;
	u32 height = screen_info.lfb_height, width = screen_info.lfb_width;
	for (u32 y = 0; y < height; y++)
		for (u32 x = 0; x < width; x++)
			pixel_row(y)[x] = y;
	u32 last = height / 16 * 16 - 16;
	efi_earlycon.efi_x = 0;
	efi_earlycon.efi_y = last;
	efi_earlycon_write(efi_earlycon.earlycon_console, "\n", 1);
	KTEST_EXPECT_EQ(t, efi_earlycon.efi_y, last);
	KTEST_EXPECT_EQ(t, efi_earlycon.efi_x, 0U);
	int bad = 0;
	for (u32 y = 0; y < height; y++) {
		u32 want = y >= last && y < last + 16 ? 0 : y < height - 16 ? y + 16 : y;
		for (u32 x = 0; x < width; x += 97)
			bad += pixel_row(y)[x] != want;
		if (bad) {
			ktest_fail(t, __FILE__, __LINE__, "row %u holds %#x, want %#x", y, pixel_row(y)[0], want);
			break;
		}
	}
	printk(KERN_INFO "ktest: efifb %ux%u, last text row %u\n", width, height, last);
}

// The display driver's way to the same screen: a platform device with the screen's record.
void framebuffer_device(struct ktest *t)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "efi-framebuffer.0");
	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return;
	const void *data = dev_get_platdata(dev);
	KTEST_EXPECT(t, data != nullptr && data != &screen_info);
	if (data)
		KTEST_EXPECT(t, !memcmp(data, &screen_info, sizeof(screen_info)));
	KTEST_EXPECT_EQ(t, screen_info.orig_video_is_vga, VIDEO_TYPE_EFI);
	KTEST_EXPECT_EQ(t, screen_info.lfb_depth, 32);
	put_device(dev);
}

const struct ktest_case efifb_cases[] = {
	KTEST_CASE(framebuffer_device),
	KTEST_CASE(text_and_newline),
	KTEST_CASE(newline_on_the_last_line_scrolls),
	{},
};

} // namespace

KTEST_SUITE(efifb, efifb_cases);
