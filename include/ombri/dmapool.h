/* DMA pools: small fixed-size blocks of coherent memory for one device, carved from larger
 * coherent allocations, aligned, and never crossing a chosen boundary of the device's
 * address space. */
#ifndef OMBRI_DMAPOOL_H
#define OMBRI_DMAPOOL_H

#include <ombri/dma-mapping.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>

struct device;

struct dma_pool {
	struct list_head page_chain;   /* newest first */
	spinlock_t lock;               /* the pages and their free lists */
	size_t block_size;
	struct device *dev;
	size_t chunk_size;             /* bytes of each coherent allocation */
	size_t cross_limit;            /* no block crosses a multiple of this */
	char name[32];
	struct list_head dev_link;     /* in dev->dma_pools */
};

/* One coherent allocation of a pool. Free blocks hold the offset of the next free block
 * in their first 4 bytes; in_use has one bit per block position (offset / block_size), so
 * a free can tell a block in use from one already free. */
struct dma_pool_page {
	struct list_head link;
	void *cpu_addr;
	dma_addr_t bus_addr;
	u32 used_blocks;
	u32 free_head;                 /* chunk_size or more: the page is full */
	unsigned long in_use[];
};

__BEGIN_DECLS
/* The last argument is the boundary no block may cross (0: the chunk size). */
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t allocation);
void dma_pool_destroy(struct dma_pool *pool);
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);
__END_DECLS

static inline void *dma_pool_zalloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}

#endif
