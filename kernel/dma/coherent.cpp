// Per-device coherent pools: memory a reserved region or a parent driver set aside for one
// device, cut into power-of-two blocks of pages by a bitmap. A device with a pool takes its
// coherent buffers from it and nowhere else.
#include <ombri/bitmap.h>
#include <ombri/device.h>
#include <ombri/dma-coherent.h>
#include <ombri/dma-direct.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/memremap.h>
#include <ombri/mm.h>
#include <ombri/of_fdt.h>
#include <ombri/of_reserved_mem.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

constexpr phys_addr_t SZ_1M_PA = 1UL << 20;

struct dma_coherent_mem *dev_get_coherent_memory(struct device *dev)
{
	return dev ? (struct dma_coherent_mem *)dev->dma_mem : nullptr;
}

dma_addr_t dma_get_device_base(struct device *dev, struct dma_coherent_mem *mem)
{
	if (mem->use_device_offset)
		return (dma_addr_t)(mem->first_pfn - dev->dma_pfn_offset) << PAGE_SHIFT;
	return mem->bus_base;
}

int dma_init_coherent_memory(phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
			     struct dma_coherent_mem **mem)
{
	if (!size)
		return -EINVAL;
	void *mem_base = memremap(phys_addr, size, MEMREMAP_WC);
	if (!mem_base)
		return -EINVAL;
	int pages = (int)(size >> PAGE_SHIFT);
	auto *dma_mem = (struct dma_coherent_mem *)kzalloc(sizeof(struct dma_coherent_mem), GFP_KERNEL);
	unsigned long *bitmap = (unsigned long *)kzalloc(BITS_TO_LONGS((unsigned)pages) * sizeof(long), GFP_KERNEL);
	if (!dma_mem || !bitmap) {
		kfree(bitmap);
		kfree(dma_mem);
		memunmap(mem_base);
		return -ENOMEM;
	}
	dma_mem->cpu_base = mem_base;
	dma_mem->bus_base = device_addr;
	dma_mem->first_pfn = PFN_DOWN(phys_addr);
	dma_mem->page_count = pages;
	dma_mem->bitmap = bitmap;
	dma_mem->use_device_offset = false;
	spin_lock_init(&dma_mem->lock);
	*mem = dma_mem;
	return 0;
}

void dma_release_coherent_memory(struct dma_coherent_mem *mem)
{
	if (!mem)
		return;
	memunmap(mem->cpu_base);
	kfree(mem->bitmap);
	kfree(mem);
}

int dma_assign_coherent_memory(struct device *dev, struct dma_coherent_mem *mem)
{
	if (!dev)
		return -ENODEV;
	if (dev->dma_mem)
		return -EBUSY;
	dev->dma_mem = mem;
	return 0;
}

void *alloc_from_coherent(struct device *dev, struct dma_coherent_mem *mem, ssize_t size, dma_addr_t *dma_handle)
{
	int order = (int)get_order((unsigned long)size);
	unsigned long flags;
	void *ret = nullptr;

	spin_lock_irqsave(&mem->lock, flags);
	if (size <= ((ssize_t)mem->page_count << PAGE_SHIFT)) {
		int pageno = bitmap_find_free_region(mem->bitmap, (unsigned)mem->page_count, order);
		if (pageno >= 0) {
			*dma_handle = dma_get_device_base(dev, mem) + ((dma_addr_t)pageno << PAGE_SHIFT);
			ret = (char *)mem->cpu_base + ((size_t)pageno << PAGE_SHIFT);
		}
	}
	spin_unlock_irqrestore(&mem->lock, flags);
	if (ret)
		memset(ret, 0, (size_t)size);
	return ret;
}

bool in_pool(struct dma_coherent_mem *mem, const void *vaddr, size_t size)
{
	const char *base = (const char *)mem->cpu_base, *p = (const char *)vaddr;
	size_t pool = (size_t)mem->page_count << PAGE_SHIFT;
	return p >= base && (size_t)(p - base) < pool && size <= pool - (size_t)(p - base);
}

