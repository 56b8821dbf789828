/* The boot display description: filled by the UEFI stub from the graphics output protocol,
 * read by the console drivers. A 64-byte record that is also handed to the kernel as a
 * configuration table, so its layout is fixed. */
#ifndef OMBRI_SCREEN_INFO_H
#define OMBRI_SCREEN_INFO_H

#include <ombri/types.h>

struct __packed screen_info {
	u8 orig_x;
	u8 orig_y;
	u16 ext_mem_k;
	u16 orig_video_page;
	u8 orig_video_mode;
	u8 orig_video_cols;
	u8 flags;
	u8 unused2;
	u16 orig_video_ega_bx;
	u16 unused3;
	u8 orig_video_lines;
	u8 orig_video_is_vga;
	u16 orig_video_points;
	u16 lfb_width;
	u16 lfb_height;
	u16 lfb_depth;
	u32 lfb_base;
	u32 lfb_size;
	u16 cl_magic;
	u16 cl_offset;
	u16 lfb_linelength;
	u8 red_size;
	u8 red_pos;
	u8 green_size;
	u8 green_pos;
	u8 blue_size;
	u8 blue_pos;
	u8 rsvd_size;
	u8 rsvd_pos;
	u16 vesapm_seg;
	u16 vesapm_off;
	u16 pages;
	u16 vesa_attributes;
	u32 capabilities;
	u32 ext_lfb_base;
	u8 reserved[2];
};
static_assert(sizeof(struct screen_info) == 64, "screen_info is 64 bytes");
static_assert(__builtin_offsetof(struct screen_info, lfb_width) == 0x12, "screen_info layout");
static_assert(__builtin_offsetof(struct screen_info, lfb_base) == 0x18, "screen_info layout");
static_assert(__builtin_offsetof(struct screen_info, lfb_linelength) == 0x24, "screen_info layout");
static_assert(__builtin_offsetof(struct screen_info, capabilities) == 0x36, "screen_info layout");

#define VIDEO_TYPE_EFI 0x70
#define VIDEO_CAPABILITY_64BIT_BASE (1U << 1)

__BEGIN_DECLS
extern struct screen_info screen_info;
__END_DECLS

#endif
