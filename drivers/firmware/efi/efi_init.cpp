// Taking over from the firmware: the UEFI parameters the stub left in "/chosen", the system
// table check, and memory as the UEFI memory map describes it, which replaces the device
// tree's description so that firmware-owned memory is never handed out.
#include <ombri/early_ioremap.h>
#include <ombri/efi.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/panic.h>
#include <ombri/of_fdt.h>
#include <asm/page.h>

__BEGIN_DECLS
void efi_init(void);
extern bool efi_enabled_boot;
__END_DECLS

bool efi_enabled_boot;

namespace {

#define pr_efi(fmt, ...) printk(KERN_INFO "efi: " fmt, ##__VA_ARGS__)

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

	const efi_system_table_t *st = (const efi_system_table_t *)early_memremap(params.system_table, sizeof(*st));
	bool ok = false;
	if (!st) {
		pr_efi("Unable to map EFI system table.\n");
	} else if (st->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE) {
		pr_efi("System table signature incorrect\n");
	} else {
		unsigned rev = st->hdr.revision;
		if ((rev >> 16) < 2)
			pr_efi("Warning: EFI system table version %d.%02d, expected 2.00 or greater\n", rev >> 16, rev & 0xffff);
		pr_efi("EFI v%u.%.02u by %s\n", rev >> 16, rev & 0xffff, "unknown");
		ok = true;
	}
	if (st)
		early_memunmap((void *)st, sizeof(*st));
	if (ok && params.desc_size >= sizeof(efi_memory_desc_t)) {
		efi_enabled_boot = true;
		reserve_regions(map, params.mmap_size, params.desc_size);
		memblock_reserve(params.mmap & PAGE_MASK,
				 PAGE_ALIGN(params.mmap + params.mmap_size) - (params.mmap & PAGE_MASK));
	}
	early_memunmap((void *)map, params.mmap_size);
}
