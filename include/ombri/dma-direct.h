/* The direct mapping: bus address = physical address less the device's page offset, cache
 * maintenance by the CPU for devices that do not snoop, bounce buffers for what the masks
 * cannot reach; coherent buffers from contiguous areas or the page allocator, remapped
 * non-cacheable where they may not be cached, and from the atomic pool where the caller
 * may not sleep. */
#ifndef OMBRI_DMA_DIRECT_H
#define OMBRI_DMA_DIRECT_H

#include <ombri/dma-mapping.h>
#include <ombri/device.h>

struct cma;
struct gen_pool;

static inline dma_addr_t phys_to_dma(struct device *dev, phys_addr_t paddr)
{
	return (dma_addr_t)(paddr - ((phys_addr_t)dev->dma_pfn_offset << 12));
}
static inline phys_addr_t dma_to_phys(struct device *dev, dma_addr_t dev_addr)
{
	return (phys_addr_t)(dev_addr + ((dma_addr_t)dev->dma_pfn_offset << 12));
}
static inline u64 dma_min_not_zero(u64 a, u64 b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}
/* Whether the device's streaming mask (and bus limit) reach [addr, addr + size). */
static inline bool dma_capable(struct device *dev, dma_addr_t addr, size_t size)
{
	if (!dev->dma_mask)
		return false;
	return addr + size - 1 <= dma_min_not_zero(*dev->dma_mask, dev->bus_dma_mask);
}
static inline bool dma_coherent_fits(struct device *dev, dma_addr_t addr, size_t size)
{
	return addr + size - 1 <= dma_min_not_zero(dev->coherent_dma_mask, dev->bus_dma_mask);
}
static inline unsigned long dma_get_seg_boundary(struct device *dev)
{
	auto *p = (struct device_dma_parameters *)dev->dma_parms;
	return p && p->segment_boundary_mask ? p->segment_boundary_mask : 0xffffffffUL;
}
static inline bool dev_is_dma_coherent(struct device *dev) { return dev->dma_coherent; }

__BEGIN_DECLS
extern struct cma *dma_contiguous_default_area;

void *dma_direct_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dma_direct_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs);
void *dma_direct_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
			     unsigned long attrs);
void dma_direct_free_pages(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr,
			   unsigned long attrs);
struct page *__dma_direct_alloc_pages(struct device *dev, size_t size, gfp_t gfp, unsigned long attrs);
dma_addr_t dma_direct_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			       enum dma_data_direction dir, unsigned long attrs);
void dma_direct_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			   unsigned long attrs);
int dma_direct_map_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
		      unsigned long attrs);
void dma_direct_unmap_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
			 unsigned long attrs);
dma_addr_t dma_direct_map_resource(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir,
				   unsigned long attrs);
void dma_direct_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
				       enum dma_data_direction dir);
void dma_direct_sync_sg_for_device(struct device *dev, struct scatterlist *sgl, int nents,
				   enum dma_data_direction dir);
void dma_direct_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_direct_sync_sg_for_cpu(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir);
u64 dma_direct_get_required_mask(struct device *dev);
int dma_direct_supported(struct device *dev, u64 mask);
size_t dma_direct_max_mapping_size(struct device *dev);

/* Remapped (non-cacheable) coherent buffers. */
void *arch_dma_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void arch_dma_free(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr, unsigned long attrs);
struct page **dma_common_find_pages(void *cpu_addr);
void *dma_common_pages_remap(struct page **pages, size_t size, u64 prot, const void *caller);
void *dma_common_contiguous_remap(struct page *page, size_t size, u64 prot, const void *caller);
void dma_common_free_remap(void *cpu_addr, size_t size);

/* Contiguous areas for DMA: the device's own, else the default one. */
struct page *dma_alloc_contiguous(struct device *dev, size_t size, gfp_t gfp);
void dma_free_contiguous(struct device *dev, struct page *page, size_t size);
struct page *dma_alloc_from_contiguous(struct device *dev, size_t count, unsigned int order, bool no_warn);
bool dma_release_from_contiguous(struct device *dev, struct page *pages, int count);
/* Boot: reserve the default area (the "cma" option's size, 16 MiB without it) below limit. */
void dma_contiguous_reserve(phys_addr_t limit);
/* The boot option "cma": size[@base[-limit]], with memparse suffixes. */
int early_cma(char *p);
int dma_contiguous_reserve_area(phys_addr_t size, phys_addr_t base, phys_addr_t limit, struct cma **res_cma,
				bool fixed);

/* The atomic pool: non-cacheable memory for coherent allocations that may not sleep. */
extern size_t atomic_pool_size;
/* The boot option "coherent_pool": the atomic pool's size, with memparse suffixes. */
int early_coherent_pool(char *p);
struct gen_pool *__dma_atomic_pool_init(void);
int dma_atomic_pool_setup(void);
void *__dma_alloc_from_pool(struct gen_pool *pool, size_t size, struct page **ret_page, gfp_t flags);
bool __dma_free_from_pool(struct gen_pool *pool, void *start, size_t size);
void *dma_alloc_from_pool(size_t size, struct page **ret_page, gfp_t flags);
bool dma_in_atomic_pool(void *start, size_t size);
bool dma_free_from_pool(void *start, size_t size);
__END_DECLS

#endif
