// Contiguous areas for DMA: the default area and its "cma" boot option, areas from
// reusable "shared-dma-pool" reserved regions, and allocation from the device's area or
// the default one.
#include <ombri/cma.h>
#include <ombri/cmdline.h>
#include <ombri/device.h>
#include <ombri/dma-direct.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/of_fdt.h>
#include <ombri/of_reserved_mem.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>

struct cma *dma_contiguous_default_area;

__BEGIN_DECLS
extern phys_addr_t dma_cma_size_cmdline, dma_cma_base_cmdline, dma_cma_limit_cmdline;
extern bool dma_cma_cmdline_given;
__END_DECLS

phys_addr_t dma_cma_size_cmdline, dma_cma_base_cmdline, dma_cma_limit_cmdline;
bool dma_cma_cmdline_given;

namespace {

constexpr phys_addr_t SZ_1M_PA = 1UL << 20;
// The build's default area: 16 MiB.
constexpr phys_addr_t DEFAULT_AREA_SIZE = 16 * SZ_1M_PA;
// Alignment orders above this are not worth the fragmentation they cost.
constexpr unsigned int DMA_CMA_ALIGNMENT = 8;
// Devices with 32-bit masks must reach the default area on machines with more RAM.
constexpr phys_addr_t LOW_4G = 1ULL << 32;

struct cma *dev_get_cma_area(struct device *dev)
{
	if (dev && dev->cma_area)
		return (struct cma *)dev->cma_area;
	return dma_contiguous_default_area;
}

int rmem_cma_device_init(struct reserved_mem *rmem, struct device *dev)
{
	dev->cma_area = rmem->priv;
	return 0;
}

void rmem_cma_device_release(struct reserved_mem *, struct device *dev) { dev->cma_area = nullptr; }

const struct reserved_mem_ops rmem_cma_ops = {
	.device_init = rmem_cma_device_init,
	.device_release = rmem_cma_device_release,
};

int rmem_cma_setup(struct reserved_mem *rmem)
{
	unsigned long node = rmem->fdt_node;
	// Only a reusable region may be lent to the page allocator; "no-map" memory is not
	// in the memory map at all.
	if (!of_get_flat_dt_prop(node, "reusable", nullptr) || of_get_flat_dt_prop(node, "no-map", nullptr))
		return -EINVAL;
	if ((rmem->base | rmem->size) & (CMA_MIN_ALIGNMENT_BYTES - 1)) {
		pr_err("Reserved memory: incorrect alignment of CMA region\n");
		return -EINVAL;
	}
	struct cma *cma;
	int err = cma_init_reserved_mem(rmem->base, rmem->size, 0, rmem->name, &cma);
	if (err) {
		pr_err("Reserved memory: unable to setup CMA region\n");
		return err;
	}
	if (of_get_flat_dt_prop(node, "ombri,cma-default", nullptr))
		dma_contiguous_default_area = cma;
	rmem->ops = &rmem_cma_ops;
	rmem->priv = cma;
	pr_info("Reserved memory: created CMA memory pool at %pa, size %ld MiB\n", &rmem->base,
		(long)(rmem->size / SZ_1M_PA));
	return 0;
}

} // namespace

// The "cma" option: size[@base[-limit]].
int early_cma(char *p)
{
	if (!p) {
		pr_err("cma: Config string not provided\n");
		return -EINVAL;
	}
	dma_cma_cmdline_given = true;
	dma_cma_size_cmdline = memparse(p, &p);
	dma_cma_base_cmdline = 0;
	dma_cma_limit_cmdline = 0;
	if (*p != '@')
		return 0;
	dma_cma_base_cmdline = memparse(p + 1, &p);
	if (*p != '-') {
		dma_cma_limit_cmdline = dma_cma_base_cmdline + dma_cma_size_cmdline;
		return 0;
	}
	dma_cma_limit_cmdline = memparse(p + 1, &p);
	return 0;
}
early_param("cma", early_cma);
RESERVEDMEM_OF_DECLARE(cma, "shared-dma-pool", rmem_cma_setup);

int __init dma_contiguous_reserve_area(phys_addr_t size, phys_addr_t base, phys_addr_t limit, struct cma **res_cma,
				       bool fixed)
{
	return cma_declare_contiguous(base, size, limit, 0, 0, fixed, "reserved", res_cma);
}

void __init dma_contiguous_reserve(phys_addr_t limit)
{
	phys_addr_t size = dma_cma_cmdline_given ? dma_cma_size_cmdline : DEFAULT_AREA_SIZE;
	phys_addr_t base = 0;
	if (dma_contiguous_default_area || !size)
		return;
	if (dma_cma_cmdline_given && dma_cma_limit_cmdline) {
		base = dma_cma_base_cmdline;
		limit = dma_cma_limit_cmdline;
	} else if (memblock_end_of_DRAM() > LOW_4G) {
		// Placed anywhere, the area could land where a 32-bit device cannot reach it, and
		// every coherent buffer it gave such a device would have to be refused.
		limit = limit && limit < LOW_4G ? limit : LOW_4G;
	}
	dma_contiguous_reserve_area(size, base, limit, &dma_contiguous_default_area, base && base + size == limit);
}

struct page *dma_alloc_from_contiguous(struct device *dev, size_t count, unsigned int order, bool no_warn)
{
	return cma_alloc(dev_get_cma_area(dev), count, min(order, DMA_CMA_ALIGNMENT), no_warn);
}

bool dma_release_from_contiguous(struct device *dev, struct page *pages, int count)
{
	return cma_release(dev_get_cma_area(dev), pages, (unsigned int)count);
}

// A one-page buffer never takes the default area: single pages are what the page
// allocator is best at, and the area is kept for the runs only it can give.
struct page *dma_alloc_contiguous(struct device *dev, size_t size, gfp_t gfp)
{
	size_t count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	struct cma *cma = dev && dev->cma_area ? (struct cma *)dev->cma_area : nullptr;
	if (!cma && count > 1)
		cma = dma_contiguous_default_area;
	if (!cma || !gfpflags_allow_blocking(gfp))
		return nullptr;
	return cma_alloc(cma, count, min(get_order(size), DMA_CMA_ALIGNMENT), gfp & __GFP_NOWARN);
}

void dma_free_contiguous(struct device *dev, struct page *page, size_t size)
{
	unsigned int count = (unsigned int)(PAGE_ALIGN(size) >> PAGE_SHIFT);
	if (!cma_release(dev_get_cma_area(dev), page, count))
		__free_pages(page, get_order(size));
}
