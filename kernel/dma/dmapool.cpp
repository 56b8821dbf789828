// DMA pools: fixed-size blocks cut from coherent chunks, chained through their own first
// four bytes while free, with the device's "pools" file listing every pool it owns.
#include <ombri/bitmap.h>
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/dmapool.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/jump_label.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

// Lock order: the file mutex, then the list mutex.
DEFINE_MUTEX(dma_pools_file_mutex);
DEFINE_MUTEX(dma_pools_list_mutex);

struct dma_pool *pool_of(struct list_head *link) { return container_of(link, struct dma_pool, dev_link); }

ssize_t pools_show(struct device *dev, struct device_attribute *, char *buf)
{
	size_t size = PAGE_SIZE, len = 0;
	len += (size_t)scnprintf(buf + len, size - len, "poolinfo - 0.1\n");
	mutex_lock(&dma_pools_list_mutex);
	struct list_head *l;
	list_for_each(l, &dev->dma_pools) {
		struct dma_pool *pool = pool_of(l);
		unsigned pages = 0, blocks = 0;
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		struct dma_pool_page *page;
		list_for_each_entry(page, &pool->page_chain, link) {
			pages++;
			blocks += page->used_blocks;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
		len += (size_t)scnprintf(buf + len, size - len, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
					 (size_t)pages * (pool->chunk_size / pool->block_size), pool->block_size, pages);
	}
	mutex_unlock(&dma_pools_list_mutex);
	return (ssize_t)len;
}

DEVICE_ATTR_RO(pools);

size_t bitmap_bits(const struct dma_pool *pool) { return pool->chunk_size / pool->block_size; }

// Chains every block of a fresh chunk; a block that would reach the boundary is skipped,
// so the next starts on the boundary itself.
void pool_initialise_page(struct dma_pool *pool, struct dma_pool_page *page)
{
	size_t offset = 0, next_boundary = pool->cross_limit;
	do {
		size_t next = offset + pool->block_size;
		if (next + pool->block_size >= next_boundary) {
			next = next_boundary;
			next_boundary += pool->cross_limit;
		}
		*(u32 *)((char *)page->cpu_addr + offset) = (u32)next;
		offset = next;
	} while (offset < pool->chunk_size);
}

struct dma_pool_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
	size_t map = BITS_TO_LONGS(bitmap_bits(pool)) * sizeof(unsigned long);
	auto *page = (struct dma_pool_page *)kmalloc(sizeof(struct dma_pool_page) + map, mem_flags & ~__GFP_ZERO);
	if (!page)
		return nullptr;
	unsigned long attrs = (mem_flags & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0;
	page->cpu_addr = dma_alloc_attrs(pool->dev, pool->chunk_size, &page->bus_addr, mem_flags, attrs);
	if (!page->cpu_addr) {
		kfree(page);
		return nullptr;
	}
	pool_initialise_page(pool, page);
	page->used_blocks = 0;
	page->free_head = 0;
	memset(page->in_use, 0, map);
	return page;
}

// Whether offset is where the chaining puts a block: a multiple of the block size within
// its boundary stretch, and either the stretch's first or one that ends before the next
// boundary.
bool is_block_start(const struct dma_pool *pool, size_t offset)
{
	if (offset >= pool->chunk_size)
		return false;
	size_t in = offset & (pool->cross_limit - 1);
	if (in % pool->block_size)
		return false;
	return in == 0 || in + pool->block_size < pool->cross_limit;
}

void report_bad_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	dev_err(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, (unsigned long)dma);
}

void dmam_pool_release(struct device *, void *res) { dma_pool_destroy(*(struct dma_pool **)res); }

int dmam_pool_match(struct device *, void *res, void *match_data) { return *(struct dma_pool **)res == match_data; }

} // namespace

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t boundary)
{
	if (!align)
		align = 1;
	else if (!is_power_of_2(align))
		return nullptr;
	if (!size)
		return nullptr;
	if (size < 4)
		size = 4;
	size = ALIGN(size, align);
	size_t allocation = max(size, (size_t)PAGE_SIZE);
	if (!boundary)
		boundary = allocation;
	else if (!is_power_of_2(boundary) || boundary < size)
		return nullptr;

	auto *retval = (struct dma_pool *)kmalloc(sizeof(struct dma_pool), GFP_KERNEL);
	if (!retval)
		return nullptr;
	snprintf(retval->name, sizeof(retval->name), "%s", name);
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_chain);
	spin_lock_init(&retval->lock);
	retval->block_size = size;
	retval->chunk_size = allocation;
	retval->cross_limit = boundary;
	INIT_LIST_HEAD(&retval->dev_link);

	mutex_lock(&dma_pools_file_mutex);
	mutex_lock(&dma_pools_list_mutex);
	bool empty = list_empty(&dev->dma_pools);
	list_add(&retval->dev_link, &dev->dma_pools);
	mutex_unlock(&dma_pools_list_mutex);
	if (empty && device_create_file(dev, &dev_attr_pools)) {
		mutex_lock(&dma_pools_list_mutex);
		list_del(&retval->dev_link);
		mutex_unlock(&dma_pools_list_mutex);
		mutex_unlock(&dma_pools_file_mutex);
		kfree(retval);
		return nullptr;
	}
	mutex_unlock(&dma_pools_file_mutex);
	return retval;
}
EXPORT_SYMBOL(dma_pool_create);

