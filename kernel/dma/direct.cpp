// The direct mapping: streaming maps are an address translation (with a bounce where the
// device cannot reach the buffer and cache maintenance where it does not snoop), coherent
// buffers are pages from a contiguous area or the page allocator.
#include <asm/memory.h>
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/dma-direct.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include <ombri/scatterlist.h>
#include <ombri/string.h>
#include <ombri/swiotlb.h>

__BEGIN_DECLS
extern unsigned long max_pfn;
__END_DECLS

namespace {

gfp_t optimal_gfp_zone(struct device *dev)
{
	phys_addr_t phys_mask = dma_to_phys(dev, dma_min_not_zero(dev->coherent_dma_mask, dev->bus_dma_mask));
	if (phys_mask <= DMA_BIT_MASK(24))
		return __GFP_DMA;
	if (phys_mask <= DMA_BIT_MASK(32))
		return __GFP_DMA32;
	return 0;
}

void report_addr(struct device *dev, dma_addr_t dma_addr, size_t size)
{
	if (!dev->dma_mask) {
		static bool warned_no_mask;
		if (!warned_no_mask) {
			warned_no_mask = true;
			dev_err(dev, "DMA map on device without dma_mask\n");
		}
	} else if (*dev->dma_mask >= DMA_BIT_MASK(32) || dev->bus_dma_mask) {
		static bool warned_overflow;
		if (!warned_overflow) {
			warned_overflow = true;
			dev_err(dev, "overflow %pad+%zu of DMA mask %llx bus mask %llx\n", &dma_addr, size,
				(unsigned long long)*dev->dma_mask, (unsigned long long)dev->bus_dma_mask);
		}
	}
	WARN_ON_ONCE(1);
}

// A list's entries synced one by one, each by its bus address and DMA length.
template <void (*sync)(struct device *, dma_addr_t, size_t, enum dma_data_direction)>
void sync_each_entry(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nents, i)
		sync(dev, sg_dma_address(sg), sg_dma_len(sg), dir);
}

// The highest RAM page's start as a bus address.
u64 highest_ram_dma(struct device *dev)
{
	return phys_to_dma(dev, (phys_addr_t)(max_pfn - 1) << PAGE_SHIFT);
}

} // namespace

struct page *__dma_direct_alloc_pages(struct device *dev, size_t size, gfp_t gfp, unsigned long attrs)
{
	size = PAGE_ALIGN(size);
	if (attrs & DMA_ATTR_NO_WARN)
		gfp |= __GFP_NOWARN;
	gfp &= ~__GFP_ZERO;
	gfp |= optimal_gfp_zone(dev);

	struct page *page = dma_alloc_contiguous(dev, size, gfp);
	if (page && !dma_coherent_fits(dev, phys_to_dma(dev, PFN_PHYS(page_to_pfn(page))), size)) {
		dma_free_contiguous(dev, page, size);
		page = nullptr;
	}
	if (!page) {
		unsigned int order = get_order(size);
		// One memory node on this machine.
		page = alloc_pages_node(0, gfp, order);
		// No retry lower down: this configuration has no zone below Normal to ask.
		if (page && !dma_coherent_fits(dev, phys_to_dma(dev, PFN_PHYS(page_to_pfn(page))), size)) {
			__free_pages(page, order);
			page = nullptr;
		}
	}
	return page;
}

void *dma_direct_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
	struct page *page = __dma_direct_alloc_pages(dev, size, gfp, attrs);
	if (!page)
		return nullptr;
	*dma_handle = phys_to_dma(dev, PFN_PHYS(page_to_pfn(page)));
	if (attrs & DMA_ATTR_NO_KERNEL_MAPPING) {
		// The caller never reads it through the kernel alias: nothing of it may linger in
		// the caches to be written back over what the device put there.
		arch_dma_prep_coherent(page, PAGE_ALIGN(size));
		return page;
	}
	void *ret = page_address(page);
	memset(ret, 0, size);
	return ret;
}

void dma_direct_free_pages(struct device *dev, size_t size, void *cpu_addr, dma_addr_t, unsigned long attrs)
{
	struct page *page = (attrs & DMA_ATTR_NO_KERNEL_MAPPING) ? (struct page *)cpu_addr : virt_to_page(cpu_addr);
	dma_free_contiguous(dev, page, size);
}

void *dma_direct_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
	if (!dma_alloc_need_uncached(dev, attrs))
		return dma_direct_alloc_pages(dev, size, dma_handle, gfp, attrs);
	return arch_dma_alloc(dev, size, dma_handle, gfp, attrs);
}
EXPORT_SYMBOL(dma_direct_alloc);

void dma_direct_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs)
{
	if (!dma_alloc_need_uncached(dev, attrs))
		dma_direct_free_pages(dev, size, cpu_addr, dma_addr, attrs);
	else
		arch_dma_free(dev, size, cpu_addr, dma_addr, attrs);
}
EXPORT_SYMBOL(dma_direct_free);

