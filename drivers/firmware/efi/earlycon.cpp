// The "efifb" early console: boot messages drawn straight into the frame buffer the
// firmware left, white on black with the kernel's built-in font, before any display
// driver runs. Rows of the screen are mapped one at a time until the whole frame buffer
// can be mapped for good; the text wraps at the right edge and scrolls at the bottom.
#include <ombri/console.h>
#include <ombri/early_ioremap.h>
#include <ombri/errno.h>
#include <ombri/font.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/memremap.h>
#include <ombri/screen_info.h>
#include <ombri/string.h>
#include <asm/page.h>

#include "earlycon_internal.h"

#ifdef OMBRI_IMAGE
#include <asm/ioremap.h>
#endif

struct efi_earlycon_state efi_earlycon;

namespace {

constexpr u32 FG = 0x00ffffff, BG = 0;

u32 xres(void) { return screen_info.lfb_width; }
u32 yres(void) { return screen_info.lfb_height; }
u32 stride(void) { return screen_info.lfb_linelength; }

void clear_text_line(u32 y)
{
	unsigned long len = stride();
	for (u32 i = 0; i < (u32)efi_earlycon.font->height; i++) {
		void *dst = efi_earlycon_map((unsigned long)(y + i) * len, len);
		if (!dst)
			continue; // a row that cannot be mapped stays as it is
		memset(dst, 0, len);
		efi_earlycon_unmap(dst, len);
	}
}

// Row h of each glyph of the run into one mapped pixel row, 8 pixels a glyph whatever the
// font's width; the cursor moves by the width.
void draw_row(u32 *dst, const char *s, unsigned int n, unsigned int h)
{
	const struct font_desc *font = efi_earlycon.font;
	const u8 *glyphs = (const u8 *)font->data;
	u32 x = efi_earlycon.efi_x;
	for (unsigned int c = 0; c < n; c++, x += (u32)font->width) {
		u8 bits = glyphs[(u8)s[c] * (unsigned)font->height + h];
		for (unsigned int m = 0; m < 8; m++)
			dst[x + m] = (bits & (0x80 >> m)) ? FG : BG;
	}
}

} // namespace

void *efi_earlycon_map(unsigned long start, unsigned long len)
{
	if (efi_earlycon.efi_fb)
		return (u8 *)efi_earlycon.efi_fb + start;
#ifdef OMBRI_IMAGE
	unsigned long prot = efi_earlycon.fb_wb ? PAGE_KERNEL : PROT_NORMAL_NC;
	return early_memremap_prot(efi_earlycon.fb_base + start, len, prot);
#else
	return early_memremap(efi_earlycon.fb_base + start, len);
#endif
}

void efi_earlycon_unmap(void *addr, unsigned long len)
{
	if (efi_earlycon.efi_fb)
		return;
	early_memunmap(addr, len);
}

void efi_earlycon_scroll_up(void)
{
	u32 fh = (u32)efi_earlycon.font->height;
	if (fh == yres())
		return;
	unsigned long len = stride();
	for (u32 i = 0; i < yres() - fh; i++) {
		void *dst = efi_earlycon_map((unsigned long)i * len, len);
		if (!dst)
			return;
		void *src = efi_earlycon_map((unsigned long)(i + fh) * len, len);
		if (!src) {
			efi_earlycon_unmap(dst, len);
			return;
		}
		memmove(dst, src, len);
		efi_earlycon_unmap(src, len);
		efi_earlycon_unmap(dst, len);
	}
}

void efi_earlycon_write(struct console *, const char *str, unsigned int num)
{
	const struct font_desc *font = efi_earlycon.font;
	u32 fw = (u32)font->width, fh = (u32)font->height;
	unsigned long len = stride();
	while (num) {
		unsigned int count = 0;
		while (count < num && str[count] && str[count] != '\n')
			count++;
		if (!count && !str[0] && num)
			return; // a zero byte ends the text
		// What fits between the cursor and the right edge.
		unsigned int room = fw ? (xres() - min(efi_earlycon.efi_x, xres())) / fw : 0;
		count = min(count, room);
		for (u32 h = 0; h < fh; h++) {
			u32 *dst = (u32 *)efi_earlycon_map((unsigned long)(efi_earlycon.efi_y + h) * len, len);
			if (!dst)
				return;
			draw_row(dst, str, count, h);
			efi_earlycon_unmap(dst, len);
		}
		num -= count;
		efi_earlycon.efi_x += count * fw;
		str += count;
		if (num > 0 && *str == '\n') {
			efi_earlycon.efi_x = 0;
			efi_earlycon.efi_y += fh;
			str++;
			num--;
		}
		if (efi_earlycon.efi_x + fw > xres()) {
			efi_earlycon.efi_x = 0;
			efi_earlycon.efi_y += fh;
		}
		if (efi_earlycon.efi_y + fh > yres()) {
			efi_earlycon.efi_y -= fh;
			efi_earlycon_scroll_up();
			clear_text_line(efi_earlycon.efi_y);
		}
	}
}

int efi_earlycon_setup(struct earlycon_device *device, const char *opt)
{
	if (screen_info.orig_video_is_vga != VIDEO_TYPE_EFI)
		return -ENODEV;
	phys_addr_t base = screen_info.lfb_base;
	if (screen_info.capabilities & VIDEO_CAPABILITY_64BIT_BASE)
		base |= (phys_addr_t)screen_info.ext_lfb_base << 32;
	efi_earlycon.fb_base = base;
	efi_earlycon.fb_wb = opt && !strcmp(opt, "ram");
	if (screen_info.lfb_depth != 32)
		return -ENODEV;
	const struct font_desc *font = get_default_font((int)xres(), (int)yres(), ~0U, ~0U);
	if (!font || !font->height || (u32)font->width > xres() || (u32)font->height > yres())
		return -ENODEV;
	efi_earlycon.font = font;
	u32 fh = (u32)font->height;
	efi_earlycon.efi_x = 0;
	efi_earlycon.efi_y = yres() / fh * fh - fh;
	for (u32 i = 0; i < (yres() - efi_earlycon.efi_y) / fh; i++)
		efi_earlycon_scroll_up();
	device->con->write = efi_earlycon_write;
	efi_earlycon.earlycon_console = device->con;
	return 0;
}

// Once memory is up the whole screen is mapped, so rows need no mapping each.
int efi_earlycon_remap_fb(void)
{
	struct console *con = efi_earlycon.earlycon_console;
	if (!con || !(con->flags & CON_ENABLED))
		return 0;
	efi_earlycon.efi_fb = memremap(efi_earlycon.fb_base, screen_info.lfb_size,
				       efi_earlycon.fb_wb ? MEMREMAP_WB : MEMREMAP_WC);
	return efi_earlycon.efi_fb ? 0 : -ENOMEM;
}
early_initcall(efi_earlycon_remap_fb);

int efi_earlycon_unmap_fb(void)
{
	struct console *con = efi_earlycon.earlycon_console;
	if (efi_earlycon.efi_fb && !(con && (con->flags & CON_ENABLED))) {
		memunmap(efi_earlycon.efi_fb);
		efi_earlycon.efi_fb = nullptr;
	}
	return 0;
}
late_initcall(efi_earlycon_unmap_fb);
