// The boot display: the first graphics output with a real frame buffer, described in
// screen_info for the console drivers.
#include "stub_internal.h"

// Picks one graphics output and records its frame buffer address, size and pixel layout in a
// screen_info. efi_setup_gop lists the handles, filters them with usable_format, prefers one that
// also drives the console, and leaves the colour fields to set_pixel_layout. The screen_info is
// written only once an output has been chosen.
STUB_CODE_BEGIN

// Kernel data, not stub data: it travels with the image when the stub moves it.
__section(".data") struct screen_info screen_info;

namespace {

// Position of the lowest set bit and the length of the run of ones from there.
void mask_bits(u32 mask, u8 *pos, u8 *size)
{
	u8 p = 0, s = 0;
	// A zero mask would shift forever in the first loop, so it yields position 0 and size 0.
	// 0x00ff0000 yields position 16 and size 8.
	if (mask) {
		while (!(mask & 1)) {
			mask >>= 1;
			p++;
		}
		while (mask & 1) {
			mask >>= 1;
			s++;
		}
	}
	*pos = p;
	*size = s;
}

void set_pixel_layout(struct screen_info *si, const efi_graphics_output_mode_info_t *info)
{
	u32 stride = info->pixels_per_scan_line;
	if (info->pixel_format == PIXEL_BIT_MASK) {
		const efi_pixel_bitmask_t *m = &info->pixel_information;
		mask_bits(m->red_mask, &si->red_pos, &si->red_size);
		mask_bits(m->green_mask, &si->green_pos, &si->green_size);
		mask_bits(m->blue_mask, &si->blue_pos, &si->blue_size);
		mask_bits(m->reserved_mask, &si->rsvd_pos, &si->rsvd_size);
		// The depth is the end of the highest field, reserved bits included. Masks 0xf800, 0x07e0
		// and 0x001f with no reserved bits give 16, so 1024 pixels per line take 2048 bytes.
		u16 depth = 0;
		depth = max_t(u16, depth, si->red_pos + si->red_size);
		depth = max_t(u16, depth, si->green_pos + si->green_size);
		depth = max_t(u16, depth, si->blue_pos + si->blue_size);
		depth = max_t(u16, depth, si->rsvd_pos + si->rsvd_size);
		si->lfb_depth = depth;
		si->lfb_linelength = (u16)(stride * depth / 8);
		return;
	}
	// Whatever is neither a bit mask nor RGB is laid out as BGR, so usable_format must have
	// rejected other formats before this runs.
	bool rgb = info->pixel_format == PIXEL_RGB_RESERVED_8BIT_PER_COLOR;
	si->lfb_depth = 32;
	si->lfb_linelength = (u16)(stride * 4);
	si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
	si->red_pos = rgb ? 0 : 16;
	si->green_pos = 8;
	si->blue_pos = rgb ? 16 : 0;
	si->rsvd_pos = 24;
}

bool usable_format(u32 format)
{
	return format == PIXEL_RGB_RESERVED_8BIT_PER_COLOR || format == PIXEL_BGR_RESERVED_8BIT_PER_COLOR ||
	       format == PIXEL_BIT_MASK;
}

} // namespace

efi_status_t efi_setup_gop(efi_system_table_t *sys_table, struct screen_info *si, const efi_guid_t *proto,
			   unsigned long size)
{
	const efi_guid_t conout_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
	efi_handle_t *handles;
	efi_status_t status = efi_bs_call(sys_table, allocate_pool, EFI_LOADER_DATA, size, (void **)&handles);
	if (status != EFI_SUCCESS)
		return status;
	// size goes in as the buffer's length and comes back as the bytes filled in, which is what the
	// loop below divides into handles.
	status = efi_bs_call(sys_table, locate_handle, EFI_LOCATE_BY_PROTOCOL, proto, (void *)nullptr, &size, handles);
	if (status != EFI_SUCCESS)
		goto out;

	{
		efi_graphics_output_protocol_t *chosen = nullptr;
		for (unsigned long i = 0; i < size / sizeof(efi_handle_t); i++) {
			efi_graphics_output_protocol_t *gop;
			void *conout;
			if (efi_bs_call(sys_table, handle_protocol, handles[i], proto, (void **)&gop) != EFI_SUCCESS)
				continue;
			bool has_conout = efi_bs_call(sys_table, handle_protocol, handles[i], &conout_guid, &conout) ==
					  EFI_SUCCESS;
			// This test comes before the console check, so a console output without a usable
			// format neither replaces an earlier choice nor ends the search.
			if (!usable_format(gop->mode->info->pixel_format))
				continue;
			// The first usable one, unless a later one also drives the console.
			if (!chosen || has_conout)
				chosen = gop;
			if (has_conout)
				break;
		}
		if (!chosen) {
			status = EFI_NOT_FOUND;
			goto out;
		}

		const efi_graphics_output_mode_t *mode = chosen->mode;
		const efi_graphics_output_mode_info_t *info = mode->info;
		si->orig_video_is_vga = VIDEO_TYPE_EFI;
		si->lfb_width = (u16)info->horizontal_resolution;
		si->lfb_height = (u16)info->vertical_resolution;
		// The 64-bit address is split in two halves: 0x480000000 is stored as base 0x80000000 and
		// extension 0x4, and the nonzero extension sets the capability flag.
		si->lfb_base = (u32)mode->frame_buffer_base;
		si->ext_lfb_base = (u32)(mode->frame_buffer_base >> 32);
		if (si->ext_lfb_base)
			si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
		si->pages = 1;
		set_pixel_layout(si, info);
		si->lfb_size = (u32)mode->frame_buffer_size;
	}
out:
	stub_free_pool(sys_table, handles);
	return status;
}

STUB_CODE_END
