// Memory under boot services: the memory map, allocation at chosen addresses below or
// above a limit, and a uniformly random slot for the kernel.
#include "stub_internal.h"

STUB_CODE_BEGIN

namespace {

// Room left in the buffer after the map, in descriptors.
bool map_has_headroom(unsigned long buff_size, unsigned long map_size, unsigned long desc_size)
{
	return (buff_size - map_size) / desc_size >= STUB_MMAP_SLACK_DESCS;
}

unsigned long alloc_pages_for(unsigned long size)
{
	return round_up(size, STUB_MIN_ALIGN) >> EFI_PAGE_SHIFT;
}

// A private copy of the map, freed by the caller with stub_free_pool.
efi_status_t read_map(efi_system_table_t *sys, efi_memory_desc_t **map, unsigned long *map_size,
		      unsigned long *desc_size)
{
	unsigned long key, buff_size;
	u32 ver;
	struct efi_boot_memmap m = {map, map_size, desc_size, &ver, &key, &buff_size};
	return efi_get_memory_map(sys, &m);
}

// Slots of size bytes at align in a conventional-memory region (0 for other types).
unsigned long region_slots(const efi_memory_desc_t *md, unsigned long size, unsigned long align)
{
	if (md->type != EFI_CONVENTIONAL_MEMORY || (md->num_pages << EFI_PAGE_SHIFT) < size)
		return 0;
	u64 last_byte = stub_desc_end(md) - 1;
	u64 first = round_up(md->phys_addr, align);
	u64 last = round_down(last_byte - size + 1, align);
	if (first < md->phys_addr || first > last)
		return 0;
	return (last - first) / align + 1;
}

// What every allocator starts from: a copy of the map, and the request in whole
// 64 KiB units at an alignment of at least 64 KiB.
struct alloc_request {
	efi_memory_desc_t *map;
	unsigned long map_size, desc_size;
	unsigned long nr_pages, size, align;
	unsigned long count() const { return map_size / desc_size; }
	efi_memory_desc_t *desc(unsigned long i) const { return stub_desc(map, desc_size, i); }
};

efi_status_t begin_alloc(efi_system_table_t *sys, unsigned long size, unsigned long align, struct alloc_request *r)
{
	efi_status_t status = read_map(sys, &r->map, &r->map_size, &r->desc_size);
	if (status != EFI_SUCCESS)
		return status;
	r->align = align < STUB_MIN_ALIGN ? STUB_MIN_ALIGN : align;
	r->nr_pages = alloc_pages_for(size);
	r->size = r->nr_pages << EFI_PAGE_SHIFT;
	return EFI_SUCCESS;
}

} // namespace

efi_status_t efi_get_memory_map(efi_system_table_t *sys_table, struct efi_boot_memmap *map)
{
	unsigned long desc_size = sizeof(efi_memory_desc_t);
	unsigned long buff_size = STUB_MMAP_INITIAL_DESCS * desc_size;
	efi_memory_desc_t *m;
	unsigned long key, size;
	u32 ver;
	efi_status_t status;

	for (;;) {
		size = buff_size;
		status = efi_bs_call(sys_table, allocate_pool, EFI_LOADER_DATA, buff_size, (void **)&m);
		if (status != EFI_SUCCESS)
			return status;
		key = 0;
		status = efi_bs_call(sys_table, get_memory_map, &size, m, &key, &desc_size, &ver);
		// The allocation itself may grow the map: keep room for a few more entries, so
		// that a later call can reuse this buffer.
		if (status == EFI_BUFFER_TOO_SMALL ||
		    (status == EFI_SUCCESS && !map_has_headroom(buff_size, size, desc_size))) {
			stub_free_pool(sys_table, m);
			buff_size = max(size, buff_size) + STUB_MMAP_SLACK_DESCS * desc_size;
			continue;
		}
		break;
	}
	if (status != EFI_SUCCESS) {
		stub_free_pool(sys_table, m);
		return status;
	}
	*map->map = m;
	*map->map_size = size;
	if (map->desc_size)
		*map->desc_size = desc_size;
	if (map->desc_ver)
		*map->desc_ver = ver;
	if (map->key_ptr)
		*map->key_ptr = key;
	if (map->buff_size)
		*map->buff_size = buff_size;
	return EFI_SUCCESS;
}

unsigned long stub_get_dram_base(efi_system_table_t *sys_table)
{
	efi_memory_desc_t *map;
	unsigned long map_size, desc_size;
	if (read_map(sys_table, &map, &map_size, &desc_size) != EFI_SUCCESS)
		return ULONG_MAX;
	unsigned long base = ULONG_MAX;
	for (unsigned long i = 0; i < map_size / desc_size; i++) {
		efi_memory_desc_t *md = stub_desc(map, desc_size, i);
		if ((md->attribute & EFI_MEMORY_WB) && md->phys_addr < base)
			base = md->phys_addr;
	}
	stub_free_pool(sys_table, map);
	return base;
}

