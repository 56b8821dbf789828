// The stub's main line: from the firmware's handles to the device tree the kernel is
// entered with, placing the kernel (at a random slot when the firmware has randomness)
// on the way.
#include "stub_internal.h"

// Runs the boot sequence before the kernel is entered: stub_main reads the command line, sets up
// the display, has stub_place_kernel choose the kernel's address, loads the initrd, and ends boot
// services while building the device tree. The order matters, because options steer the placement
// and the placement bounds the initrd. It returns the new tree's address, or ULONG_MAX on failure.
STUB_CODE_BEGIN

u64 stub_runtime_va_base = STUB_RUNTIME_VA_DEFAULT;

namespace {

constexpr unsigned long text_offset = 0x80000;
// The initrd must stay where the kernel's linear map will reach it.
constexpr unsigned long initrd_window = 1UL << 38;

constexpr char builtin_cmdline[] = "cgroup_disable=pressure";

void setup_graphics(efi_system_table_t *sys)
{
	const efi_guid_t gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
	unsigned long size = 0;
	// A probe without a buffer: EFI_BUFFER_TOO_SMALL means there are handles, and size then tells
	// how many bytes they need. The display is optional, so a failed setup does not stop the boot.
	efi_status_t status = efi_bs_call(sys, locate_handle, EFI_LOCATE_BY_PROTOCOL, &gop_guid, (void *)nullptr,
					  &size, (efi_handle_t *)nullptr);
	if (status == EFI_BUFFER_TOO_SMALL)
		efi_setup_gop(sys, &screen_info, &gop_guid, size);
}

} // namespace

efi_status_t stub_place_kernel(efi_system_table_t *sys_table, unsigned long *image_addr, unsigned long *image_size,
			       unsigned long *reserve_addr, unsigned long *reserve_size, unsigned long dram_base,
			       efi_loaded_image_t *image)
{
	unsigned long running = *image_addr;
	u64 seed = 0;
	efi_status_t status;

	if (!stub_opt_nokaslr) {
		status = efi_get_random_bytes(sys_table, sizeof(seed), (u8 *)&seed);
		if (status == EFI_NOT_FOUND) {
			stub_info(sys_table, "EFI_RNG_PROTOCOL unavailable, no randomness supplied\n");
			seed = 0;
		} else if (status != EFI_SUCCESS) {
			stub_err(sys_table, "efi_get_random_bytes() failed\n");
			return status;
		}
	} else {
		stub_info(sys_table, "KASLR disabled on kernel command line\n");
	}

	// The kernel sits text_offset above an aligned address. If dram_base lies 0x90000 past the
	// last aligned address, the first result is 0x10000 below RAM, so it moves up one alignment
	// step.
	unsigned long preferred = round_down(dram_base, STUB_KERNEL_ALIGN) + text_offset;
	if (preferred < dram_base)
		preferred += STUB_KERNEL_ALIGN;

	unsigned long kernel_size = stub_image_file_size();
	unsigned long kernel_memsize = stub_image_mem_size();
	*image_size = kernel_size;

	// Zero stands for no randomness, whether through nokaslr or a missing generator; the kernel
	// then goes to the preferred address, or stays put if it already runs there.
	if (seed != 0) {
		*reserve_size = kernel_memsize + text_offset;
		status = stub_alloc_random_slot(sys_table, *reserve_size, STUB_KERNEL_ALIGN, reserve_addr, (u32)seed);
		*image_addr = *reserve_addr + text_offset;
	} else {
		if (running == preferred)
			return EFI_SUCCESS;
		*image_addr = *reserve_addr = preferred;
		*reserve_size = round_up(kernel_memsize, STUB_MIN_ALIGN);
		u64 at = preferred;
		status = efi_bs_call(sys_table, allocate_pages, EFI_ALLOCATE_ADDRESS, EFI_LOADER_DATA,
				     *reserve_size >> EFI_PAGE_SHIFT, &at);
	}
	// Reached when either the random slot or the exact preferred address was refused; any aligned
	// low region will then do.
	if (status != EFI_SUCCESS) {
		*reserve_size = kernel_memsize + text_offset;
		status = efi_low_alloc_above(sys_table, *reserve_size, STUB_KERNEL_ALIGN, reserve_addr, 8);
		if (status != EFI_SUCCESS) {
			stub_err(sys_table, "Failed to relocate kernel\n");
			*reserve_size = 0;
			return status;
		}
		*image_addr = *reserve_addr + text_offset;
	}
	// Only the bytes in the image file are copied; the region was reserved for the larger size in
	// memory.
	memcpy((void *)*image_addr, (const void *)running, kernel_size);
	return EFI_SUCCESS;
}

