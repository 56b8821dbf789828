// Taking over from the firmware: the UEFI parameters the stub left in "/chosen", the system
// table check, and memory as the UEFI memory map describes it, which replaces the device
// tree's description so that firmware-owned memory is never handed out.
#include <ombri/early_ioremap.h>
#include <ombri/efi.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/panic.h>
#include <ombri/sprintf.h>
#include <ombri/of_fdt.h>
#include <ombri/screen_info.h>
#include <ombri/string.h>
#include <asm/page.h>

__BEGIN_DECLS
void efi_init(void);
__END_DECLS

namespace {

#define pr_efi(fmt, ...) printk(KERN_INFO "efi: " fmt, ##__VA_ARGS__)
#define pr_efi_err(fmt, ...) printk(KERN_ERR "efi: " fmt, ##__VA_ARGS__)

struct efi_fdt_params {
	u64 system_table;
	u64 mmap;
	u32 mmap_size;
	u32 desc_size;
	u32 desc_ver;
};

bool read_prop(unsigned long node, const char *name, void *out, int size)
{
	int len;
	const u8 *p = (const u8 *)of_get_flat_dt_prop(node, name, &len);
	if (!p || len != size) {
		pr_efi("Can't find '%s' in device tree!\n", name);
		return false;
	}
	u64 v = 0;
	for (int i = 0; i < size; i++)
		v = v << 8 | p[i];
	if (size == 8)
		*(u64 *)out = v;
	else
		*(u32 *)out = (u32)v;
	return true;
}

bool get_fdt_params(struct efi_fdt_params *params)
{
	pr_efi("Getting EFI parameters from FDT:\n");
	int node = initial_boot_params ? of_get_flat_dt_subnode_by_name(of_get_flat_dt_root(), "chosen") : -1;
	if (node < 0) {
		pr_efi("UEFI not found.\n");
		return false;
	}
	unsigned long n = (unsigned long)node;
	return read_prop(n, "ombri,uefi-system-table", &params->system_table, 8) &&
	       read_prop(n, "ombri,uefi-mmap-start", &params->mmap, 8) &&
	       read_prop(n, "ombri,uefi-mmap-size", &params->mmap_size, 4) &&
	       read_prop(n, "ombri,uefi-mmap-desc-size", &params->desc_size, 4) &&
	       read_prop(n, "ombri,uefi-mmap-desc-ver", &params->desc_ver, 4);
}

bool is_usable(const efi_memory_desc_t *md)
{
	switch (md->type) {
	case EFI_LOADER_CODE:
	case EFI_LOADER_DATA:
	case EFI_BOOT_SERVICES_CODE:
	case EFI_BOOT_SERVICES_DATA:
	case EFI_CONVENTIONAL_MEMORY:
	case EFI_ACPI_RECLAIM_MEMORY:
	case EFI_PERSISTENT_MEMORY:
		return md->attribute & EFI_MEMORY_WB;
	default:
		return false;
	}
}

void reserve_regions(const u8 *map, u32 size, u32 desc_size)
{
	if (efi_enabled(EFI_DBG)) {
		pr_efi("Processing EFI memory map:\n");
		for (u32 off = 0; off + sizeof(efi_memory_desc_t) <= size; off += desc_size) {
			const efi_memory_desc_t *md = (const efi_memory_desc_t *)(map + off);
			char buf[64];
			pr_efi("  0x%012llx-0x%012llx %s\n", (unsigned long long)md->phys_addr,
			       (unsigned long long)(md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT) - 1),
			       efi_md_typeattr_format(buf, sizeof(buf), md));
		}
	}
	// The device tree's memory description is replaced by the firmware's.
	memblock_remove(0, PHYS_ADDR_MAX);
	for (u32 off = 0; off + sizeof(efi_memory_desc_t) <= size; off += desc_size) {
		const efi_memory_desc_t *md = (const efi_memory_desc_t *)(map + off);
		if (!(md->attribute & (EFI_MEMORY_WB | EFI_MEMORY_WT | EFI_MEMORY_WC)))
			continue;
		phys_addr_t base = PAGE_ALIGN(md->phys_addr);
		phys_addr_t end = (md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT)) & PAGE_MASK;
		if (end <= base)
			continue;
		memblock_add(base, end - base);
		if (!is_usable(md))
			memblock_mark_nomap(base, end - base);
		if (md->type == EFI_ACPI_RECLAIM_MEMORY)
			memblock_reserve(base, end - base);
	}
}

// The vendor's name: the low byte of each UTF-16 character, up to 99 of them.
void read_vendor(u64 fw_vendor, char *vendor, size_t room)
{
	const efi_char16_t *c16 = fw_vendor ? (const efi_char16_t *)early_memremap(efi_virt_to_phys_runtime(fw_vendor), 200) : nullptr;
	if (!c16) {
		snprintf(vendor, room, "unknown");
		return;
	}
	size_t i = 0;
	for (; i < room - 1 && c16[i]; i++)
		vendor[i] = (char)c16[i];
	vendor[i] = '\0';
	early_memunmap((void *)c16, 200);
}

