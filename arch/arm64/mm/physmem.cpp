// Which physical frames the kernel may treat as memory it maps: for struct pages, for the
// memory device and for refusing to remap RAM as I/O.
#include <asm/page.h>
#include <ombri/memblock.h>

__BEGIN_DECLS
bool pfn_valid(unsigned long pfn);
int valid_phys_addr_range(phys_addr_t addr, size_t size);
int valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
__END_DECLS

namespace {
constexpr unsigned section_shift = 30 - PAGE_SHIFT;
constexpr unsigned long nr_mem_sections = 1UL << (48 - 30);
} // namespace

bool pfn_valid(unsigned long pfn)
{
	// The frame must survive the shift to an address and lie in a section that exists.
	if (pfn >> (64 - PAGE_SHIFT))
		return false;
	if ((pfn >> section_shift) >= nr_mem_sections)
		return false;
	// Every section is a boot section until memory hot-plug exists: its frames are the
	// mapped memblock memory, firmware's no-map regions excluded.
	return memblock_is_map_memory((phys_addr_t)pfn << PAGE_SHIFT);
}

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