int rmem_dma_device_init(struct reserved_mem *rmem, struct device *dev)
{
	auto *mem = (struct dma_coherent_mem *)rmem->priv;
	if (!mem) {
		int ret = dma_init_coherent_memory(rmem->base, rmem->base, rmem->size, &mem);
		if (ret) {
			pr_err("Reserved memory: failed to init DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
			       (long)(rmem->size / SZ_1M_PA));
			return ret;
		}
	}
	mem->use_device_offset = true;
	rmem->priv = mem;
	// A device that has a pool already keeps it; the region is still set up for others.
	dma_assign_coherent_memory(dev, mem);
	return 0;
}

void rmem_dma_device_release(struct reserved_mem *, struct device *dev)
{
	if (dev)
		dev->dma_mem = nullptr;
}

const struct reserved_mem_ops rmem_dma_ops = {
	.device_init = rmem_dma_device_init,
	.device_release = rmem_dma_device_release,
};

int rmem_dma_setup(struct reserved_mem *rmem)
{
	// Reusable regions are lent to the page allocator: those are contiguous areas.
	if (of_get_flat_dt_prop(rmem->fdt_node, "reusable", nullptr))
		return -EINVAL;
	rmem->ops = &rmem_dma_ops;
	pr_info("Reserved memory: created DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
		(long)(rmem->size / SZ_1M_PA));
	return 0;
}

} // namespace

RESERVEDMEM_OF_DECLARE(dma, "shared-dma-pool", rmem_dma_setup);

int dma_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size)
{
	if (!dev)
		return -ENODEV;
	struct dma_coherent_mem *mem;
	int ret = dma_init_coherent_memory(phys_addr, device_addr, size, &mem);
	if (ret)
		return ret;
	ret = dma_assign_coherent_memory(dev, mem);
	if (ret)
		dma_release_coherent_memory(mem);
	return ret;
}
EXPORT_SYMBOL(dma_declare_coherent_memory);

int dma_alloc_from_dev_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret)
{
	struct dma_coherent_mem *mem = dev_get_coherent_memory(dev);
	if (!mem)
		return 0;
	*ret = alloc_from_coherent(dev, mem, size, dma_handle);
	return 1;
}

int dma_release_from_dev_coherent(struct device *dev, int order, void *vaddr)
{
	struct dma_coherent_mem *mem = dev_get_coherent_memory(dev);
	if (!mem || !in_pool(mem, vaddr, 1))
		return 0;
	int page = (int)(((char *)vaddr - (char *)mem->cpu_base) >> PAGE_SHIFT);
	unsigned long flags;
	spin_lock_irqsave(&mem->lock, flags);
	bitmap_release_region(mem->bitmap, (unsigned)page, order);
	spin_unlock_irqrestore(&mem->lock, flags);
	return 1;
}

int dma_mmap_from_dev_coherent(struct device *dev, struct vm_area_struct *vma, void *vaddr, size_t size, int *ret)
{
	struct dma_coherent_mem *mem = dev_get_coherent_memory(dev);
	if (!mem || !in_pool(mem, vaddr, size))
		return 0;
	unsigned long off = vma->vm_pgoff;
	unsigned long start = (unsigned long)((char *)vaddr - (char *)mem->cpu_base) >> PAGE_SHIFT;
	unsigned long user_count = vma_pages(vma);
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	*ret = -ENXIO;
	if (off < count && user_count <= count - off) {
		unsigned long pfn = mem->first_pfn + start + off;
		*ret = remap_pfn_range(vma, vma->vm_start, pfn, user_count << PAGE_SHIFT, vma->vm_page_prot);
	}
	return 1;
}

void *dma_alloc_from_global_coherent(struct device *, ssize_t, dma_addr_t *) { return nullptr; }
int dma_release_from_global_coherent(int, void *) { return 0; }
int dma_mmap_from_global_coherent(struct vm_area_struct *, void *, size_t, int *) { return 0; }