dma_addr_t dma_direct_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			       enum dma_data_direction dir, unsigned long attrs)
{
	phys_addr_t phys = PFN_PHYS(page_to_pfn(page)) + offset;
	dma_addr_t dma_addr = phys_to_dma(dev, phys);

	if (swiotlb_force == SWIOTLB_FORCE || !dma_capable(dev, dma_addr, size)) {
		if (!swiotlb_map(dev, &phys, &dma_addr, size, dir, attrs)) {
			report_addr(dev, dma_addr, size);
			return DMA_MAPPING_ERROR;
		}
	}
	if (dma_attrs_noncoherent(dev, attrs) && !(attrs & DMA_ATTR_SKIP_CPU_SYNC))
		arch_sync_dma_for_device(dev, phys, size, dir);
	return dma_addr;
}
EXPORT_SYMBOL(dma_direct_map_page);

void dma_direct_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
				       enum dma_data_direction dir)
{
	phys_addr_t paddr = dma_to_phys(dev, addr);
	if (is_swiotlb_buffer(paddr))
		swiotlb_tbl_sync_single(dev, paddr, size, dir, SYNC_FOR_DEVICE);
	if (!dev_is_dma_coherent(dev))
		arch_sync_dma_for_device(dev, paddr, size, dir);
}
EXPORT_SYMBOL(dma_direct_sync_single_for_device);

void dma_direct_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	phys_addr_t paddr = dma_to_phys(dev, addr);
	if (!dev_is_dma_coherent(dev))
		arch_sync_dma_for_cpu(dev, paddr, size, dir);
	if (is_swiotlb_buffer(paddr))
		swiotlb_tbl_sync_single(dev, paddr, size, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL(dma_direct_sync_single_for_cpu);

void dma_direct_sync_sg_for_device(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir)
{
	sync_each_entry<dma_direct_sync_single_for_device>(dev, sgl, nents, dir);
}
EXPORT_SYMBOL(dma_direct_sync_sg_for_device);

void dma_direct_sync_sg_for_cpu(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir)
{
	sync_each_entry<dma_direct_sync_single_for_cpu>(dev, sgl, nents, dir);
}
EXPORT_SYMBOL(dma_direct_sync_sg_for_cpu);

void dma_direct_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			   unsigned long attrs)
{
	phys_addr_t phys = dma_to_phys(dev, addr);
	if (dma_attrs_noncoherent(dev, attrs) && !(attrs & DMA_ATTR_SKIP_CPU_SYNC))
		arch_sync_dma_for_cpu(dev, phys, size, dir);
	// The release copies what the device wrote back to the caller, for coherent devices
	// too: they need no cache maintenance, but a bounced buffer's data still has to move.
	if (is_swiotlb_buffer(phys))
		swiotlb_tbl_unmap_single(dev, phys, size, size, dir, attrs);
}
EXPORT_SYMBOL(dma_direct_unmap_page);

int dma_direct_map_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
		      unsigned long attrs)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nents, i) {
		sg->dma_address = dma_direct_map_page(dev, sg_page(sg), sg->offset, sg->length, dir, attrs);
		if (sg->dma_address == DMA_MAPPING_ERROR) {
			dma_direct_unmap_sg(dev, sgl, i, dir, attrs | DMA_ATTR_SKIP_CPU_SYNC);
			return 0;
		}
		sg_dma_len(sg) = sg->length;
	}
	return nents;
}
EXPORT_SYMBOL(dma_direct_map_sg);

void dma_direct_unmap_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
			 unsigned long attrs)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nents, i)
		dma_direct_unmap_page(dev, sg_dma_address(sg), sg_dma_len(sg), dir, attrs);
}
EXPORT_SYMBOL(dma_direct_unmap_sg);

dma_addr_t dma_direct_map_resource(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction,
				   unsigned long)
{
	dma_addr_t dma_addr = paddr;
	if (!dma_capable(dev, dma_addr, size)) {
		report_addr(dev, dma_addr, size);
		return DMA_MAPPING_ERROR;
	}
	return dma_addr;
}
EXPORT_SYMBOL(dma_direct_map_resource);

u64 dma_direct_get_required_mask(struct device *dev)
{
	u64 max_dma = highest_ram_dma(dev);
	return (1ULL << (fls64(max_dma) - 1)) * 2 - 1;
}
EXPORT_SYMBOL(dma_direct_get_required_mask);

int dma_direct_supported(struct device *dev, u64 mask)
{
	u64 min_mask = min_t(u64, DMA_BIT_MASK(32), (u64)(max_pfn - 1) << PAGE_SHIFT);
	return mask >= phys_to_dma(dev, (phys_addr_t)min_mask);
}

size_t dma_direct_max_mapping_size(struct device *dev)
{
	u64 mask = dev->dma_mask && *dev->dma_mask ? *dev->dma_mask : DMA_BIT_MASK(32);
	bool limited = dma_min_not_zero(mask, dev->bus_dma_mask) < dma_direct_get_required_mask(dev);
	if (is_swiotlb_active() && (swiotlb_force == SWIOTLB_FORCE || limited))
		return swiotlb_max_mapping_size(dev);
	return SIZE_MAX;
}
