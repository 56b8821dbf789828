/* The UEFI stub: the kernel image run as a UEFI application. It places the kernel, loads
 * the initrd, prepares the device tree, exits boot services and enters the kernel at its
 * primary entry.
 *
 * The stub runs at whatever address the firmware loaded the image, before the image has
 * relocated itself: its code and data are reached PC-relatively only, no pointer stored in
 * data is ever followed, and it calls nothing of the kernel proper beyond the memory and
 * string helpers and libfdt. */
#ifndef OMBRI_EFI_STUB_H
#define OMBRI_EFI_STUB_H

#include <ombri/efi.h>
#include <ombri/screen_info.h>

#define STUB_MMAP_SLACK_DESCS 8
#define STUB_MMAP_INITIAL_DESCS 32
#define STUB_RUNTIME_VA_DEFAULT 0x20000000UL
#define STUB_NEW_FDT_SIZE 0x200000UL
#define STUB_KERNEL_ALIGN 0x200000UL
#define STUB_MIN_ALIGN 0x10000UL
#define STUB_MAX_PATH 255

/* What the firmware may hand back from a memory-map request. */
struct efi_boot_memmap {
	efi_memory_desc_t **map;
	unsigned long *map_size;
	unsigned long *desc_size;
	u32 *desc_ver;
	unsigned long *key_ptr;
	unsigned long *buff_size;
};

enum efi_secureboot_mode {
	efi_secureboot_mode_unset,
	efi_secureboot_mode_unknown,
	efi_secureboot_mode_disabled,
	efi_secureboot_mode_enabled,
};

typedef efi_status_t (*efi_exit_boot_map_processing)(efi_system_table_t *sys_table, struct efi_boot_memmap *map,
						     void *priv);

__BEGIN_DECLS
extern u8 stub_opt_nokaslr;
extern u8 stub_opt_quiet;
extern u8 stub_opt_novamap;
extern u64 stub_runtime_va_base;

/* Entered by the firmware (x0 = image handle, x1 = system table). */
efi_status_t stub_pe_entry(efi_handle_t handle, efi_system_table_t *sys_table);
/* The new device tree's address, or ULONG_MAX. *image_addr: the running (then the final)
 * address of the image. */
unsigned long stub_main(efi_handle_t handle, efi_system_table_t *sys_table, unsigned long *image_addr);

efi_status_t stub_place_kernel(efi_system_table_t *sys_table, unsigned long *image_addr, unsigned long *image_size,
			       unsigned long *reserve_addr, unsigned long *reserve_size, unsigned long dram_base,
			       efi_loaded_image_t *image) __must_check;

void efi_printk(efi_system_table_t *sys_table, const char *str);
void efi_parse_options(const char *cmdline);
char *efi_convert_cmdline(efi_system_table_t *sys_table, efi_loaded_image_t *image, int *cmd_line_len);

efi_status_t efi_get_memory_map(efi_system_table_t *sys_table, struct efi_boot_memmap *map) __must_check;
unsigned long stub_get_dram_base(efi_system_table_t *sys_table);
efi_status_t efi_high_alloc(efi_system_table_t *sys_table, unsigned long size, unsigned long align,
			    unsigned long *addr, unsigned long max) __must_check;
efi_status_t efi_low_alloc_above(efi_system_table_t *sys_table, unsigned long size, unsigned long align,
				 unsigned long *addr, unsigned long min) __must_check;
void efi_free(efi_system_table_t *sys_table, unsigned long size, unsigned long addr);
efi_status_t stub_alloc_random_slot(efi_system_table_t *sys_table, unsigned long size, unsigned long align,
				    unsigned long *addr, unsigned long random_seed) __must_check;

efi_status_t handle_cmdline_files(efi_system_table_t *sys_table, efi_loaded_image_t *image, const char *cmd_line,
				  const char *option_string, unsigned long max_addr, unsigned long *load_addr,
				  unsigned long *load_size) __must_check;

efi_status_t efi_setup_gop(efi_system_table_t *sys_table, struct screen_info *si, const efi_guid_t *proto,
			   unsigned long size);
enum efi_secureboot_mode efi_get_secureboot(efi_system_table_t *sys_table);

efi_status_t efi_get_random_bytes(efi_system_table_t *sys_table, unsigned long size, u8 *out) __must_check;
efi_status_t stub_install_random_seed(efi_system_table_t *sys_table);
void *stub_find_config_table(efi_system_table_t *sys_table, const efi_guid_t *guid);
void *stub_firmware_fdt(efi_system_table_t *sys_table, unsigned long *fdt_size);

void stub_assign_runtime_vas(efi_memory_desc_t *memory_map, unsigned long map_size, unsigned long desc_size,
			     efi_memory_desc_t *runtime_map, int *count);
efi_status_t stub_write_chosen(efi_system_table_t *sys_table, void *orig_fdt, unsigned long orig_fdt_size,
			       void *fdt, int new_fdt_size, const char *cmdline_ptr, u64 initrd_addr,
			       u64 initrd_size) __must_check;
efi_status_t efi_exit_boot_services(efi_system_table_t *sys_table, efi_handle_t handle,
				    struct efi_boot_memmap *map, void *priv,
				    efi_exit_boot_map_processing priv_func) __must_check;
efi_status_t stub_build_fdt_and_exit(efi_system_table_t *sys_table, efi_handle_t handle, unsigned long *new_fdt_addr,
				     unsigned long max_addr, u64 initrd_addr, u64 initrd_size, const char *cmdline_ptr,
				     unsigned long fdt_addr, unsigned long fdt_size) __must_check;
__END_DECLS

#endif
