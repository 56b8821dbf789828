// The software IO TLB: the bounce pool, its slot allocator, the copies in and out, and the
// "swiotlb" boot option.
//
// Each free slot records how many free slots follow it (itself included) up to the end of
// its segment, so a search needs one look per candidate and a release merges with the free
// run before and after it by renumbering, without any separate free list.
#include <asm/memory.h>
#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/device.h>
#include <ombri/dma-direct.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/log2.h>
#include <ombri/memblock.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/swiotlb.h>

#define TRACE_EVENT_CREATE
#include "swiotlb_trace.h"

// The record as trace readers know it: the name's location word after the common header,
// then the mask, the address, the size and the forcing mode.
static_assert(offsetof(struct trace_event_raw_swiotlb_bounced, __data_loc_dev_name) == 8, "swiotlb_bounced layout");
static_assert(offsetof(struct trace_event_raw_swiotlb_bounced, dma_mask) == 16, "swiotlb_bounced layout");
static_assert(offsetof(struct trace_event_raw_swiotlb_bounced, dev_addr) == 24, "swiotlb_bounced layout");
static_assert(offsetof(struct trace_event_raw_swiotlb_bounced, size) == 32, "swiotlb_bounced layout");
static_assert(offsetof(struct trace_event_raw_swiotlb_bounced, swiotlb_force) == 40, "swiotlb_bounced layout");
static_assert(sizeof(enum swiotlb_force) == 4, "swiotlb_bounced layout");

#undef pr_fmt
#define pr_fmt(fmt) "software IO TLB: " fmt

enum swiotlb_force swiotlb_force;
phys_addr_t io_tlb_start, io_tlb_end;

__BEGIN_DECLS
extern unsigned long io_tlb_slot_count;
extern unsigned long io_tlb_used_slots;
extern unsigned int *io_tlb_free_run;
extern phys_addr_t *io_tlb_origin;
extern unsigned int io_tlb_next_index;
extern bool io_tlb_late_alloc;
extern bool io_tlb_unavailable;
extern unsigned int io_tlb_max_segment;
__END_DECLS

// 0 until the boot option sets it: the boot pool then takes the default.
unsigned long io_tlb_slot_count;
unsigned long io_tlb_used_slots;
unsigned int *io_tlb_free_run;
phys_addr_t *io_tlb_origin;
unsigned int io_tlb_next_index;
bool io_tlb_late_alloc;
bool io_tlb_unavailable;
unsigned int io_tlb_max_segment;

namespace {

DEFINE_SPINLOCK(io_tlb_spinlock);

constexpr phys_addr_t INVALID_PHYS_ADDR = ~(phys_addr_t)0;
constexpr unsigned long IO_TLB_SLOT = 1UL << IO_TLB_SHIFT;
constexpr unsigned long DEFAULT_SLOTS = IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT;

// Free runs of an untouched pool: each slot counts to the end of its segment (or of the
// pool, for a pool shorter than one segment).
void fill_free_runs(unsigned long nslabs)
{
	for (unsigned long i = 0; i < nslabs; i++) {
		unsigned long to_seg_end = IO_TLB_SEGSIZE - (i % IO_TLB_SEGSIZE);
		io_tlb_free_run[i] = (unsigned int)min(to_seg_end, nslabs - i);
		io_tlb_origin[i] = INVALID_PHYS_ADDR;
	}
	io_tlb_next_index = 0;
	io_tlb_used_slots = 0;
}

// The copy between a caller's buffer and its bounce slots.
void swiotlb_bounce(phys_addr_t orig_addr, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir)
{
	void *orig = phys_to_virt(orig_addr), *tlb = phys_to_virt(tlb_addr);
	if (dir == DMA_TO_DEVICE)
		memcpy(tlb, orig, size);
	else
		memcpy(orig, tlb, size);
}

// Whether [index, index + nslots) of the pool would cross a boundary of the device's
// segment mask, counted in slots from the pool's bus address.
bool crosses_boundary(unsigned long index, unsigned long nslots, unsigned long offset_slots,
		      unsigned long max_slots)
{
	return ((offset_slots + index) & (max_slots - 1)) + nslots > max_slots;
}

} // namespace

