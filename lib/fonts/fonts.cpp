// Looking a console font up by name, and choosing one for a display.
#include <ombri/font.h>
#include <ombri/string.h>

static const struct font_desc *const fonts[] = {
	&font_vga_8x16,
};

const struct font_desc *find_font(const char *name)
{
	for (const struct font_desc *f : fonts)
		if (!strcmp(f->name, name))
			return f;
	return nullptr;
}

// Scores each font for a display of xres x yres pixels; font_w and font_h are the caller's
// masks of acceptable sizes (bit n - 1 set accepts n pixels).
const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h)
{
	const struct font_desc *best = nullptr;
	int best_score = -10000;

	for (const struct font_desc *f : fonts) {
		int score = f->pref;
		// Small fonts suit low displays, larger ones displays of 400 lines and more.
		if ((yres < 400) == (f->height <= 8))
			score += 1000;
		// Larger fonts are preferred on high resolutions.
		int res = (xres / f->width) * (yres / f->height) / 1000;
		if (res > 20)
			score += 20 - res;
		if ((font_w & (1U << (f->width - 1))) && (font_h & (1U << (f->height - 1))))
			score += 1000;
		if (score > best_score) {
			best = f;
			best_score = score;
		}
	}
	return best;
}
