// Contiguous memory areas: declaration from memblock at boot, activation as CMA page blocks
// of the page allocator, and the bitmap allocator that takes runs back with
// alloc_contig_range.
#include <ombri/bitmap.h>
#include <ombri/bug.h>
#include <ombri/cma.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/memblock.h>
#include <ombri/mmzone.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/page-isolation.h>
#include <ombri/oom.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#define TRACE_EVENT_CREATE
#include "cma_trace.h"

#undef pr_fmt
#define pr_fmt(fmt) "cma: " fmt

struct cma cma_areas[MAX_CMA_AREAS];
unsigned cma_area_count;

namespace {

DEFINE_MUTEX(cma_range_mutex);

// Names made for areas declared without one; the slab allocator is not up when they are.
char cma_made_names[MAX_CMA_AREAS][8];

constexpr phys_addr_t SZ_1M_PA = 1UL << 20;

unsigned long bitmap_maxno(const struct cma *cma) { return cma->count >> cma->order_per_bit; }

unsigned long bitmap_aligned_mask(const struct cma *cma, unsigned int align_order)
{
	if (align_order <= cma->order_per_bit)
		return 0;
	return (1UL << (align_order - cma->order_per_bit)) - 1;
}

// The bit offset that makes the page frame, not the bit index, meet the alignment.
unsigned long bitmap_aligned_offset(const struct cma *cma, unsigned int align_order)
{
	return (cma->base_pfn & ((1UL << align_order) - 1)) >> cma->order_per_bit;
}

unsigned long pages_to_bits(const struct cma *cma, unsigned long pages)
{
	return ALIGN(pages, 1UL << cma->order_per_bit) >> cma->order_per_bit;
}

void clear_bitmap(struct cma *cma, unsigned long pfn, unsigned long count)
{
	unsigned long bitmap_no = (pfn - cma->base_pfn) >> cma->order_per_bit;
	unsigned long bitmap_count = pages_to_bits(cma, count);
	mutex_lock(&cma->lock);
	bitmap_clear(cma->bitmap, (unsigned int)bitmap_no, (unsigned int)bitmap_count);
	mutex_unlock(&cma->lock);
}

int activate_area(struct cma *cma)
{
	unsigned long base_pfn = cma->base_pfn, pfn = base_pfn;
	unsigned long blocks = cma->count >> pageblock_order;
	struct zone *zone;

	cma->bitmap = bitmap_zalloc((unsigned int)bitmap_maxno(cma), GFP_KERNEL);
	if (!cma->bitmap)
		goto failed;
	// A frame outside the memory map has no descriptor to read a zone from: the area
	// cannot be activated, and no descriptor is touched.
	if (WARN_ON_ONCE(!pfn_valid(pfn)))
		goto not_in_zone;
	zone = page_zone(pfn_to_page(pfn));
	for (unsigned long j = 0; j < blocks; j++) {
		base_pfn = pfn;
		for (unsigned long k = 0; k < pageblock_nr_pages; k++, pfn++) {
			if (WARN_ON_ONCE(!pfn_valid(pfn)))
				goto not_in_zone;
			// Page blocks are handed over whole, and a block's pages must all belong to
			// one zone for the allocator to take them.
			if (page_zone(pfn_to_page(pfn)) != zone)
				goto not_in_zone;
		}
		init_cma_reserved_pageblock(pfn_to_page(base_pfn));
	}
	mutex_init(&cma->lock);
	return 0;

not_in_zone:
	kfree(cma->bitmap);
	cma->bitmap = nullptr;
failed:
	cma->count = 0;
	pr_err("CMA area %s could not be activated\n", cma->name);
	return -EINVAL;
}

} // namespace

phys_addr_t cma_get_base(const struct cma *cma) { return PFN_PHYS(cma->base_pfn); }
unsigned long cma_get_size(const struct cma *cma) { return cma->count << PAGE_SHIFT; }
const char *cma_get_name(const struct cma *cma) { return cma->name ? cma->name : "(undefined)"; }

