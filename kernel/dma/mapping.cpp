// The DMA mapping interface: every call goes to the direct mapping when the device has no
// operations table and to the table's slot otherwise; per-device coherent pools answer
// first for allocation, freeing and user mapping; managed buffers go with the device.
#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/dma-direct.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include <ombri/scatterlist.h>
#include <ombri/vmalloc.h>

namespace {

// Accepts just the three directions that move data. Callers put the result in BUG_ON, so a bad
// direction stops the kernel before it can select the wrong cache maintenance.
bool valid_dma_direction(enum dma_data_direction dir)
{
	return dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE || dir == DMA_FROM_DEVICE;
}

// The vendor's hint: a device marked so is treated as coherent for its buffers.
unsigned long hinted(struct device *dev, unsigned long attrs)
{
	// Forcing coherent wins in dma_attrs_noncoherent, so the hint overrides even a caller's
	// DMA_ATTR_FORCE_NON_COHERENT. Allocation, freeing, scatter tables and user mappings each
	// apply it, so that they agree about the same buffer; applying it twice changes nothing.
	return dev->dma_coherent_hint_cached ? attrs | DMA_ATTR_FORCE_COHERENT : attrs;
}

// The devres callback that frees a managed buffer along with its device. It passes the attributes
// saved by dmam_alloc_attrs, so the buffer is freed under the same flags it was allocated with.
void dmam_release(struct device *dev, void *res)
{
	auto *this_ = (struct dmam_buffer *)res;
	dma_free_attrs(dev, this_->size, this_->vaddr, this_->dma_handle, this_->attrs);
}

int dmam_match(struct device *, void *res, void *match_data)
{
	auto *this_ = (struct dmam_buffer *)res, *match = (struct dmam_buffer *)match_data;
	// The CPU address alone identifies a buffer. A differing size or bus address is warned about
	// but still counts as a match.
	if (this_->vaddr != match->vaddr)
		return 0;
	WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
	return 1;
}

// The page behind a buffer for the CPU-side views (tables, user mappings): a non-coherent
// buffer's CPU address is a remapping, so its page comes from the bus address.
int buffer_pfn(struct device *dev, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs, unsigned long *pfn)
{
	if (dma_attrs_noncoherent(dev, attrs)) {
		*pfn = PHYS_PFN(dma_to_phys(dev, dma_addr));
		// dma_common_get_sgtable turns this number into a struct page, which exists only for a
		// valid frame, so any other bus address ends in -ENXIO.
		if (!pfn_valid(*pfn))
			return -ENXIO;
	} else {
		*pfn = page_to_pfn(virt_to_page(cpu_addr));
	}
	return 0;
}

} // namespace

// The one place that decides coherence: forcing coherent beats forcing non-coherent, and
// only without either does the device's own flag count.
bool dma_attrs_noncoherent(struct device *dev, unsigned long attrs)
{
	if (attrs & DMA_ATTR_FORCE_COHERENT)
		return false;
	if (attrs & DMA_ATTR_FORCE_NON_COHERENT)
		return true;
	return !dev_is_dma_coherent(dev);
}

bool dma_alloc_need_uncached(struct device *dev, unsigned long attrs)
{
	// A caller that asked for no kernel mapping will not touch the buffer through one, so an
	// uncached mapping would be wasted. An explicit force flag skips this shortcut: on a
	// non-coherent device DMA_ATTR_NO_KERNEL_MAPPING alone gives false, but together with
	// DMA_ATTR_FORCE_NON_COHERENT it gives true.
	if (!(attrs & (DMA_ATTR_FORCE_COHERENT | DMA_ATTR_FORCE_NON_COHERENT)) && (attrs & DMA_ATTR_NO_KERNEL_MAPPING))
		return false;
	return dma_attrs_noncoherent(dev, attrs);
}

// Returns the CPU address and stores the bus address in dma_handle, or returns null on failure.
// The buffer must go back through dma_free_attrs with the same size and attributes.
void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	void *cpu_addr;
	attrs = hinted(dev, attrs);
	WARN_ON_ONCE(!dev->coherent_dma_mask);

	// A true answer settles the request: cpu_addr is returned as the device's own pool left it,
	// and neither the direct mapping nor the table is tried.
	if (dma_alloc_from_dev_coherent(dev, (ssize_t)size, dma_handle, &cpu_addr))
		return cpu_addr;

	// The caller may not pick the memory zone; which addresses will do depends on the device's
	// masks, and highmem pages have no permanent kernel address.
	gfp &= ~(__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM);
	if (!ops)
		return dma_direct_alloc(dev, size, dma_handle, gfp, attrs);
	if (!ops->alloc)
		return nullptr;
	return ops->alloc(dev, size, dma_handle, gfp, attrs);
}
EXPORT_SYMBOL(dma_alloc_attrs);

