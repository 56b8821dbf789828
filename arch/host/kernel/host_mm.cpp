// The host port's memory: the bring-up that the phone's memory initialisation does, over
// the RAM window, and the memory map's backing. The map is a stretch of reserved host
// address space; the pages of it that describe memory are backed by pages of the window,
// allocated from memblock as on the phone, so descriptors live in the machine's own RAM.
#include <asm/host.h>
#include <asm/host_mm.h>
#include <asm/cache.h>
#include <asm/memory.h>
#include <ombri/errno.h>
#include <ombri/memblock.h>
#include <ombri/page_alloc.h>
#include <ombri/percpu.h>
#include <ombri/vmalloc.h>
#include <ombri/slab.h>
#include <ombri/slub_def.h>
#include <ombri/string.h>
#include <ombri/vmstat.h>
#include <ombri/swap.h>

struct page *host_vmemmap;
unsigned long max_pfn, max_low_pfn, min_low_pfn;

unsigned long host_mm_movable_pages;

namespace {

const struct memblock pristine_memblock = memblock;
void *vmemmap_area;
size_t vmemmap_area_size;

bool pageblock_has_memory(unsigned long pfn)
{
	phys_addr_t start = PFN_PHYS(pfn & ~(pageblock_nr_pages - 1)), end = start + PFN_PHYS(pageblock_nr_pages);
	const struct memblock_region *r;
	for_each_memblock(memory, r)
		if (r->size && r->base < end && start < r->base + r->size)
			return true;
	return false;
}

void reset_mm_state(void)
{
	pcpu_host_reset();
	vmalloc_host_reset();
	struct zone *zone;
	for_each_zone(zone)
		if (zone->pageset)
			zone_pcp_reset(zone);
	if (contig_page_data.per_cpu_nodestats != boot_nodestats)
		kfree(contig_page_data.per_cpu_nodestats);
	slab_host_reset();
	memset(&contig_page_data, 0, sizeof(contig_page_data));
	mem_section = NULL;
	__highest_present_section_nr = 0;
	kernel_page_count = all_page_count = dma_reserve_pages = memmap_highest_pfn = 0;
	reset_managed_pages_done = false;
	atomic_long_set(&_totalram_pages, 0);
	totalreserve_pages = 0;
	totalcma_pages = 0;
	vm_total_pages = 0;
	for (auto &c : vm_zone_stat)
		atomic_long_set(&c, 0);
	for (auto &c : vm_node_stat)
		atomic_long_set(&c, 0);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		memset(&per_cpu(vm_event_states, cpu), 0, sizeof(struct vm_event_state));
	lru_pvecs_forget();
	min_free_kbytes = 1024;
	min_free_kbytes_user = -1;
	extra_free_kbytes = 0;
	watermark_scale_factor = 10;
	watermark_boost_factor = 15000;
	sysctl_lowmem_reserve_ratio[0] = 32;
	sysctl_lowmem_reserve_ratio[1] = 0;
	percpu_pagelist_fraction = 0;
	page_group_by_mobility_disabled = 0;

	memblock = pristine_memblock;
	memset(memblock.memory.regions, 0, memblock.memory.max * sizeof(struct memblock_region));
	memset(memblock.reserved.regions, 0, memblock.reserved.max * sizeof(struct memblock_region));
	memblock_resize_allowed = false;
	memblock_memory_array_from_slab = memblock_reserved_array_from_slab = 0;

	host_release_va(vmemmap_area, vmemmap_area_size);
	vmemmap_area = nullptr;
	host_vmemmap = nullptr;
}

} // namespace

// The part of the memory map that describes memory gets backing, page by page; the rest
// stays unmapped, and pfn_valid keeps everyone away from it.
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap)
{
	const unsigned long per_page = PAGE_SIZE / sizeof(struct page);
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE) {
		unsigned long first_pfn = (addr - (unsigned long)host_vmemmap) / sizeof(struct page);
		if (!pageblock_has_memory(first_pfn) && !pageblock_has_memory(first_pfn + per_page - 1))
			continue;
		void *block = vmemmap_alloc_block_buf(PAGE_SIZE, node);
		if (!block)
			return -ENOMEM;
		if (!host_map_ram((void *)addr, __pa(block), PAGE_SIZE))
			return -ENOMEM;
	}
	return 0;
}

void host_mm_setup(phys_addr_t base, size_t size)
{
	reset_mm_state();
	// A window reused from an earlier run may still carry the slab layer's poison marks.
	slab_unpoison(host_phys_ram_init(base, size), size);
	memblock_add(base, size);
	memblock_allow_resize();

	min_low_pfn = PFN_UP(memblock_start_of_DRAM());
	max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());

	unsigned long first_sec = pfn_to_section_nr(min_low_pfn), last_sec = pfn_to_section_nr(max_pfn - 1);
	vmemmap_area_size = (last_sec - first_sec + 1) * PAGES_PER_SECTION * sizeof(struct page);
	vmemmap_area = host_reserve_va(vmemmap_area_size);
	// The reservation may reuse host addresses a larger window of an earlier run covered,
	// whose slab poison marks would otherwise stay on the new memory map.
	slab_unpoison(vmemmap_area, vmemmap_area_size);
	host_vmemmap = (struct page *)((unsigned long)vmemmap_area - section_nr_to_pfn(first_sec) * sizeof(struct page));

	const struct memblock_region *r;
	for_each_memblock(memory, r)
		if (r->size)
			memory_present(0, PFN_DOWN(r->base), PFN_UP(r->base + r->size));
	sparse_init();

	// Normal over all of memory, unless a test asks for its last pages as a Movable zone;
	// the holes are what memblock does not cover.
	unsigned long movable = min(host_mm_movable_pages, max_pfn - min_low_pfn);
	unsigned long zones[MAX_NR_ZONES] = {max_pfn - min_low_pfn - movable, movable};
	unsigned long holes[MAX_NR_ZONES] = {zones[0], zones[1]};
	unsigned long zone_start[MAX_NR_ZONES] = {min_low_pfn, max_pfn - movable};
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		for_each_memblock(memory, r) {
			unsigned long s = max(PFN_UP(r->base), zone_start[z]);
			unsigned long e = min(PFN_DOWN(r->base + r->size), zone_start[z] + zones[z]);
			if (r->size && s < e)
				holes[z] -= e - s;
		}
	}
	free_area_init_node(0, zones, min_low_pfn, holes);
	build_all_zonelists(NULL);
	page_alloc_init();
}

// The host's suites count pages exactly across what they do (the fuzz harness too), so the
// simulated CPUs fold every counter update at once, as the CPUs of a tiny zone would; the
// threshold arithmetic itself is tested by calling it.
void host_exact_vmstat(void)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			(*zone->pageset)[cpu].stat_threshold = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		contig_page_data.per_cpu_nodestats[cpu].stat_threshold = 0;
}

void host_mm_handover(void)
{
	memblock_free_all();
	mem_init_print_info(NULL);
	setup_per_cpu_pageset();
	init_per_zone_wmark_min();
	host_exact_vmstat();
	page_alloc_init_late();
}

void host_mm_init(phys_addr_t base, size_t size)
{
	host_mm_setup(base, size);
	host_mm_handover();
}