int __init cma_init_reserved_mem(phys_addr_t base, phys_addr_t size, unsigned int order_per_bit, const char *name,
				 struct cma **res_cma)
{
	if (cma_area_count == ARRAY_SIZE(cma_areas)) {
		pr_err("Not enough slots for CMA reserved regions!\n");
		return -ENOSPC;
	}
	if (!size || !memblock_is_region_reserved(base, size))
		return -EINVAL;
	// An area is handed over in 4 MiB blocks, each a whole number of bitmap bits.
	if (order_per_bit > 10)
		return -EINVAL;
	if (!IS_ALIGNED(base | size, CMA_MIN_ALIGNMENT_BYTES))
		return -EINVAL;

	struct cma *cma = &cma_areas[cma_area_count];
	if (name) {
		cma->name = name;
	} else {
		snprintf(cma_made_names[cma_area_count], sizeof(cma_made_names[0]), "cma%d", (int)cma_area_count);
		cma->name = cma_made_names[cma_area_count];
	}
	cma->base_pfn = PFN_DOWN(base);
	cma->count = (unsigned long)(size >> PAGE_SHIFT);
	cma->order_per_bit = order_per_bit;
	cma->bitmap = nullptr;
	*res_cma = cma;
	cma_area_count++;
	totalcma_pages += (unsigned long)(size >> PAGE_SHIFT);
	return 0;
}

int __init cma_declare_contiguous(phys_addr_t base, phys_addr_t size, phys_addr_t limit, phys_addr_t alignment,
				  unsigned int order_per_bit, bool fixed, const char *name, struct cma **res_cma)
{
	phys_addr_t memblock_end = memblock_end_of_DRAM();
	// No high memory on this machine: the boundary is the end of memory.
	phys_addr_t highmem_start = memblock_end;
	int ret;

	if (cma_area_count == ARRAY_SIZE(cma_areas)) {
		pr_err("Not enough slots for CMA reserved regions!\n");
		return -ENOSPC;
	}
	if (!size)
		return -EINVAL;
	if (alignment && !is_power_of_2(alignment))
		return -EINVAL;

	alignment = max(alignment, (phys_addr_t)CMA_MIN_ALIGNMENT_BYTES);
	if (fixed && (base & (alignment - 1))) {
		pr_err("Region at %pa must be aligned to %pa bytes\n", &base, &alignment);
		ret = -EINVAL;
		goto err;
	}
	base = ALIGN(base, alignment);
	size = ALIGN(size, alignment);
	limit &= ~(alignment - 1);
	if (!base)
		fixed = false;
	if (!IS_ALIGNED(size >> PAGE_SHIFT, 1UL << order_per_bit))
		return -EINVAL;

	if (fixed && base < highmem_start && base + size > highmem_start) {
		pr_err("Region at %pa defined on low/high memory boundary (%pa)\n", &base, &highmem_start);
		ret = -EINVAL;
		goto err;
	}
	if (limit == 0 || limit > memblock_end)
		limit = memblock_end;
	if (base + size > limit) {
		pr_err("Size (%pa) of region at %pa exceeds limit (%pa)\n", &size, &base, &limit);
		ret = -EINVAL;
		goto err;
	}

	if (fixed) {
		if (memblock_is_region_reserved(base, size) || memblock_reserve(base, size) < 0) {
			ret = -EBUSY;
			goto err;
		}
	} else {
		phys_addr_t addr = 0;
		if (base < highmem_start && limit > highmem_start) {
			addr = memblock_phys_alloc_range(size, alignment, highmem_start, limit);
			limit = highmem_start;
		}
		if (!addr) {
			addr = memblock_phys_alloc_range(size, alignment, base, limit);
			if (!addr) {
				ret = -ENOMEM;
				goto err;
			}
		}
		base = addr;
	}

	ret = cma_init_reserved_mem(base, size, order_per_bit, name, res_cma);
	if (ret) {
		memblock_free(base, size);
		goto err;
	}
	pr_info("Reserved %ld MiB at %pa\n", (long)(size / SZ_1M_PA), &base);
	return 0;

err:
	pr_err("Failed to reserve %ld MiB\n", (long)(size / SZ_1M_PA));
	return ret;
}

int cma_init_reserved_areas(void)
{
	static struct notifier_block report_nb = {cma_report, nullptr, 0};
	static bool reporting;
	for (unsigned i = 0; i < cma_area_count; i++)
		activate_area(&cma_areas[i]);
	if (!reporting) {
		reporting = true;
		show_mem_notifier_register(&report_nb);
	}
	return 0;
}
core_initcall(cma_init_reserved_areas);