void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	attrs = hinted(dev, attrs);

	// The device's own pool is asked before the interrupt check, so returning its memory with
	// interrupts off raises no warning. It takes a page order, not bytes: with 4 KiB pages, 12 KiB
	// becomes order 2.
	if (dma_release_from_dev_coherent(dev, (int)get_order(size), cpu_addr))
		return;
	// Freeing may have to tear down a kernel mapping, which is not allowed with interrupts off.
	// The check precedes the null test, so a wrong context is reported even when there is nothing
	// to free.
	WARN_ON(irqs_disabled());
	if (!cpu_addr)
		return;
	if (!ops)
		dma_direct_free(dev, size, cpu_addr, dma_handle, attrs);
	else if (ops->free)
		ops->free(dev, size, cpu_addr, dma_handle, attrs);
}
EXPORT_SYMBOL(dma_free_attrs);

void *dmam_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
	// The record is allocated first, so that once the buffer exists nothing further can fail and
	// leave it without an owner.
	auto *dr = (struct dmam_buffer *)devres_alloc(dmam_release, sizeof(struct dmam_buffer), gfp);
	if (!dr)
		return nullptr;
	void *vaddr = dma_alloc_attrs(dev, size, dma_handle, gfp, attrs);
	if (!vaddr) {
		devres_free(dr);
		return nullptr;
	}
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	dr->size = size;
	// The caller's flags are stored without the hint, which dma_free_attrs adds again on release.
	dr->attrs = attrs;
	// From here the device owns the buffer, and dmam_release will free it unless
	// dmam_free_coherent drops the record.
	devres_add(dev, dr);
	return vaddr;
}
EXPORT_SYMBOL(dmam_alloc_attrs);

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	// The zero attributes are only filler, as dmam_match does not compare them.
	struct dmam_buffer match_data = {size, vaddr, dma_handle, 0};
	dma_free_coherent(dev, size, vaddr, dma_handle);
	// devres_destroy discards the record without calling dmam_release, so the buffer is not freed
	// a second time. A nonzero result means no record had this address.
	WARN_ON(devres_destroy(dev, dmam_release, dmam_match, &match_data));
}
EXPORT_SYMBOL(dmam_free_coherent);

dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset, size_t size,
			      enum dma_data_direction dir, unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	if (!ops)
		return dma_direct_map_page(dev, page, offset, size, dir, attrs);
	// Failure is reported in the returned address, because zero can be a valid bus address;
	// callers must test for it before giving the address to the device.
	if (!ops->map_page)
		return DMA_MAPPING_ERROR;
	return ops->map_page(dev, page, offset, size, dir, attrs);
}
EXPORT_SYMBOL(dma_map_page_attrs);

void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			  unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	if (!ops)
		dma_direct_unmap_page(dev, addr, size, dir, attrs);
	else if (ops->unmap_page)
		ops->unmap_page(dev, addr, size, dir, attrs);
}
EXPORT_SYMBOL(dma_unmap_page_attrs);

dma_addr_t dma_map_single_attrs(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir,
				unsigned long attrs)
{
	// vmalloc memory is contiguous only virtually: no single bus address describes it.
	if (is_vmalloc_addr(ptr)) {
		WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(dev), dev_name(dev));
		return DMA_MAPPING_ERROR;
	}
	// Splits the pointer into its page and the offset inside it: with 4 KiB pages, an address
	// ending in 0x5234 gives the page at 0x5000 and offset 0x234. virt_to_page holds only for
	// linear-map addresses, hence the vmalloc check before it.
	return dma_map_page_attrs(dev, virt_to_page(ptr), offset_in_page(ptr), size, dir, attrs);
}
EXPORT_SYMBOL(dma_map_single_attrs);

void dma_unmap_single_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			    unsigned long attrs)
{
	// A single mapping is a page mapping underneath, so the page path undoes it.
	dma_unmap_page_attrs(dev, addr, size, dir, attrs);
}
EXPORT_SYMBOL(dma_unmap_single_attrs);

// Returns the number of mapped entries, which may be fewer than nents where neighbours were
// merged; zero means failure.
int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		     unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	if (!ops)
		return dma_direct_map_sg(dev, sg, nents, dir, attrs);
	if (!ops->map_sg)
		return 0;
	return ops->map_sg(dev, sg, nents, dir, attrs);
}
EXPORT_SYMBOL(dma_map_sg_attrs);

// nents is the count first given to dma_map_sg_attrs, not the possibly smaller one it returned.
void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	if (!ops)
		dma_direct_unmap_sg(dev, sg, nents, dir, attrs);
	else if (ops->unmap_sg)
		ops->unmap_sg(dev, sg, nents, dir, attrs);
}
EXPORT_SYMBOL(dma_unmap_sg_attrs);

