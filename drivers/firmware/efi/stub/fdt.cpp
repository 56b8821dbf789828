// The device tree the kernel gets: the firmware's (or an empty one) with the boot
// information in "/chosen", built in a fresh buffer right before boot services end; and
// the exit itself, with the virtual map of the runtime services.
#include "stub_internal.h"
#include <libfdt.h>

STUB_CODE_BEGIN

namespace {

efi_status_t fdt_status(int err)
{
	return err == -FDT_ERR_NOSPACE ? EFI_BUFFER_TOO_SMALL : EFI_LOAD_ERROR;
}

int setprop_u64(void *fdt, int node, const char *name, u64 v)
{
	fdt64_t be = cpu_to_fdt64(v);
	return fdt_setprop(fdt, node, name, &be, sizeof(be));
}

int setprop_u32(void *fdt, int node, const char *name, u32 v)
{
	fdt32_t be = cpu_to_fdt32(v);
	return fdt_setprop(fdt, node, name, &be, sizeof(be));
}

struct exit_boot_struct {
	efi_memory_desc_t *runtime_map;
	int *runtime_entry_count;
	void *new_fdt_addr;
};

// The final map's values, into the places reserved for them in "/chosen".
efi_status_t update_fdt_memmap(void *fdt, struct efi_boot_memmap *map)
{
	int node = fdt_path_offset(fdt, "/chosen");
	if (node < 0)
		return EFI_LOAD_ERROR;
	fdt64_t start = cpu_to_fdt64((u64)(unsigned long)*map->map);
	fdt32_t size = cpu_to_fdt32((u32)*map->map_size);
	fdt32_t desc_size = cpu_to_fdt32((u32)*map->desc_size);
	fdt32_t desc_ver = cpu_to_fdt32(*map->desc_ver);
	if (fdt_setprop_inplace(fdt, node, "ombri,uefi-mmap-start", &start, sizeof(start)) ||
	    fdt_setprop_inplace(fdt, node, "ombri,uefi-mmap-size", &size, sizeof(size)) ||
	    fdt_setprop_inplace(fdt, node, "ombri,uefi-mmap-desc-size", &desc_size, sizeof(desc_size)) ||
	    fdt_setprop_inplace(fdt, node, "ombri,uefi-mmap-desc-ver", &desc_ver, sizeof(desc_ver)))
		return EFI_LOAD_ERROR;
	return EFI_SUCCESS;
}

efi_status_t exit_boot_func(efi_system_table_t *sys_table, struct efi_boot_memmap *map, void *priv)
{
	struct exit_boot_struct *p = (struct exit_boot_struct *)priv;
	stub_assign_runtime_vas(*map->map, *map->map_size, *map->desc_size, p->runtime_map, p->runtime_entry_count);
	return update_fdt_memmap(p->new_fdt_addr, map);
}

void swap_bytes(u8 *a, u8 *b, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++) {
		u8 t = a[i];
		a[i] = b[i];
		b[i] = t;
	}
}

// By physical address, ascending; the map is short, and the firmware's is nearly sorted.
void sort_map(efi_memory_desc_t *map, unsigned long n, unsigned long desc_size)
{
	for (unsigned long i = 1; i < n; i++)
		for (unsigned long j = i; j > 0; j--) {
			efi_memory_desc_t *a = stub_desc(map, desc_size, j - 1), *b = stub_desc(map, desc_size, j);
			if (a->phys_addr <= b->phys_addr)
				break;
			swap_bytes((u8 *)a, (u8 *)b, desc_size);
		}
}

} // namespace

void *stub_firmware_fdt(efi_system_table_t *sys_table, unsigned long *fdt_size)
{
	const efi_guid_t guid = EFI_DEVICE_TREE_GUID;
	void *fdt = stub_find_config_table(sys_table, &guid);
	if (!fdt)
		return nullptr;
	if (fdt_check_header(fdt) != 0) {
		stub_err(sys_table, "Invalid header detected on UEFI supplied FDT, ignoring ...\n");
		return nullptr;
	}
	*fdt_size = fdt_totalsize(fdt);
	return fdt;
}