// The "swiotlb" option: [slots][,force|noforce].
int setup_io_tlb_npages(char *str)
{
	if (!str)
		return -EINVAL;
	if (isdigit((unsigned char)*str)) {
		unsigned long n = simple_strtoul(str, &str, 0);
		// A pool a 32-bit device can reach holds at most 4 GiB; a count past that would
		// overflow the pool's size and its arrays' sizes on the way to the allocator.
		if (n > IO_TLB_MAX_SLOTS)
			return -EINVAL;
		io_tlb_slot_count = ALIGN(n, (unsigned long)IO_TLB_SEGSIZE);
	}
	if (*str == ',')
		++str;
	if (!strcmp(str, "force")) {
		swiotlb_force = SWIOTLB_FORCE;
	} else if (!strcmp(str, "noforce")) {
		swiotlb_force = SWIOTLB_NO_FORCE;
		io_tlb_slot_count = 1;
	}
	return 0;
}
early_param("swiotlb", setup_io_tlb_npages);

unsigned long swiotlb_nr_tbl(void) { return io_tlb_unavailable ? 0 : io_tlb_slot_count; }
EXPORT_SYMBOL_GPL(swiotlb_nr_tbl);

unsigned int swiotlb_max_segment(void) { return io_tlb_unavailable ? 0 : io_tlb_max_segment; }
EXPORT_SYMBOL_GPL(swiotlb_max_segment);

void swiotlb_set_max_segment(unsigned int val)
{
	io_tlb_max_segment = swiotlb_force == SWIOTLB_FORCE ? 1 : val & ~(unsigned int)(PAGE_SIZE - 1);
}

unsigned long swiotlb_size_or_default(void)
{
	unsigned long size = io_tlb_slot_count << IO_TLB_SHIFT;
	return size ? size : IO_TLB_DEFAULT_SIZE;
}

size_t swiotlb_max_mapping_size(struct device *) { return (size_t)IO_TLB_SEGSIZE << IO_TLB_SHIFT; }

bool is_swiotlb_active(void) { return io_tlb_end != 0; }

void swiotlb_print_info(void)
{
	if (io_tlb_unavailable) {
		pr_warn("No low mem\n");
		return;
	}
	pr_info("mapped [mem %#010llx-%#010llx] (%luMB)\n", (unsigned long long)io_tlb_start,
		(unsigned long long)io_tlb_end, io_tlb_slot_count >> (20 - IO_TLB_SHIFT));
}

int __init swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose)
{
	unsigned long bytes = nslabs << IO_TLB_SHIFT;
	io_tlb_slot_count = nslabs;
	io_tlb_start = __pa(tlb);
	io_tlb_end = io_tlb_start + bytes;

	size_t runs = PAGE_ALIGN(nslabs * sizeof(unsigned int));
	io_tlb_free_run = (unsigned int *)memblock_alloc(runs, PAGE_SIZE);
	if (!io_tlb_free_run)
		panic("%s: Failed to allocate %zu bytes align=0x%lx\n", __func__, runs, PAGE_SIZE);
	size_t origins = PAGE_ALIGN(nslabs * sizeof(phys_addr_t));
	io_tlb_origin = (phys_addr_t *)memblock_alloc(origins, PAGE_SIZE);
	if (!io_tlb_origin)
		panic("%s: Failed to allocate %zu bytes align=0x%lx\n", __func__, origins, PAGE_SIZE);
	fill_free_runs(nslabs);
	io_tlb_late_alloc = false;
	io_tlb_unavailable = false;
	if (verbose)
		swiotlb_print_info();
	swiotlb_set_max_segment((unsigned int)min(bytes, (unsigned long)UINT_MAX));
	return 0;
}