dma_addr_t dma_map_resource(struct device *dev, phys_addr_t phys_addr, size_t size, enum dma_data_direction dir,
			    unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	// RAM has pages and goes through the page mappings; this is for device memory.
	if (WARN_ON_ONCE(pfn_valid(PHYS_PFN(phys_addr))))
		return DMA_MAPPING_ERROR;
	if (!ops)
		return dma_direct_map_resource(dev, phys_addr, size, dir, attrs);
	if (!ops->map_resource)
		return DMA_MAPPING_ERROR;
	return ops->map_resource(dev, phys_addr, size, dir, attrs);
}
EXPORT_SYMBOL(dma_map_resource);

void dma_unmap_resource(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	// The direct mapping has nothing to undo for device memory, so only a table with the slot
	// filled does any work.
	if (ops && ops->unmap_resource)
		ops->unmap_resource(dev, addr, size, dir, attrs);
}
EXPORT_SYMBOL(dma_unmap_resource);

// Hands a mapped buffer back to the CPU, to be called before the CPU reads what the device wrote.
// The mapping stays in place.
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	if (!ops)
		dma_direct_sync_single_for_cpu(dev, addr, size, dir);
	else if (ops->sync_single_for_cpu)
		ops->sync_single_for_cpu(dev, addr, size, dir);
}
EXPORT_SYMBOL(dma_sync_single_for_cpu);

// The opposite handover: called after the CPU has finished with the buffer and before the device
// uses it again.
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	if (!ops)
		dma_direct_sync_single_for_device(dev, addr, size, dir);
	else if (ops->sync_single_for_device)
		ops->sync_single_for_device(dev, addr, size, dir);
}
EXPORT_SYMBOL(dma_sync_single_for_device);

void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	if (!ops)
		dma_direct_sync_sg_for_cpu(dev, sg, nelems, dir);
	else if (ops->sync_sg_for_cpu)
		ops->sync_sg_for_cpu(dev, sg, nelems, dir);
}
EXPORT_SYMBOL(dma_sync_sg_for_cpu);

void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	if (!ops)
		dma_direct_sync_sg_for_device(dev, sg, nelems, dir);
	else if (ops->sync_sg_for_device)
		ops->sync_sg_for_device(dev, sg, nelems, dir);
}
EXPORT_SYMBOL(dma_sync_sg_for_device);

int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
			   size_t size, unsigned long attrs)
{
	unsigned long pfn;
	int ret = buffer_pfn(dev, cpu_addr, dma_addr, attrs, &pfn);
	if (ret)
		return ret;
	// One entry is enough because the buffer is described as a single contiguous run starting at
	// pfn, with its length rounded up to whole pages.
	ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
	if (!ret)
		sg_set_page(sgt->sgl, pfn_to_page(pfn), (unsigned int)PAGE_ALIGN(size), 0);
	return ret;
}

int dma_get_sgtable_attrs(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr, size_t size,
			  unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	attrs = hinted(dev, attrs);
	if (!ops)
		return dma_common_get_sgtable(dev, sgt, cpu_addr, dma_addr, size, attrs);
	if (!ops->get_sgtable)
		return -ENXIO;
	return ops->get_sgtable(dev, sgt, cpu_addr, dma_addr, size, attrs);
}
EXPORT_SYMBOL(dma_get_sgtable_attrs);

u64 dma_pgprot(struct device *dev, u64 prot, unsigned long attrs)
{
	// Passing 7 to PTE_ATTRINDX covers the whole memory-type field, which must be cleared before
	// the non-cacheable type is put in, or the two indexes would be mixed by the OR. Both
	// execute-never bits are set as well. A coherent device keeps prot unchanged.
	if (dma_attrs_noncoherent(dev, attrs))
		prot = (prot & ~(u64)PTE_ATTRINDX(7)) | PTE_ATTRINDX(MT_NORMAL_NC) | PTE_PXN | PTE_UXN;
	return prot;
}

int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr,
		    size_t size, unsigned long attrs)
{
	unsigned long user_count = vma_pages(vma);
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	unsigned long off = vma->vm_pgoff;
	int ret = -ENXIO;

	// Set before either way of mapping, so that user space gets the same memory type as the
	// buffer's coherence calls for.
	vma->vm_page_prot = dma_pgprot(dev, vma->vm_page_prot, attrs);
	if (dma_mmap_from_dev_coherent(dev, vma, cpu_addr, size, &ret))
		return ret;
	// The requested window must lie inside the buffer. With 4 KiB pages a 10000-byte buffer has
	// count 3, so offset 1 allows two pages and refuses three. Testing off first keeps count - off
	// from wrapping, and subtracting avoids the overflow that off + user_count could have.
	if (off >= count || user_count > count - off)
		return -ENXIO;
	unsigned long pfn;
	ret = buffer_pfn(dev, cpu_addr, dma_addr, attrs, &pfn);
	if (ret)
		return ret;
	return remap_pfn_range(vma, vma->vm_start, pfn + off, user_count << PAGE_SHIFT, vma->vm_page_prot);
}

