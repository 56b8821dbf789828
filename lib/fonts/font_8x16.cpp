// The standard VGA 8x16 character set, the one font built in.
#include <ombri/font.h>

namespace {

constexpr unsigned FONTDATAMAX = 4096;

// The glyphs are preceded by checksum, character count, size and reference count, as every
// font's data is, so the accessor macros work on the glyph pointer.
struct font_data {
	int extra[FONT_EXTRA_WORDS];
	unsigned char data[FONTDATAMAX];
};

const font_data fontdata_8x16 = {
	{ 0, 0, FONTDATAMAX, 0 },
	{
#include "font_8x16_data.inc"
	}
};

} // namespace

const struct font_desc font_vga_8x16 = {
	.idx = VGA8x16_IDX,
	.name = "VGA8x16",
	.width = 8,
	.height = 16,
	.data = fontdata_8x16.data,
	.pref = 0,
};
