/* General-purpose pool allocator: pieces of address ranges ("chunks") handed out in granules
 * of 2^min_alloc_order bytes, one bitmap per chunk. Allocation and freeing change the
 * bitmaps only by compare-and-exchange and walk the chunks under RCU, so they may run in any
 * context; only adding a chunk takes the pool's lock. */
#ifndef OMBRI_GENALLOC_H
#define OMBRI_GENALLOC_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>

/* Declares a pool allocator whose address ranges are added first and then handed out and returned
   as plain unsigned long addresses. The inline helpers at the end hold no logic of their own: they
   fill in defaults and end in gen_pool_add_owner, gen_pool_alloc_algo_owner or
   gen_pool_free_owner. The search for free granules is a replaceable function, taken from the pool
   or given for a single call. */
struct gen_pool;

/* The gen_pool_* fit functions below all have this signature, so each can be set on a pool or
   passed to one allocation. data is untyped, so it must point at what the chosen function expects. */
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size, unsigned long start,
					unsigned int nr, void *data, struct gen_pool *pool,
					unsigned long start_addr);

struct gen_pool {
	spinlock_t lock;
	struct list_head chunks;
	/* A power of two: with 5 a granule is 32 bytes, so a 100-byte request occupies 4 granules, or
	   128 bytes. */
	int min_alloc_order;
	/* algo and data belong together. The inline allocators read them as two plain loads without
	   the lock, so set them before allocations start. */
	genpool_algo_t algo;
	void *data;
	const char *name;
};

struct gen_pool_chunk {
	struct list_head next_chunk;
	atomic_long_t avail;
	phys_addr_t phys_addr;
	void *owner;
	unsigned long start_addr;
	/* A chunk of 0x1000 bytes at 0x8000 ends at 0x8fff, so its size is end_addr - start_addr + 1.
	   An inclusive end cannot wrap to 0 for a chunk that reaches the top of the address space. */
	unsigned long end_addr; /* inclusive */
	/* sizeof does not count this array, so a chunk must be allocated with extra room for it: 4096
	   bytes in 32-byte granules need 128 bits. */
	unsigned long bits[];
};

struct genpool_data_align {
	int align;
};

struct genpool_data_fixed {
	unsigned long offset;
};

__BEGIN_DECLS
struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size,
		       int nid, void *owner);
void gen_pool_destroy(struct gen_pool *pool);
unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo,
					void *data, void **owner);
/* size has to match the allocation, because the bitmap marks granules and records no lengths. */
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner);
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			      genpool_algo_t algo, void *data);
void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			       genpool_algo_t algo, void *data);
void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
			     void *data);
bool addr_in_gen_pool(struct gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, struct gen_pool *pool,
				 unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, struct gen_pool *pool,
				   unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
				       unsigned int nr, void *data, struct gen_pool *pool,
				       unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data,
					     struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, struct gen_pool *pool,
				unsigned long start_addr);
__END_DECLS

static inline int gen_pool_add_virt(struct gen_pool *pool, unsigned long addr, phys_addr_t phys,
				    size_t size, int nid)
{
	return gen_pool_add_owner(pool, addr, phys, size, nid, NULL);
}
static inline int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid)
{
	/* The all-ones value stands for "no physical address given", so chunks added this way have no
	   meaningful physical translation. */
	return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, nid);
}
static inline unsigned long gen_pool_alloc_owner(struct gen_pool *pool, size_t size, void **owner)
{
	return gen_pool_alloc_algo_owner(pool, size, pool->algo, pool->data, owner);
}
static inline unsigned long gen_pool_alloc_algo(struct gen_pool *pool, size_t size,
						genpool_algo_t algo, void *data)
{
	return gen_pool_alloc_algo_owner(pool, size, algo, data, NULL);
}
static inline unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
	return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}
static inline void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
	gen_pool_free_owner(pool, addr, size, NULL);
}

#endif
