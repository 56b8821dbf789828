// Coherent buffers mapped non-cacheable into vmalloc space for devices that do not snoop
// the caches, and the remapping helpers they (and the atomic pool) are built on.
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/dma-direct.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/kernel.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>
#include <asm/pgtable-prot.h>

namespace {

struct vm_struct *dma_coherent_area(void *cpu_addr)
{
	struct vm_struct *area = find_vm_area(cpu_addr);
	return area && (area->flags & VM_DMA_COHERENT) ? area : nullptr;
}

void *remap_pages(struct page **pages, size_t size, u64 prot, const void *caller, struct vm_struct **out)
{
	struct vm_struct *area = get_vm_area_caller(size, VM_DMA_COHERENT, caller);
	if (!area)
		return nullptr;
	if (map_vm_area(area, prot, pages)) {
		free_vm_area(area);
		return nullptr;
	}
	*out = area;
	return area->addr;
}

// False, after the warning, when the address is no remapped DMA buffer: its pages are then
// left alone rather than freed on a guess.
bool free_remap(void *cpu_addr)
{
	struct vm_struct *area = dma_coherent_area(cpu_addr);
	if (!area) {
		WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
		return false;
	}
	// Removing the area unmaps all of it.
	free_vm_area(area);
	return true;
}

} // namespace

struct page **dma_common_find_pages(void *cpu_addr)
{
	struct vm_struct *area = dma_coherent_area(cpu_addr);
	return area ? area->pages : nullptr;
}

void *dma_common_pages_remap(struct page **pages, size_t size, u64 prot, const void *caller)
{
	struct vm_struct *area;
	void *vaddr = remap_pages(pages, PAGE_ALIGN(size), prot, caller, &area);
	if (vaddr)
		area->pages = pages;
	return vaddr;
}

void *dma_common_contiguous_remap(struct page *page, size_t size, u64 prot, const void *caller)
{
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	auto **pages = (struct page **)kmalloc_array(count, sizeof(struct page *), GFP_KERNEL);
	if (!pages)
		return nullptr;
	for (unsigned long i = 0; i < count; i++)
		pages[i] = page + i;
	struct vm_struct *area;
	void *vaddr = remap_pages(pages, count << PAGE_SHIFT, prot, caller, &area);
	// The array was only the map's input; the area keeps no pointer to it.
	kfree(pages);
	return vaddr;
}

// The area knows its own size; the caller's is not needed to remove it.
void dma_common_free_remap(void *cpu_addr, size_t) { free_remap(cpu_addr); }

void *arch_dma_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
	struct page *page;
	void *ret;
	size = PAGE_ALIGN(size);

	if (!gfpflags_allow_blocking(gfp)) {
		// Remapping may sleep: a caller that may not gets the atomic pool's memory.
		ret = dma_alloc_from_pool(size, &page, gfp);
		if (!ret)
			return nullptr;
		// The pool is one range for every device: memory of it this device cannot reach
		// is given back, as a page out of reach is in the blocking path.
		if (!dma_coherent_fits(dev, phys_to_dma(dev, PFN_PHYS(page_to_pfn(page))), size)) {
			dma_free_from_pool(ret, size);
			return nullptr;
		}
	} else {
		page = __dma_direct_alloc_pages(dev, size, gfp, attrs);
		if (!page)
			return nullptr;
		// The cacheable alias must hold nothing that could be written back over what the
		// device puts in through the uncached mapping.
		arch_dma_prep_coherent(page, size);
		ret = dma_common_contiguous_remap(page, size, dma_pgprot(dev, PAGE_KERNEL, attrs),
						  __builtin_return_address(0));
		if (!ret) {
			dma_free_contiguous(dev, page, size);
			return nullptr;
		}
		memset(ret, 0, size);
	}
	*dma_handle = phys_to_dma(dev, PFN_PHYS(page_to_pfn(page)));
	return ret;
}

void arch_dma_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long)
{
	size = PAGE_ALIGN(size);
	if (dma_free_from_pool(cpu_addr, size))
		return;
	struct page *page = pfn_to_page(PHYS_PFN(dma_to_phys(dev, dma_addr)));
	if (free_remap(cpu_addr))
		dma_free_contiguous(dev, page, size);
}
