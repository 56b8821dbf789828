// The atomic pool: non-cacheable memory set aside at start-up for coherent buffers that
// non-coherent devices ask for where the caller may not sleep, so no remapping (which
// sleeps) is needed to serve them.
#include <ombri/cmdline.h>
#include <ombri/dma-direct.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/genalloc.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <asm/pgtable-prot.h>

// Sets up one physically contiguous, uncached region at start-up and serves zeroed, page-granular
// buffers from it without sleeping. The command line may change the size before the initcall
// builds the pool and publishes it in atomic_pool. Allocation and freeing then go through that
// pointer, and a false result from freeing tells the caller that the memory came from elsewhere.
size_t atomic_pool_size = 256 * 1024;

__BEGIN_DECLS
extern struct gen_pool *atomic_pool;
__END_DECLS

struct gen_pool *atomic_pool;

namespace {

// Normal non-cacheable, never executable: what a non-coherent device's buffer needs.
u64 prot_dma_coherent(void)
{
	return (PAGE_KERNEL & ~(u64)PTE_ATTRINDX(7)) | PTE_ATTRINDX(MT_NORMAL_NC) | PTE_PXN | PTE_UXN;
}

} // namespace

int early_coherent_pool(char *p)
{
	if (!p)
		return -EINVAL;
	atomic_pool_size = (size_t)memparse(p, &p);
	return 0;
}
early_param("coherent_pool", early_coherent_pool);

struct gen_pool *__dma_atomic_pool_init(void)
{
	size_t pool_size = atomic_pool_size;
	unsigned long nr_pages = pool_size >> PAGE_SHIFT;
	unsigned int order = get_order(pool_size);
	struct gen_pool *pool = nullptr;
	void *addr = nullptr;
	struct page *page;

	// The region must be contiguous, so the contiguous area is preferred where one exists;
	// otherwise the page allocator supplies the whole order.
	if (dma_contiguous_default_area)
		page = dma_alloc_from_contiguous(nullptr, nr_pages, order, false);
	else
		page = alloc_pages(GFP_KERNEL, order);
	if (!page)
		goto out;
	// Clears the cacheable alias from the caches before the uncached mapping is used, or a later
	// write-back could overwrite the device's data.
	arch_dma_prep_coherent(page, pool_size);

	// The smallest unit is one page, and -1 ties the pool to no memory node.
	pool = gen_pool_create(PAGE_SHIFT, -1);
	if (!pool)
		goto free_page;
	addr = dma_common_contiguous_remap(page, pool_size, prot_dma_coherent(), __builtin_return_address(0));
	if (!addr)
		goto destroy_genpool;
	// Recording the physical base lets __dma_alloc_from_pool find the page behind an address
	// later.
	if (gen_pool_add_virt(pool, (unsigned long)addr, PFN_PHYS(page_to_pfn(page)), pool_size, -1))
		goto remove_mapping;
	// Aligns each block to its size rounded up to a power of two: with 4 KiB pages, three pages
	// start on a four-page step within the pool.
	gen_pool_set_algo(pool, gen_pool_first_fit_order_align, nullptr);
	pr_info("DMA: preallocated %zu KiB pool for atomic allocations\n", pool_size / 1024);
	return pool;

// The labels undo the steps in reverse order, each falling into the next.
remove_mapping:
	dma_common_free_remap(addr, pool_size);
destroy_genpool:
	gen_pool_destroy(pool);
free_page:
	// False means the pages did not come from the contiguous area, so the page allocator takes
	// them back.
	if (!dma_release_from_contiguous(nullptr, page, (int)nr_pages))
		__free_pages(page, order);
out:
	pr_err("DMA: failed to allocate %zu KiB pool for atomic coherent allocation\n", pool_size / 1024);
	return (struct gen_pool *)ERR_PTR(-ENOMEM);
}

int dma_atomic_pool_setup(void)
{
	struct gen_pool *pool = __dma_atomic_pool_init();
	if (IS_ERR(pool))
		return (int)PTR_ERR(pool);
	atomic_pool = pool;
	return 0;
}
postcore_initcall(dma_atomic_pool_setup);

void *__dma_alloc_from_pool(struct gen_pool *pool, size_t size, struct page **ret_page, gfp_t)
{
	if (!pool) {
		WARN(1, "coherent pool not initialised!\n");
		return nullptr;
	}
	unsigned long val = gen_pool_alloc(pool, size);
	if (!val)
		return nullptr;
	phys_addr_t phys = gen_pool_virt_to_phys(pool, val);
	*ret_page = pfn_to_page(PHYS_PFN(phys));
	// Blocks are reused, so old contents are cleared here; arch_dma_alloc does no clearing of its
	// own for pool memory.
	memset((void *)val, 0, size);
	return (void *)val;
}

bool __dma_free_from_pool(struct gen_pool *pool, void *start, size_t size)
{
	// The range check lets arch_dma_free try the pool first with any buffer and fall back to
	// unmapping on false.
	if (!pool || !addr_in_gen_pool(pool, (unsigned long)start, size))
		return false;
	gen_pool_free(pool, (unsigned long)start, size);
	return true;
}

void *dma_alloc_from_pool(size_t size, struct page **ret_page, gfp_t flags)
{
	return __dma_alloc_from_pool(atomic_pool, size, ret_page, flags);
}

bool dma_in_atomic_pool(void *start, size_t size)
{
	return atomic_pool && addr_in_gen_pool(atomic_pool, (unsigned long)start, size);
}

bool dma_free_from_pool(void *start, size_t size) { return __dma_free_from_pool(atomic_pool, start, size); }