// A firmware that describes its screen in a table of its own; otherwise the stub's record.
unsigned long screen_info_table = EFI_INVALID_TABLE_ADDR;
const efi_config_table_type_t arch_tables[] = {
	{OMBRI_EFI_ARM_SCREEN_INFO_TABLE_GUID, &screen_info_table, nullptr},
	{{0, 0, 0, {0}}, nullptr, nullptr},
};

void init_screen_info(void)
{
	if (screen_info_table != EFI_INVALID_TABLE_ADDR) {
		auto *si = (struct screen_info *)early_memremap(screen_info_table, sizeof(struct screen_info));
		if (!si) {
			pr_efi_err("Could not map screen_info config table\n");
			return;
		}
		memcpy(&screen_info, si, sizeof(screen_info));
		early_memunmap(si, sizeof(*si));
		// Text geometry for the consoles that ask.
		screen_info.orig_video_cols = 80;
		screen_info.orig_video_lines = 25;
	}
	// The frame buffer is the display's: the kernel never hands its pages out.
	if (screen_info.orig_video_is_vga == VIDEO_TYPE_EFI && memblock_is_map_memory(screen_info.lfb_base))
		memblock_mark_nomap(screen_info.lfb_base, screen_info.lfb_size);
}

// The system table and its configuration tables; 0 once both were read.
int read_system_table(u64 phys)
{
	const efi_system_table_t *st = (const efi_system_table_t *)early_memremap(phys, sizeof(*st));
	if (!st) {
		pr_efi("Unable to map EFI system table.\n");
		return -ENOMEM;
	}
	set_bit(EFI_BOOT, &efi.flags);
	set_bit(EFI_64BIT, &efi.flags);
	int err = 0;
	if (st->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE) {
		pr_efi("System table signature incorrect\n");
		err = -EINVAL;
		goto out;
	}
	{
		unsigned rev = st->hdr.revision;
		if ((rev >> 16) < 2)
			pr_efi("Warning: EFI system table version %d.%02d, expected 2.00 or greater\n", rev >> 16,
			       rev & 0xffff);
		efi.runtime_version = rev;
		// Its physical address until the runtime set-up finds its virtual one.
		efi.systab = (efi_system_table_t *)(unsigned long)phys;
		efi.fw_vendor = (unsigned long)st->fw_vendor;
		efi.runtime = (unsigned long)st->runtime;
		char vendor[100];
		read_vendor((u64)st->fw_vendor, vendor, sizeof(vendor));
		pr_efi("EFI v%u.%.02u by %s\n", rev >> 16, rev & 0xffff, vendor);

		unsigned long count = st->nr_tables;
		u64 tables = efi_virt_to_phys_runtime((u64)st->tables);
		size_t size = count * sizeof(efi_config_table_t);
		const void *config = early_memremap(tables, size);
		if (!config) {
			pr_efi_err("Unable to map EFI config table array.\n");
			err = -ENOMEM;
			goto out;
		}
		err = efi_config_parse_tables(config, (int)count, sizeof(efi_config_table_t), arch_tables);
		if (!err)
			efi.config_table = (unsigned long)tables;
		early_memunmap((void *)config, size);
	}
out:
	early_memunmap((void *)st, sizeof(*st));
	return err;
}

} // namespace

void efi_init(void)
{
	struct efi_fdt_params params;
	if (!get_fdt_params(&params))
		return;
	const u8 *map = (const u8 *)early_memremap(params.mmap, params.mmap_size);
	if (!map)
		panic("Unable to map EFI memory map.\n");
	if (params.desc_ver != EFI_MEMORY_DESCRIPTOR_VERSION)
		WARN(1, "Unexpected EFI_MEMORY_DESCRIPTOR version %ld", (long)params.desc_ver);

	efi.memmap.phys_map = params.mmap;
	efi.memmap.nr_map = params.desc_size ? (int)(params.mmap_size / params.desc_size) : 0;
	efi.memmap.desc_version = params.desc_ver;
	efi.memmap.desc_size = params.desc_size;
	set_bit(EFI_MEMMAP, &efi.flags);

	// While the map is mapped at boot, the system table's pointers (the virtual addresses
	// the stub gave the firmware) are found back through its runtime descriptors, and the
	// ESRT check looks its table up in it.
	bool desc_ok = params.desc_size >= sizeof(efi_memory_desc_t);
	if (desc_ok) {
		efi.memmap.map = (void *)map;
		efi.memmap.map_end = (void *)(map + params.mmap_size);
		efi.memmap.late = false;
	}
	int err = desc_ok ? read_system_table(params.system_table) : -EINVAL;
	if (!err && params.desc_size >= sizeof(efi_memory_desc_t)) {
		reserve_regions(map, params.mmap_size, params.desc_size);
		efi_esrt_init();
		memblock_reserve(params.mmap & PAGE_MASK,
				 PAGE_ALIGN(params.mmap + params.mmap_size) - (params.mmap & PAGE_MASK));
	}
	early_memunmap((void *)map, params.mmap_size);
	efi.memmap.map = efi.memmap.map_end = nullptr;
	if (!err)
		init_screen_info();
	// The map is no longer mapped; the runtime set-up maps it again when it needs it.
	clear_bit(EFI_MEMMAP, &efi.flags);
	if (err)
		efi.flags &= 1UL << EFI_DBG;
}