void dma_pool_destroy(struct dma_pool *pool)
{
	if (!pool)
		return;
	mutex_lock(&dma_pools_file_mutex);
	mutex_lock(&dma_pools_list_mutex);
	list_del(&pool->dev_link);
	bool empty = list_empty(&pool->dev->dma_pools);
	mutex_unlock(&dma_pools_list_mutex);
	if (empty)
		device_remove_file(pool->dev, &dev_attr_pools);
	mutex_unlock(&dma_pools_file_mutex);

	while (!list_empty(&pool->page_chain)) {
		auto *page = list_first_entry(&pool->page_chain, struct dma_pool_page, link);
		if (page->used_blocks)
			// Blocks still in use: the device may still write there, so the chunk is
			// left allocated rather than handed to someone else.
			dev_err(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name, page->cpu_addr);
		else
			dma_free_attrs(pool->dev, pool->chunk_size, page->cpu_addr, page->bus_addr, 0);
		list_del(&page->link);
		kfree(page);
	}
	kfree(pool);
}
EXPORT_SYMBOL(dma_pool_destroy);

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	unsigned long flags;
	struct dma_pool_page *page;

	spin_lock_irqsave(&pool->lock, flags);
	list_for_each_entry(page, &pool->page_chain, link) {
		if (page->free_head < pool->chunk_size)
			goto ready;
	}
	// A new chunk is allocated without the lock, which may be taken in atomic context.
	spin_unlock_irqrestore(&pool->lock, flags);
	page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
	if (!page)
		return nullptr;
	spin_lock_irqsave(&pool->lock, flags);
	list_add(&page->link, &pool->page_chain);
ready:
	size_t offset = page->free_head;
	void *retval = (char *)page->cpu_addr + offset;
	page->used_blocks++;
	page->free_head = *(u32 *)retval;
	__set_bit(offset / pool->block_size, page->in_use);
	*handle = page->bus_addr + offset;
	spin_unlock_irqrestore(&pool->lock, flags);

	if (static_branch_unlikely(&init_on_alloc) || (mem_flags & __GFP_ZERO))
		memset(retval, 0, pool->block_size);
	return retval;
}
EXPORT_SYMBOL(dma_pool_alloc);

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	unsigned long flags;
	struct dma_pool_page *page;

	spin_lock_irqsave(&pool->lock, flags);
	list_for_each_entry(page, &pool->page_chain, link) {
		if (dma >= page->bus_addr && dma - page->bus_addr < pool->chunk_size)
			goto found;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	report_bad_free(pool, vaddr, dma);
	return;

found:
	size_t offset = (size_t)(dma - page->bus_addr);
	// Only a block handed out and not yet returned may come back: an address inside a
	// block, or one freed twice, would put a block on the free list twice and hand it to
	// two owners.
	if (!is_block_start(pool, offset) || (char *)vaddr != (char *)page->cpu_addr + offset ||
	    !test_and_clear_bit(offset / pool->block_size, page->in_use)) {
		spin_unlock_irqrestore(&pool->lock, flags);
		report_bad_free(pool, vaddr, dma);
		return;
	}
	if (static_branch_unlikely(&init_on_free))
		memset(vaddr, 0, pool->block_size);
	page->used_blocks--;
	*(u32 *)vaddr = page->free_head;
	page->free_head = (u32)offset;
	spin_unlock_irqrestore(&pool->lock, flags);
}
EXPORT_SYMBOL(dma_pool_free);

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t allocation)
{
	auto **ptr = (struct dma_pool **)devres_alloc(dmam_pool_release, sizeof(struct dma_pool *), GFP_KERNEL);
	if (!ptr)
		return nullptr;
	struct dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}
EXPORT_SYMBOL(dmam_pool_create);

void dmam_pool_destroy(struct dma_pool *pool)
{
	struct device *dev = pool->dev;
	WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
EXPORT_SYMBOL(dmam_pool_destroy);