efi_status_t efi_high_alloc(efi_system_table_t *sys_table, unsigned long size, unsigned long align,
			    unsigned long *addr, unsigned long max)
{
	struct alloc_request r;
	efi_status_t status = begin_alloc(sys_table, size, align, &r);
	if (status != EFI_SUCCESS)
		return status;

	for (;;) {
		u64 best = 0;
		bool found = false;
		for (unsigned long i = 0; i < r.count(); i++) {
			efi_memory_desc_t *md = r.desc(i);
			if (md->type != EFI_CONVENTIONAL_MEMORY || md->num_pages < r.nr_pages)
				continue;
			u64 start = md->phys_addr, end = stub_desc_end(md);
			if (end > max)
				end = max;
			if (end < start || end - start < r.size)
				continue;
			u64 cand = round_down(end - r.size, r.align);
			// Address 0 would read as "nothing allocated" to every caller.
			if (cand < start || cand == 0)
				continue;
			if (!found || cand > best) {
				best = cand;
				found = true;
			}
		}
		if (!found) {
			status = EFI_NOT_FOUND;
			break;
		}
		status = efi_bs_call(sys_table, allocate_pages, EFI_ALLOCATE_ADDRESS, EFI_LOADER_DATA, r.nr_pages, &best);
		if (status == EFI_SUCCESS) {
			*addr = best;
			break;
		}
		max = best; // try again below what the firmware refused
	}
	stub_free_pool(sys_table, r.map);
	return status;
}

efi_status_t efi_low_alloc_above(efi_system_table_t *sys_table, unsigned long size, unsigned long align,
				 unsigned long *addr, unsigned long min)
{
	struct alloc_request r;
	efi_status_t status = begin_alloc(sys_table, size, align, &r);
	if (status != EFI_SUCCESS)
		return status;

	status = EFI_NOT_FOUND;
	for (unsigned long i = 0; i < r.count(); i++) {
		efi_memory_desc_t *md = r.desc(i);
		if (md->type != EFI_CONVENTIONAL_MEMORY || md->num_pages < r.nr_pages)
			continue;
		u64 start = md->phys_addr, end = stub_desc_end(md);
		if (start < min)
			start = min;
		start = round_up(start, r.align);
		if (start >= end || end - start < r.size)
			continue;
		if (efi_bs_call(sys_table, allocate_pages, EFI_ALLOCATE_ADDRESS, EFI_LOADER_DATA, r.nr_pages, &start) ==
		    EFI_SUCCESS) {
			*addr = start;
			status = EFI_SUCCESS;
			break;
		}
	}
	stub_free_pool(sys_table, r.map);
	return status;
}

void efi_free(efi_system_table_t *sys_table, unsigned long size, unsigned long addr)
{
	if (!size)
		return;
	efi_bs_call(sys_table, free_pages, addr, alloc_pages_for(size));
}

efi_status_t stub_alloc_random_slot(efi_system_table_t *sys_table, unsigned long size, unsigned long align,
				    unsigned long *addr, unsigned long random_seed)
{
	// Whole units of what efi_free gives back, so that a later free returns exactly this.
	struct alloc_request r;
	efi_status_t status = begin_alloc(sys_table, size, align, &r);
	if (status != EFI_SUCCESS)
		return status;
	unsigned long n = r.count();

	// The descriptors of our copy of the map hold each region's slot count.
	unsigned long total = 0;
	for (unsigned long i = 0; i < n; i++) {
		efi_memory_desc_t *md = r.desc(i);
		md->virt_addr = region_slots(md, r.size, r.align);
		total += md->virt_addr;
	}
	unsigned long target = (total * (random_seed & 0xffff)) >> 16;

	status = EFI_NOT_FOUND;
	for (unsigned long i = 0; total && i < n; i++) {
		efi_memory_desc_t *md = r.desc(i);
		if (target >= md->virt_addr) {
			target -= md->virt_addr;
			continue;
		}
		u64 slot = round_up(md->phys_addr, r.align) + target * r.align;
		status = efi_bs_call(sys_table, allocate_pages, EFI_ALLOCATE_ADDRESS, EFI_LOADER_DATA, r.nr_pages, &slot);
		if (status == EFI_SUCCESS)
			*addr = slot;
		break;
	}
	stub_free_pool(sys_table, r.map);
	return status;
}

STUB_CODE_END
