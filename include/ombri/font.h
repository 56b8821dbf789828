/* Console fonts: the one built-in 8x16 font and the rule that picks a font for a display. */
#ifndef OMBRI_FONT_H
#define OMBRI_FONT_H

#include <ombri/types.h>

struct font_desc {
	int idx;
	const char *name;
	int width, height;
	const void *data;	/* glyph rows; the four header words sit just below */
	int pref;		/* preference bias of get_default_font */
};

#define VGA8x8_IDX	0
#define VGA8x16_IDX	1
#define PEARL8x8_IDX	2
#define VGA6x11_IDX	3
#define FONT7x14_IDX	4
#define FONT10x18_IDX	5
#define SUN8x16_IDX	6
#define SUN12x22_IDX	7
#define ACORN8x8_IDX	8
#define MINI4x6_IDX	9
#define FONT6x10_IDX	10
#define TER16x32_IDX	11

#define MAX_FONT_NAME	32

/* The words that precede a font's glyph data, counted back from it. */
#define FONT_EXTRA_WORDS 4
#define FNTCHKSUM(fd)	(((const int *)(fd))[-1 - 3])
#define FNTCHARCNT(fd)	(((const int *)(fd))[-1 - 2])
#define FNTSIZE(fd)	(((const int *)(fd))[-1 - 1])
#define REFCOUNT(fd)	(((const int *)(fd))[-1 - 0])

__BEGIN_DECLS
extern const struct font_desc font_vga_8x16;

const struct font_desc *find_font(const char *name);
const struct font_desc *get_default_font(int xres, int yres, u32 font_w, u32 font_h);
__END_DECLS

#endif