unsigned long stub_main(efi_handle_t handle, efi_system_table_t *sys_table, unsigned long *image_addr)
{
	const efi_guid_t loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
	efi_loaded_image_t *image;
	unsigned long image_size = 0, reserve_addr = 0, reserve_size = 0;
	unsigned long initrd_addr = 0, initrd_size = 0, fdt_size = 0, new_fdt_addr = 0, dram_base;
	int cmdline_size = 0;
	char *cmdline_ptr;
	void *fdt;
	efi_status_t status;

	// Checked before anything is called through the table. Printing needs the table as well, so
	// this failure is silent.
	if (sys_table->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
		return ULONG_MAX;

	status = efi_bs_call(sys_table, handle_protocol, handle, &loaded_image_guid, (void **)&image);
	if (status != EFI_SUCCESS) {
		stub_err(sys_table, "Failed to get loaded image protocol\n");
		return ULONG_MAX;
	}

	dram_base = stub_get_dram_base(sys_table);
	if (dram_base == ULONG_MAX) {
		stub_err(sys_table, "Failed to find DRAM base\n");
		return ULONG_MAX;
	}

	cmdline_ptr = efi_convert_cmdline(sys_table, image, &cmdline_size);
	if (!cmdline_ptr) {
		stub_err(sys_table, "getting command line via LOADED_IMAGE_PROTOCOL\n");
		return ULONG_MAX;
	}
	// Parsing only ever sets flags, so the command line can add to the built-in options but not
	// undo them.
	efi_parse_options(builtin_cmdline);
	if (cmdline_size > 0)
		efi_parse_options(cmdline_ptr);

	stub_info(sys_table, "Booting Ombri Kernel...\n");
	// Must come before stub_place_kernel: screen_info lies in the image's data, and only what is
	// filled in before the copy reaches a moved kernel.
	setup_graphics(sys_table);

	status = stub_place_kernel(sys_table, image_addr, &image_size, &reserve_addr, &reserve_size, dram_base,
				   image);
	if (status != EFI_SUCCESS) {
		stub_err(sys_table, "Failed to relocate kernel\n");
		goto fail_free_cmdline;
	}

	efi_get_secureboot(sys_table);
	if (stub_strstr(cmdline_ptr, "dtb="))
		stub_info(sys_table, "Ignoring DTB from command line.\n");

	fdt = stub_firmware_fdt(sys_table, &fdt_size);
	stub_info(sys_table, fdt ? "Using DTB from configuration table\n" : "Generating empty DTB\n");

	// The limit follows the kernel's final address: an image at 0x40080000 gives 0x4040000000. A
	// failure is only reported, since address and size are then zero and the tree gets no initrd
	// properties.
	status = handle_cmdline_files(sys_table, image, cmdline_ptr, "initrd=",
				      round_down(*image_addr + initrd_window, SZ_1G), &initrd_addr, &initrd_size);
	if (status != EFI_SUCCESS)
		stub_err(sys_table, "Failed initrd from command line!\n");

	stub_install_random_seed(sys_table);

	// r scales the range: 0x80000000 adds 255.5 GiB, half of it. Without random bytes the default
	// base stays.
	if (!stub_opt_nokaslr) {
		u32 r;
		// Anywhere in the 511 GiB above 512 MiB; stub_assign_runtime_vas aligns it.
		if (efi_get_random_bytes(sys_table, sizeof(r), (u8 *)&r) == EFI_SUCCESS)
			stub_runtime_va_base = STUB_RUNTIME_VA_DEFAULT + ((0x3fe00UL * r) >> 11);
	}

	stub_install_memreserve_table(sys_table);

	status = stub_build_fdt_and_exit(sys_table, handle, &new_fdt_addr, ULONG_MAX, initrd_addr, initrd_size,
					 cmdline_ptr, (unsigned long)fdt, fdt_size);
	if (status == EFI_SUCCESS)
		return new_fdt_addr;

	stub_err(sys_table, "Failed to update FDT and exit boot services\n");
	efi_free(sys_table, initrd_size, initrd_addr);
	// The firmware's tree is the firmware's, and the running image is still running:
	// only what we allocated goes back. The copy lies inside the reserved region.
	efi_free(sys_table, reserve_size, reserve_addr);
fail_free_cmdline:
	// The extra byte is the terminator efi_convert_cmdline allocated beyond the length it
	// reported.
	efi_free(sys_table, (unsigned long)cmdline_size + 1, (unsigned long)cmdline_ptr);
	return ULONG_MAX;
}

STUB_CODE_END