// The boot pool. A 32-bit device must be able to reach it, so once RAM extends past 4 GiB
// it is taken from below that line rather than anywhere.
void __init swiotlb_init(int verbose)
{
	unsigned long nslabs = io_tlb_slot_count ? io_tlb_slot_count : DEFAULT_SLOTS;
	size_t bytes = PAGE_ALIGN(nslabs << IO_TLB_SHIFT);
	phys_addr_t limit = memblock_end_of_DRAM() > IO_TLB_LOW_LIMIT ? IO_TLB_LOW_LIMIT : MEMBLOCK_ALLOC_ACCESSIBLE;

	io_tlb_end = 0;
	io_tlb_max_segment = 0;
	char *tlb = (char *)memblock_alloc_try_nid(bytes, PAGE_SIZE, 0, limit, -1);
	if (tlb && swiotlb_init_with_tbl(tlb, nslabs, verbose) == 0)
		return;
	if (tlb)
		memblock_free(__pa(tlb), bytes);
	pr_warn("Cannot allocate buffer");
	io_tlb_unavailable = true;
}

int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs)
{
	io_tlb_slot_count = nslabs;
	io_tlb_start = virt_to_phys(tlb);
	io_tlb_end = io_tlb_start + (nslabs << IO_TLB_SHIFT);
	memset(tlb, 0, nslabs << IO_TLB_SHIFT);

	io_tlb_free_run = (unsigned int *)__get_free_pages(GFP_KERNEL, get_order(nslabs * sizeof(unsigned int)));
	if (!io_tlb_free_run)
		goto cleanup;
	io_tlb_origin = (phys_addr_t *)__get_free_pages(GFP_KERNEL, get_order(nslabs * sizeof(phys_addr_t)));
	if (!io_tlb_origin)
		goto cleanup_runs;
	fill_free_runs(nslabs);
	io_tlb_unavailable = false;
	swiotlb_print_info();
	io_tlb_late_alloc = true;
	swiotlb_set_max_segment((unsigned int)min(nslabs << IO_TLB_SHIFT, (unsigned long)UINT_MAX));
	return 0;

cleanup_runs:
	free_pages((unsigned long)io_tlb_free_run, get_order(nslabs * sizeof(unsigned int)));
	io_tlb_free_run = nullptr;
cleanup:
	io_tlb_start = io_tlb_end = 0;
	io_tlb_slot_count = 0;
	io_tlb_max_segment = 0;
	return -ENOMEM;
}

int swiotlb_late_init_with_default_size(size_t default_size)
{
	unsigned long req = io_tlb_slot_count;
	unsigned long nslabs = req ? req : ALIGN(default_size >> IO_TLB_SHIFT, (unsigned long)IO_TLB_SEGSIZE);
	unsigned int order = get_order(nslabs << IO_TLB_SHIFT);
	unsigned long vstart = 0;
	for (;;) {
		vstart = __get_free_pages(GFP_KERNEL | __GFP_DMA | __GFP_NOWARN, order);
		if (vstart || (PAGE_SIZE << order) <= (512UL << IO_TLB_SHIFT) || order == 0)
			break;
		order--;
	}
	if (!vstart) {
		io_tlb_slot_count = req;
		return -ENOMEM;
	}
	if ((PAGE_SIZE << order) < (nslabs << IO_TLB_SHIFT)) {
		pr_warn("only able to allocate %ld MB\n", (long)((PAGE_SIZE << order) >> 20));
		nslabs = (PAGE_SIZE << order) >> IO_TLB_SHIFT;
	}
	int rc = swiotlb_late_init_with_tbl((char *)vstart, nslabs);
	if (rc)
		free_pages(vstart, order);
	return rc;
}

void swiotlb_update_mem_attributes(void)
{
	if (io_tlb_unavailable || !io_tlb_end)
		return;
	memset(phys_to_virt(io_tlb_start), 0, io_tlb_end - io_tlb_start);
}

