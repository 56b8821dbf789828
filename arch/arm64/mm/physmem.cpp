// Which physical ranges the memory device may reach: mapped memblock memory for reads and
// writes, anything the physical address size covers for mappings.
#include <asm/page.h>
#include <ombri/memblock.h>

__BEGIN_DECLS
int valid_phys_addr_range(phys_addr_t addr, size_t size);
int valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
__END_DECLS

int valid_phys_addr_range(phys_addr_t addr, size_t size)
{
	return memblock_is_region_memory(addr, size) && memblock_is_map_memory(addr);
}

int valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
	// Both come from user space: neither the shift nor the sum may wrap.
	constexpr u64 limit = 1ULL << 48;
	if (pfn >= (limit >> PAGE_SHIFT))
		return 0;
	return size < limit - ((u64)pfn << PAGE_SHIFT);
}