void stub_assign_runtime_vas(efi_memory_desc_t *memory_map, unsigned long map_size, unsigned long desc_size,
			     efi_memory_desc_t *runtime_map, int *count)
{
	unsigned long n = map_size / desc_size;
	u64 base = stub_runtime_va_base;
	efi_memory_desc_t *prev = nullptr;
	u8 *out = (u8 *)runtime_map;

	sort_map(memory_map, n, desc_size);
	*count = 0;
	for (unsigned long i = 0; i < n; i++) {
		efi_memory_desc_t *in = stub_desc(memory_map, desc_size, i);
		if (!(in->attribute & EFI_MEMORY_RUNTIME))
			continue;
		if (stub_opt_novamap) {
			in->virt_addr = in->phys_addr;
			continue;
		}
		u64 paddr = in->phys_addr, size = in->num_pages << EFI_PAGE_SHIFT;
		bool continues = prev && stub_desc_end(prev) == in->phys_addr &&
				 (prev->attribute & EFI_MEMORY_CACHE_MASK) == (in->attribute & EFI_MEMORY_CACHE_MASK);
		if (!continues) {
			// A new block: it starts on a 64 KiB boundary, and on 2 MiB when it could be
			// mapped with 2 MiB blocks.
			paddr = round_down(in->phys_addr, SZ_64K);
			size += in->phys_addr - paddr;
			if (IS_ALIGNED(in->phys_addr, SZ_2M) && size >= SZ_2M)
				base = round_up(base, SZ_2M);
			else
				base = round_up(base, SZ_64K);
		}
		in->virt_addr = base + in->phys_addr - paddr;
		base += size;
		memcpy(out, in, desc_size);
		out += desc_size;
		++*count;
		prev = in;
	}
}

efi_status_t stub_write_chosen(efi_system_table_t *sys_table, void *orig_fdt, unsigned long orig_fdt_size,
			       void *fdt, int new_fdt_size, const char *cmdline_ptr, u64 initrd_addr, u64 initrd_size)
{
	int err, node;

	if (orig_fdt) {
		if (fdt_check_header(orig_fdt)) {
			stub_err(sys_table, "Device Tree header not valid!\n");
			return EFI_LOAD_ERROR;
		}
		if (orig_fdt_size && fdt_totalsize(orig_fdt) > orig_fdt_size) {
			stub_err(sys_table, "Truncated device tree! foo!\n");
			return EFI_LOAD_ERROR;
		}
		err = fdt_open_into(orig_fdt, fdt, new_fdt_size);
	} else {
		err = fdt_create_empty_tree(fdt, new_fdt_size);
		if (!err)
			err = setprop_u32(fdt, 0, "#address-cells", 2);
		if (!err)
			err = setprop_u32(fdt, 0, "#size-cells", 2);
	}
	if (err)
		return fdt_status(err);

	// The kernel takes reserved memory from the UEFI memory map instead.
	for (int n = fdt_num_mem_rsv(fdt); n > 0; n--) {
		err = fdt_del_mem_rsv(fdt, n - 1);
		if (err)
			return fdt_status(err);
	}

	node = fdt_subnode_offset(fdt, 0, "chosen");
	if (node < 0)
		node = fdt_add_subnode(fdt, 0, "chosen");
	if (node < 0)
		return fdt_status(node);

	if (cmdline_ptr && *cmdline_ptr && (err = fdt_setprop_string(fdt, node, "bootargs", cmdline_ptr)))
		return fdt_status(err);
	if (initrd_size) {
		if ((err = setprop_u64(fdt, node, "ombri,initrd-start", initrd_addr)) ||
		    (err = setprop_u64(fdt, node, "ombri,initrd-end", initrd_addr + initrd_size)))
			return fdt_status(err);
	}
	// The memory map is only final at the exit: reserve the room for its values now.
	if ((err = setprop_u64(fdt, node, "ombri,uefi-system-table", (u64)(unsigned long)sys_table)) ||
	    (err = setprop_u64(fdt, node, "ombri,uefi-mmap-start", U64_MAX)) ||
	    (err = setprop_u32(fdt, node, "ombri,uefi-mmap-size", U32_MAX)) ||
	    (err = setprop_u32(fdt, node, "ombri,uefi-mmap-desc-size", U32_MAX)) ||
	    (err = setprop_u32(fdt, node, "ombri,uefi-mmap-desc-ver", U32_MAX)))
		return fdt_status(err);

	u64 seed;
	efi_status_t status = efi_get_random_bytes(sys_table, sizeof(seed), (u8 *)&seed);
	if (status == EFI_SUCCESS) {
		if ((err = setprop_u64(fdt, node, "kaslr-seed", seed)))
			return fdt_status(err);
	} else if (status != EFI_NOT_FOUND) {
		return status;
	}

	err = fdt_pack(fdt);
	return err ? fdt_status(err) : EFI_SUCCESS;
}