struct page *cma_alloc(struct cma *cma, size_t count, unsigned int align, bool no_warn)
{
	if (!cma || !cma->count || !cma->bitmap || !count)
		return nullptr;
	trace_cma_alloc_start((unsigned int)count, align);

	unsigned long mask = bitmap_aligned_mask(cma, align);
	unsigned long offset = bitmap_aligned_offset(cma, align);
	unsigned long maxno = bitmap_maxno(cma);
	unsigned long bitmap_count = pages_to_bits(cma, count);
	if (bitmap_count > maxno)
		return nullptr;

	gfp_t gfp = GFP_KERNEL | (no_warn ? __GFP_NOWARN : 0);
	unsigned long start = 0, pfn = ~0UL;
	struct page *page = nullptr;
	int ret = -ENOMEM, sleeps = 0, max_sleeps = 2, found = 0;

	for (;;) {
		mutex_lock(&cma->lock);
		unsigned long bitmap_no =
			bitmap_find_next_zero_area_off(cma->bitmap, maxno, start, (unsigned int)bitmap_count, mask, offset);
		if (bitmap_no >= maxno) {
			if (ret == -EBUSY && sleeps < max_sleeps) {
				// Pages pinned or under migration may be let go soon: look again after
				// a pause, for longer when hardly any run was free to try.
				if (found < 3)
					max_sleeps = 5;
				found = 0;
				start = 0;
				mutex_unlock(&cma->lock);
				msleep(100);
				sleeps++;
				continue;
			}
			mutex_unlock(&cma->lock);
			break;
		}
		found++;
		bitmap_set(cma->bitmap, (unsigned int)bitmap_no, (unsigned int)bitmap_count);
		// The bits reserve the run; the lock is not held across the migration, so other
		// allocations from the area go on meanwhile.
		mutex_unlock(&cma->lock);

		pfn = cma->base_pfn + (bitmap_no << cma->order_per_bit);
		mutex_lock(&cma_range_mutex);
		ret = alloc_contig_range(pfn, pfn + count, MIGRATE_CMA, gfp);
		mutex_unlock(&cma_range_mutex);
		if (ret == 0) {
			page = pfn_to_page(pfn);
			break;
		}
		clear_bitmap(cma, pfn, count);
		if (ret != -EBUSY)
			break;
		trace_cma_alloc_busy_retry(pfn, pfn_to_page(pfn), (unsigned int)count, align);
		start = bitmap_no + mask + 1;
	}

	trace_cma_alloc(page ? pfn : ~0UL, page, (unsigned int)count, align);
	if (!page && !no_warn)
		pr_err("%s: %s: alloc failed, req-size: %zu pages, ret: %d\n", __func__, cma->name, count, ret);
	return page;
}
EXPORT_SYMBOL_GPL(cma_alloc);

bool cma_release(struct cma *cma, const struct page *pages, unsigned int count)
{
	if (!cma || !pages)
		return false;
	unsigned long pfn = page_to_pfn(pages);
	if (pfn < cma->base_pfn || pfn >= cma->base_pfn + cma->count)
		return false;
	// A run that goes on past the area would free frames the area never gave and clear
	// bits past its bitmap.
	if (WARN_ON_ONCE(count > cma->base_pfn + cma->count - pfn))
		return false;
	free_contig_range(pfn, count);
	clear_bitmap(cma, pfn, count);
	trace_cma_release(pfn, pages, count);
	return true;
}
EXPORT_SYMBOL_GPL(cma_release);

int cma_for_each_area(int (*it)(struct cma *cma, void *data), void *data)
{
	for (unsigned i = 0; i < cma_area_count; i++) {
		int ret = it(&cma_areas[i], data);
		if (ret)
			return ret;
	}
	return 0;
}

int cma_report(struct notifier_block *, unsigned long, void *)
{
	for (unsigned i = 0; i < cma_area_count; i++) {
		struct cma *cma = &cma_areas[i];
		unsigned long used = 0;
		// Read without the area's mutex: the report runs on an atomic chain, and a
		// count a moment old is what a report can give anyway.
		if (cma->bitmap)
			used = (unsigned long)bitmap_weight(cma->bitmap, (unsigned int)bitmap_maxno(cma)) << cma->order_per_bit;
		pr_info("cma-%d pages: => %lu used of %lu total pages\n", (int)i, used, cma->count);
	}
	return 0;
}
