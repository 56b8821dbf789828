// ioremap: device memory in vmalloc space, whole pages, the caller's offset kept. RAM is
// refused, because a device-attribute alias of memory the linear map holds cacheable is
// not allowed to exist.
#include <asm/ioremap.h>
#include <asm/memory.h>
#include <asm/page.h>
#include <ombri/bug.h>
#include <ombri/memblock.h>
#include <ombri/mmzone.h>
#include <ombri/pgtable.h>
#include <ombri/vmalloc.h>

namespace {

// Any mapped RAM inside [start, end), not only at its start.
bool overlaps_ram(phys_addr_t start, phys_addr_t end)
{
	struct memblock_region *r;
	for_each_memblock(memory, r)
		if (!memblock_is_nomap(r) && r->base < end && start < r->base + r->size)
			return true;
	return false;
}

void *__ioremap_caller(phys_addr_t phys_addr, size_t size, u64 prot, const void *caller)
{
	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr_t last = phys_addr + size - 1;
	if (!size || last < phys_addr || (last & ~PHYS_MASK))
		return nullptr;
	phys_addr &= PAGE_MASK;
	size = PAGE_ALIGN(size + offset);
	if (WARN_ON(pfn_valid(phys_addr >> PAGE_SHIFT) || overlaps_ram(phys_addr, phys_addr + size)))
		return nullptr;

	struct vm_struct *area = __get_vm_area_caller(size, VM_IOREMAP, VMALLOC_START, VMALLOC_END, caller);
	if (!area)
		return nullptr;
	unsigned long addr = (unsigned long)area->addr;
	area->phys_addr = phys_addr;
	if (ioremap_page_range(addr, addr + size, phys_addr, prot)) {
		vunmap((void *)addr);
		return nullptr;
	}
	return (void *)(addr + offset);
}

} // namespace

void *__ioremap(phys_addr_t phys_addr, size_t size, u64 prot)
{
	return __ioremap_caller(phys_addr, size, prot, __builtin_return_address(0));
}

void *ioremap_cache(phys_addr_t phys_addr, size_t size)
{
	// RAM is in the linear map already, with the same attributes.
	if (pfn_valid(phys_addr >> PAGE_SHIFT))
		return __va(phys_addr);
	return __ioremap_caller(phys_addr, size, PAGE_KERNEL, __builtin_return_address(0));
}

void iounmap(volatile void *io_addr)
{
	unsigned long addr = (unsigned long)io_addr & PAGE_MASK;
	if (addr >= VMALLOC_START && addr < VMALLOC_END)
		vunmap((void *)addr);
}
