// The memory-attributes table applied to the firmware's address space: each entry names a
// part of a runtime region and the permissions it may have (read-only, never executable),
// which tighten what the region as a whole was mapped with. An entry that does not fit the
// memory map is reported and skipped rather than trusted.
#include <ombri/efi.h>
#include <ombri/errno.h>
#include <ombri/memremap.h>
#include <ombri/printk.h>

namespace {

// The runtime region of the memory map that holds in's start, checked against it; in
// takes the region's virtual offset. False (with the reason printed) when none fits.
bool entry_is_valid(const efi_memory_desc_t *in, efi_memory_desc_t *out)
{
	u64 in_paddr = in->phys_addr, in_size = in->num_pages << EFI_PAGE_SHIFT;
	*out = *in;
	if (in->type != EFI_RUNTIME_SERVICES_CODE && in->type != EFI_RUNTIME_SERVICES_DATA) {
		pr_warn("efi: memattr: Entry type should be RuntimeServiceCode/Data\n");
		return false;
	}
	efi_memory_desc_t *md;
	for_each_efi_memory_desc(md) {
		u64 md_paddr = md->phys_addr, md_size = md->num_pages << EFI_PAGE_SHIFT;
		if (!(md->attribute & EFI_MEMORY_RUNTIME))
			continue;
		if (md->virt_addr == 0)
			break; // no virtual mapping installed
		if (md_paddr > in_paddr || in_paddr - md_paddr >= md_size)
			continue;
		if (in_size > md_size - (in_paddr - md_paddr)) {
			pr_warn("efi: memattr: Entry covers multiple EFI memory map regions\n");
			return false;
		}
		if (md->type != in->type) {
			pr_warn("efi: memattr: Entry type deviates from EFI memory map region type\n");
			return false;
		}
		out->virt_addr = in_paddr + (md->virt_addr - md_paddr);
		return true;
	}
	pr_warn("efi: memattr: No matching entry found in the EFI memory map\n");
	return false;
}

} // namespace

int efi_memattr_apply_permissions(struct mm_struct *mm, efi_memattr_perm_setter *fn)
{
	if (!efi_enabled(EFI_MEM_ATTR))
		return 0;
	auto *tbl = (efi_memory_attributes_table_t *)memremap(efi.mem_attr_table, sizeof(efi_memory_attributes_table_t), MEMREMAP_WB);
	if (!tbl) {
		pr_err("efi: memattr: Failed to map EFI Memory Attributes table @ 0x%lx\n", efi.mem_attr_table);
		return -ENOMEM;
	}
	u32 num = tbl->num_entries, desc_size = tbl->desc_size;
	memunmap(tbl);
	if (!num)
		return 0;
	if (desc_size < sizeof(efi_memory_desc_t))
		return 0;
	size_t size = sizeof(*tbl) + (size_t)num * desc_size;
	tbl = (efi_memory_attributes_table_t *)memremap(efi.mem_attr_table, size, MEMREMAP_WB);
	if (!tbl) {
		pr_err("efi: memattr: Failed to map EFI Memory Attributes table @ 0x%lx\n", efi.mem_attr_table);
		return -ENOMEM;
	}
	if (efi_enabled(EFI_DBG))
		pr_info("efi: memattr: Processing EFI Memory Attributes table:\n");
	int ret = 0;
	for (u32 i = 0; i < num; i++) {
		const auto *in = (const efi_memory_desc_t *)((const u8 *)(tbl + 1) + (size_t)i * desc_size);
		efi_memory_desc_t md;
		bool valid = entry_is_valid(in, &md);
		if (!valid || efi_enabled(EFI_DBG)) {
			char buf[64];
			u64 size_bytes = md.num_pages << EFI_PAGE_SHIFT;
			pr_info("efi: memattr: %s 0x%012llx-0x%012llx %s\n", valid ? "" : "!",
				(unsigned long long)md.phys_addr, (unsigned long long)(md.phys_addr + size_bytes - 1),
				efi_md_typeattr_format(buf, sizeof(buf), &md));
		}
		if (valid) {
			ret = fn(mm, &md);
			if (ret) {
				pr_err("efi: memattr: Error updating mappings, skipping subsequent md's\n");
				break;
			}
		}
	}
	memunmap(tbl);
	return ret;
}