efi_status_t efi_exit_boot_services(efi_system_table_t *sys_table, efi_handle_t handle,
				    struct efi_boot_memmap *map, void *priv,
				    efi_exit_boot_map_processing priv_func)
{
	efi_status_t status = efi_get_memory_map(sys_table, map);
	if (status != EFI_SUCCESS)
		return status;
	status = priv_func(sys_table, map, priv);
	if (status != EFI_SUCCESS) {
		stub_free_pool(sys_table, *map->map);
		return status;
	}
	status = efi_bs_call(sys_table, exit_boot_services, handle, *map->key_ptr);
	if (status == EFI_INVALID_PARAMETER) {
		// The map changed since we read it (an event of the firmware's allocated or
		// freed memory). Read it again into the same buffer: allocating now would change
		// it once more. Boot services may be half gone, so nothing is freed after this.
		*map->map_size = *map->buff_size;
		status = efi_bs_call(sys_table, get_memory_map, map->map_size, *map->map, map->key_ptr, map->desc_size,
				     map->desc_ver);
		if (status != EFI_SUCCESS)
			return status;
		status = priv_func(sys_table, map, priv);
		if (status != EFI_SUCCESS)
			return status;
		status = efi_bs_call(sys_table, exit_boot_services, handle, *map->key_ptr);
	}
	return status;
}

efi_status_t stub_build_fdt_and_exit(efi_system_table_t *sys_table, efi_handle_t handle, unsigned long *new_fdt_addr,
				     unsigned long max_addr, u64 initrd_addr, u64 initrd_size, const char *cmdline_ptr,
				     unsigned long fdt_addr, unsigned long fdt_size)
{
	unsigned long map_size, desc_size, buff_size, mmap_key;
	u32 desc_ver;
	efi_memory_desc_t *memory_map, *runtime_map;
	int runtime_entry_count = 0;
	struct efi_boot_memmap map = {&runtime_map, &map_size, &desc_size, &desc_ver, &mmap_key, &buff_size};
	struct exit_boot_struct priv;

	// The runtime regions' copy for SetVirtualAddressMap; as large as the whole map.
	efi_status_t status = efi_get_memory_map(sys_table, &map);
	if (status != EFI_SUCCESS) {
		stub_err(sys_table, "Unable to retrieve UEFI memory map.\n");
		return status;
	}
	stub_info(sys_table, "Exiting boot services and installing virtual address map...\n");

	map.map = &memory_map;
	status = efi_high_alloc(sys_table, STUB_NEW_FDT_SIZE, STUB_NEW_FDT_SIZE, new_fdt_addr, max_addr);
	if (status != EFI_SUCCESS) {
		stub_err(sys_table, "Unable to allocate memory for new device tree.\n");
		goto fail;
	}

	// After the last allocation: this key is what ExitBootServices wants.
	status = efi_get_memory_map(sys_table, &map);
	if (status != EFI_SUCCESS)
		goto fail_free_new_fdt;
	stub_free_pool(sys_table, memory_map);

	status = stub_write_chosen(sys_table, (void *)fdt_addr, fdt_size, (void *)*new_fdt_addr,
				   (int)STUB_NEW_FDT_SIZE, cmdline_ptr, initrd_addr, initrd_size);
	if (status != EFI_SUCCESS) {
		stub_err(sys_table, "Unable to construct new device tree.\n");
		goto fail_free_new_fdt;
	}

	priv.runtime_map = runtime_map;
	priv.runtime_entry_count = &runtime_entry_count;
	priv.new_fdt_addr = (void *)*new_fdt_addr;
	status = efi_exit_boot_services(sys_table, handle, &map, &priv, exit_boot_func);
	if (status != EFI_SUCCESS) {
		stub_err(sys_table, "Exit boot services failed.\n");
		goto fail_free_new_fdt;
	}

	if (!stub_opt_novamap) {
		status = efi_fw_call(sys_table->runtime->set_virtual_address_map,
				     (unsigned long)runtime_entry_count * desc_size, desc_size, desc_ver, runtime_map);
		if (status != EFI_SUCCESS) {
			// No translation was installed: say so with a zero virtual address.
			for (unsigned long i = 0; i < map_size / desc_size; i++) {
				efi_memory_desc_t *md = stub_desc(memory_map, desc_size, i);
				if (md->attribute & EFI_MEMORY_RUNTIME)
					md->virt_addr = 0;
			}
		}
	}
	return EFI_SUCCESS;

fail_free_new_fdt:
	efi_free(sys_table, STUB_NEW_FDT_SIZE, *new_fdt_addr);
fail:
	stub_free_pool(sys_table, runtime_map);
	return EFI_LOAD_ERROR;
}

STUB_CODE_END