// The pool goes back where it came from: the page allocator for a late pool, memblock for a
// boot pool given up during early boot.
void swiotlb_exit(void)
{
	if (!io_tlb_end)
		return;
	unsigned long nslabs = io_tlb_slot_count;
	if (io_tlb_late_alloc) {
		free_pages((unsigned long)io_tlb_origin, get_order(nslabs * sizeof(phys_addr_t)));
		free_pages((unsigned long)io_tlb_free_run, get_order(nslabs * sizeof(unsigned int)));
		free_pages((unsigned long)phys_to_virt(io_tlb_start), get_order(nslabs << IO_TLB_SHIFT));
	} else {
		memblock_free(__pa(io_tlb_origin), PAGE_ALIGN(nslabs * sizeof(phys_addr_t)));
		memblock_free(__pa(io_tlb_free_run), PAGE_ALIGN(nslabs * sizeof(unsigned int)));
		memblock_free(io_tlb_start, PAGE_ALIGN(io_tlb_end - io_tlb_start));
	}
	io_tlb_origin = nullptr;
	io_tlb_free_run = nullptr;
	io_tlb_start = io_tlb_end = 0;
	io_tlb_slot_count = 0;
	io_tlb_max_segment = 0;
}

phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr, phys_addr_t orig_addr,
				   size_t mapping_size, size_t alloc_size, enum dma_data_direction dir,
				   unsigned long attrs)
{
	// A pool that failed at boot, or none at all: this mapping fails, loudly once, rather
	// than taking the machine down with it.
	if (io_tlb_unavailable || !io_tlb_end) {
		WARN_ONCE(1, "Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA bounce buffer");
		return (phys_addr_t)DMA_MAPPING_ERROR;
	}
	if (mapping_size > alloc_size) {
		static bool warned;
		if (!warned) {
			warned = true;
			dev_warn(hwdev, "Invalid sizes (mapping: %zd bytes, alloc: %zd bytes)", mapping_size, alloc_size);
		}
		return (phys_addr_t)DMA_MAPPING_ERROR;
	}

	unsigned long mask = dma_get_seg_boundary(hwdev);
	tbl_dma_addr &= mask;
	unsigned long offset_slots = ALIGN((unsigned long)tbl_dma_addr, IO_TLB_SLOT) >> IO_TLB_SHIFT;
	unsigned long max_slots = mask + 1 ? ALIGN(mask + 1, IO_TLB_SLOT) >> IO_TLB_SHIFT : 1UL << (64 - IO_TLB_SHIFT);
	BUG_ON(!is_power_of_2(max_slots));

	unsigned long nslots = ALIGN(alloc_size, IO_TLB_SLOT) >> IO_TLB_SHIFT;
	BUG_ON(!nslots);
	unsigned long stride = alloc_size >= PAGE_SIZE ? 1UL << (PAGE_SHIFT - IO_TLB_SHIFT) : 1;

	unsigned long flags;
	spin_lock_irqsave(&io_tlb_spinlock, flags);
	const unsigned long count = io_tlb_slot_count;
	unsigned long index, wrap;
	unsigned long used_seen;
	if (nslots > count - io_tlb_used_slots)
		goto not_found;

	index = ALIGN((unsigned long)io_tlb_next_index, stride);
	if (index >= count)
		index = 0;
	wrap = index;
	do {
		while (crosses_boundary(index, nslots, offset_slots, max_slots)) {
			index += stride;
			if (index >= count)
				index = 0;
			if (index == wrap)
				goto not_found;
		}
		if (io_tlb_free_run[index] >= nslots) {
			for (unsigned long i = index; i < index + nslots; i++)
				io_tlb_free_run[i] = 0;
			unsigned int run = 0;
			for (long i = (long)index - 1;
			     i >= 0 && (i % IO_TLB_SEGSIZE) != IO_TLB_SEGSIZE - 1 && io_tlb_free_run[i]; i--)
				io_tlb_free_run[i] = ++run;
			io_tlb_next_index = (unsigned int)(index + nslots >= count ? 0 : index + nslots);
			io_tlb_used_slots += nslots;
			spin_unlock_irqrestore(&io_tlb_spinlock, flags);

			for (unsigned long i = 0; i < nslots; i++)
				io_tlb_origin[index + i] = orig_addr + (i << IO_TLB_SHIFT);
			phys_addr_t tlb_addr = io_tlb_start + (index << IO_TLB_SHIFT);
			// Whatever the direction: the device must never see what the pool held before.
			swiotlb_bounce(orig_addr, tlb_addr, mapping_size, DMA_TO_DEVICE);
			return tlb_addr;
		}
		index += stride;
		if (index >= count)
			index = 0;
	} while (index != wrap);

not_found:
	used_seen = io_tlb_used_slots;
	spin_unlock_irqrestore(&io_tlb_spinlock, flags);
	if (!(attrs & DMA_ATTR_NO_WARN) && printk_ratelimit())
		dev_warn(hwdev, "swiotlb buffer is full (sz: %zd bytes), total %lu (slots), used %lu (slots)\n",
			 alloc_size, count, used_seen);
	return (phys_addr_t)DMA_MAPPING_ERROR;
}