int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		   unsigned long attrs)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	attrs = hinted(dev, attrs);
	if (!ops)
		return dma_common_mmap(dev, vma, cpu_addr, dma_addr, size, attrs);
	if (!ops->mmap)
		return -ENXIO;
	return ops->mmap(dev, vma, cpu_addr, dma_addr, size, attrs);
}
EXPORT_SYMBOL(dma_mmap_attrs);

bool dma_can_mmap(struct device *dev)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	// Looks only at whether a way to map exists; dma_mmap_attrs can still fail for a particular
	// buffer.
	return !ops || ops->mmap != nullptr;
}
EXPORT_SYMBOL_GPL(dma_can_mmap);

int dma_supported(struct device *dev, u64 mask)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	if (!ops)
		return dma_direct_supported(dev, mask);
	// A table without this slot accepts any mask.
	if (!ops->dma_supported)
		return 1;
	return ops->dma_supported(dev, mask);
}
EXPORT_SYMBOL(dma_supported);

int dma_set_mask(struct device *dev, u64 mask)
{
	// The pointer is tested first because the mask is stored through it. A refused mask leaves the
	// old one in force.
	if (!dev->dma_mask || !dma_supported(dev, mask))
		return -EIO;
	*dev->dma_mask = mask;
	return 0;
}
EXPORT_SYMBOL(dma_set_mask);

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
	if (!dma_supported(dev, mask))
		return -EIO;
	// This mask is a field of the device itself, so no pointer test is needed. While it is zero,
	// dma_alloc_attrs warns.
	dev->coherent_dma_mask = mask;
	return 0;
}
EXPORT_SYMBOL(dma_set_coherent_mask);

u64 dma_get_required_mask(struct device *dev)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	if (!ops)
		return dma_direct_get_required_mask(dev);
	if (ops->get_required_mask)
		return ops->get_required_mask(dev);
	// Without an answer from the table, 32-bit addressing is assumed.
	return DMA_BIT_MASK(32);
}
EXPORT_SYMBOL_GPL(dma_get_required_mask);

size_t dma_max_mapping_size(struct device *dev)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	if (!ops)
		return dma_direct_max_mapping_size(dev);
	if (ops->max_mapping_size)
		return ops->max_mapping_size(dev);
	// No slot means the table states no limit.
	return SIZE_MAX;
}
EXPORT_SYMBOL_GPL(dma_max_mapping_size);

unsigned long dma_get_merge_boundary(struct device *dev)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	// Zero tells the caller that segments cannot be merged.
	return ops && ops->get_merge_boundary ? ops->get_merge_boundary(dev) : 0;
}
EXPORT_SYMBOL_GPL(dma_get_merge_boundary);

void dma_cache_sync(struct device *dev, void *vaddr, size_t size, enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = dev->dma_ops;
	BUG_ON(!valid_dma_direction(dir));
	if (ops && ops->cache_sync)
		ops->cache_sync(dev, vaddr, size, dir);
}
EXPORT_SYMBOL(dma_cache_sync);

// ---- The table of a device that must not do DMA ----

namespace {

int dma_dummy_mmap(struct device *, struct vm_area_struct *, void *, dma_addr_t, size_t, unsigned long)
{
	return -ENXIO;
}
dma_addr_t dma_dummy_map_page(struct device *, struct page *, unsigned long, size_t, enum dma_data_direction,
			      unsigned long)
{
	return DMA_MAPPING_ERROR;
}
int dma_dummy_map_sg(struct device *, struct scatterlist *, int, enum dma_data_direction, unsigned long) { return 0; }
int dma_dummy_supported(struct device *, u64) { return 0; }

} // namespace

// Being a table, even one that refuses, it keeps the device off the direct mapping that a null
// dma_ops would select. Slots left empty fail through the callers' own checks: dma_alloc_attrs
// returns null and dma_map_resource returns DMA_MAPPING_ERROR. The refused mask makes dma_set_mask
// return -EIO.
const struct dma_map_ops dma_dummy_ops = {
	.mmap = dma_dummy_mmap,
	.map_page = dma_dummy_map_page,
	.map_sg = dma_dummy_map_sg,
	.dma_supported = dma_dummy_supported,
};
EXPORT_SYMBOL(dma_dummy_ops);