void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t mapping_size, size_t alloc_size,
			      enum dma_data_direction dir, unsigned long attrs)
{
	unsigned long nslots = ALIGN(alloc_size, IO_TLB_SLOT) >> IO_TLB_SHIFT;
	unsigned long index = (unsigned long)((tlb_addr - io_tlb_start) >> IO_TLB_SHIFT);
	phys_addr_t orig_addr = io_tlb_origin[index];

	if (orig_addr != INVALID_PHYS_ADDR && !(attrs & DMA_ATTR_SKIP_CPU_SYNC) &&
	    (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL))
		swiotlb_bounce(orig_addr, tlb_addr, mapping_size, DMA_FROM_DEVICE);

	unsigned long flags;
	spin_lock_irqsave(&io_tlb_spinlock, flags);
	unsigned long after = index + nslots;
	unsigned int run = (after < io_tlb_slot_count && after < ALIGN(index + 1, (unsigned long)IO_TLB_SEGSIZE))
				   ? io_tlb_free_run[after]
				   : 0;
	for (long i = (long)after - 1; i >= (long)index; i--) {
		io_tlb_free_run[i] = ++run;
		io_tlb_origin[i] = INVALID_PHYS_ADDR;
	}
	for (long i = (long)index - 1; i >= 0 && (i % IO_TLB_SEGSIZE) != IO_TLB_SEGSIZE - 1 && io_tlb_free_run[i]; i--)
		io_tlb_free_run[i] = ++run;
	io_tlb_used_slots -= nslots;
	spin_unlock_irqrestore(&io_tlb_spinlock, flags);
}

void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir,
			     enum dma_sync_target target)
{
	unsigned long index = (unsigned long)((tlb_addr - io_tlb_start) >> IO_TLB_SHIFT);
	phys_addr_t orig_addr = io_tlb_origin[index];
	if (orig_addr == INVALID_PHYS_ADDR)
		return;
	orig_addr += tlb_addr & (IO_TLB_SLOT - 1);

	switch (target) {
	case SYNC_FOR_CPU:
		if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
			swiotlb_bounce(orig_addr, tlb_addr, size, DMA_FROM_DEVICE);
		else
			BUG_ON(dir != DMA_TO_DEVICE);
		break;
	case SYNC_FOR_DEVICE:
		if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
			swiotlb_bounce(orig_addr, tlb_addr, size, DMA_TO_DEVICE);
		else
			BUG_ON(dir != DMA_FROM_DEVICE);
		break;
	default:
		BUG();
	}
}

bool swiotlb_map(struct device *dev, phys_addr_t *phys, dma_addr_t *dma_addr, size_t size,
		 enum dma_data_direction dir, unsigned long attrs)
{
	trace_swiotlb_bounced(dev, *dma_addr, size, swiotlb_force);

	if (swiotlb_force == SWIOTLB_NO_FORCE) {
		if (printk_ratelimit())
			dev_warn(dev, "Cannot do DMA to address %pa\n", phys);
		return false;
	}
	*phys = swiotlb_tbl_map_single(dev, phys_to_dma(dev, io_tlb_start), *phys, size, size, dir, attrs);
	if (*phys == (phys_addr_t)DMA_MAPPING_ERROR)
		return false;
	*dma_addr = phys_to_dma(dev, *phys);
	if (!dma_capable(dev, *dma_addr, size)) {
		swiotlb_tbl_unmap_single(dev, *phys, size, size, dir, attrs | DMA_ATTR_SKIP_CPU_SYNC);
		return false;
	}
	return true;
}
