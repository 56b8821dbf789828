// Boot set-up between the architecture's memory set-up and the running allocator: the node
// and its zones, every page descriptor, the zonelist and the boot page lists, the memory
// summary, boot hash tables and the late steps. Also the boot options "init_on_alloc" and
// "init_on_free".
#include "internal.h"
#include <ombri/bug.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpu.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/kstrtox.h>
#include <ombri/memblock.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/vmalloc.h>

// Brings the memory node from raw memblock ranges to a state the page allocator can run on, and
// sizes hash tables from the result. free_area_init_node comes first: it lays out the zones, fills
// their descriptors and adds up the page totals that alloc_large_system_hash reads.
// build_all_zonelists then orders the populated zones for allocation, setup_per_cpu_pageset
// replaces the boot-time per-CPU data, and page_alloc_init_late finishes the zones. A DMA reserve
// must be set before the first of these, which subtracts it.
const char *const zone_name_table[MAX_NR_ZONES] = {"Normal", "Movable"};
unsigned long kernel_page_count;
unsigned long all_page_count;
unsigned long dma_reserve_pages;
unsigned long memmap_highest_pfn;
nodemask_t node_states_memory = {{1}};
// Serves as the node's per-CPU counters until setup_per_cpu_pageset has allocated an array, and
// stays in use if that allocation fails.
struct per_cpu_nodestat boot_nodestats[NR_CPUS];

__BEGIN_DECLS
extern unsigned long max_pfn;
__END_DECLS

#ifndef OMBRI_HOST
extern "C" char _stext[], _etext[], _sdata[], _edata[], __start_rodata[], __end_rodata[], __init_begin[],
	__init_end[], __bss_start[], __bss_stop[];
#endif

namespace {

DEFINE_SPINLOCK(zonelist_lock);

unsigned long calc_memmap_size(unsigned long spanned, unsigned long present)
{
	// A zone with large holes only pays for the map of what is present.
	unsigned long pages = spanned;
	// The slack is a sixteenth: with 1600 pages present, a span of 1700 is still charged in full,
	// while 1701 is charged as 1600.
	if (spanned > present + (present >> 4))
		pages = present;
	return PAGE_ALIGN(pages * sizeof(struct page)) >> PAGE_SHIFT;
}

void init_single_page(struct page *page, unsigned long pfn, enum zone_type zone)
{
	// Clearing comes first, as it would wipe the zone, counts and list head set below.
	memset(page, 0, sizeof(*page));
	set_page_zone(page, zone);
	init_page_count(page);
	page_mapcount_reset(page);
	INIT_LIST_HEAD(&page->lru);
}

void memmap_init_zone(unsigned long size, int nid, enum zone_type zone, unsigned long start_pfn)
{
	// size must not be 0, or end_pfn - 1 would name a page before the range; the caller skips
	// empty zones.
	unsigned long end_pfn = start_pfn + size;
	if (memmap_highest_pfn < end_pfn - 1)
		memmap_highest_pfn = end_pfn - 1;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		init_single_page(page, pfn, zone);
		// All memory starts movable; other types come from stealing.
		if (IS_ALIGNED(pfn, pageblock_nr_pages))
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
	}
}

void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	// nr_zones ends up one past the highest zone that spans pages, so an empty zone below it is
	// still counted.
	int idx = zone_idx(zone) + 1;
	if (idx > pgdat->nr_zones)
		pgdat->nr_zones = idx;
	zone->zone_start_pfn = zone_start_pfn;
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
	zone->initialized = 1;
}

// Descriptors inside the memory map that describe no memory still get a defined state.
void zero_resv_unavail(void)
{
	phys_addr_t next = 0;
	unsigned long pgcnt = 0;
	struct memblock_region *r;
	for_each_memblock(memory, r) {
		// A skipped region leaves next alone, so its frames count as part of the gap before the
		// following region.
		if (!r->size || (r->flags & MEMBLOCK_NOMAP))
			continue;
		// Rounding outwards takes in partly covered frames: with 4 KiB pages, a gap from 0x5800 to
		// 0x8000 covers frames 5 to 7.
		if (next < r->base)
			pgcnt += zero_pfn_range(PFN_DOWN(next), PFN_UP(r->base));
		next = r->base + r->size;
	}
	pgcnt += zero_pfn_range(PFN_DOWN(next), round_up(max_pfn, PAGES_PER_SECTION));
	if (pgcnt)
		pr_info("Zeroed struct page in unavailable ranges: %lld pages", (long long)pgcnt);
}

int early_init_on(char *buf, struct static_key *key)
{
	bool on;
	if (!buf)
		return -EINVAL;
	// A value that does not parse leaves the key as it was; a valid one sets it either way, so the
	// option can also override an enabled default.
	int ret = kstrtobool(buf, &on);
	if (ret)
		return ret;
	if (on)
		static_key_enable(key);
	else
		static_key_disable(key);
	return 0;
}

int early_init_on_alloc(char *buf) { return early_init_on(buf, &init_on_alloc.key); }
int early_init_on_free(char *buf) { return early_init_on(buf, &init_on_free.key); }

} // namespace

early_param("init_on_alloc", early_init_on_alloc);
early_param("init_on_free", early_init_on_free);

void set_dma_reserve(unsigned long pages) { dma_reserve_pages = pages; }

void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	WARN_ON(pgdat->nr_zones);
	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	pgdat->per_cpu_nodestats = NULL;

	struct memblock_region *r;
	for_each_memblock(memory, r) {
		// Rounding inwards keeps whole pages only: with 4 KiB pages, 0x1800 to 0x5800 gives frames
		// 2 to 4. A region without a whole page is skipped, since end - start could wrap.
		unsigned long start = PFN_UP(r->base), end = PFN_DOWN(r->base + r->size);
		if (r->size && start < end)
			subsection_map_init(start, end - start);
	}

	unsigned long spanned = 0, present = 0, start = node_start_pfn;
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = &pgdat->node_zones[j];
		unsigned long size = zones_size[j], holes = zholes_size ? zholes_size[j] : 0;
		// Zones lie end to end: from frame 0x40000, sizes 0x30000 and 0x10000 put the second zone
		// at 0x70000. Holes count in the span but not in the present pages.
		zone->zone_start_pfn = size ? start : 0;
		zone->spanned_pages = size;
		zone->present_pages = size - holes;
		start += size;
		spanned += size;
		present += size - holes;
	}
	pgdat->node_spanned_pages = spanned;
	pgdat->node_present_pages = present;
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", nid, present);

	spin_lock_init(&pgdat->lru_lock);
	pgdat->__lruvec.pgdat = pgdat;
	lruvec_init(&pgdat->__lruvec);
	pgdat->per_cpu_nodestats = boot_nodestats;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = &pgdat->node_zones[j];
		unsigned long size = zone->spanned_pages, freesize = zone->present_pages;
		unsigned long memmap_pages = calc_memmap_size(size, freesize);
		// The comparison guards the unsigned subtraction; when the map would not fit, the zone
		// keeps its full count and only a warning is printed.
		if (freesize >= memmap_pages) {
			freesize -= memmap_pages;
			if (memmap_pages)
				printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_name_table[j], memmap_pages);
		} else {
			pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_name_table[j], memmap_pages, freesize);
		}
		if (j == 0 && freesize > dma_reserve_pages) {
			freesize -= dma_reserve_pages;
			printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_name_table[0], dma_reserve_pages);
		}
		kernel_page_count += freesize;
		all_page_count += freesize;

		// Provisional: the hand-over counts what really reaches the allocator.
		atomic_long_set(&zone->managed_pages, (long)freesize);
		zone->name = zone_name_table[j];
		zone->zone_pgdat = pgdat;
		spin_lock_init(&zone->lock);
		zone_pageset_boot_init(zone);
		// An empty zone still gets its name, lock, node pointer and boot pageset above, so walks
		// over all zones find them set; only its lists and descriptors are left out.
		if (!size)
			continue;
		init_currently_empty_zone(zone, zone->zone_start_pfn, size);
		memmap_init_zone(size, nid, (enum zone_type)j, zone->zone_start_pfn);
	}
	zero_resv_unavail();
}

void build_all_zonelists(pg_data_t *pgdat)
{
	// The argument is ignored: there is one node, and its list is the one rebuilt.
	pgdat = &contig_page_data;
	spin_lock(&zonelist_lock);
	struct zoneref *zonerefs = pgdat->node_zonelists[0]._zonerefs;
	// Highest zone first: Movable falls back to Normal, never the other way round.
	for (int zt = MAX_NR_ZONES; zt--;) {
		struct zone *zone = &pgdat->node_zones[zt];
		if (populated_zone(zone)) {
			zonerefs->zone = zone;
			zonerefs->zone_idx = zt;
			zonerefs++;
		}
	}
	// A null zone ends the list. With both zones populated it reads Movable, Normal, null.
	zonerefs->zone = NULL;
	zonerefs->zone_idx = 0;

	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		pageset_init(&boot_time_pageset[cpu]);
		pageset_update(&boot_time_pageset[cpu].pcp, 0, 1);
	}
	spin_unlock(&zonelist_lock);

	vm_total_pages = nr_free_pagecache_pages();
	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
		page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
}

// A dead CPU's cached pages and counts go back to the zones.
void page_alloc_init(void)
{
	(void)cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:dead", nullptr, pgalloc_cpu_dead);
}

void setup_per_cpu_pageset(void)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		setup_zone_pageset(zone);
	struct per_cpu_nodestat *stats = (struct per_cpu_nodestat *)kcalloc(NR_CPUS, sizeof(*stats), GFP_KERNEL);
	if (stats)
		contig_page_data.per_cpu_nodestats = stats;
}

void page_alloc_init_late(void)
{
	struct zone *zone;
	if (static_branch_unlikely(&free_list_shuffle_key)) {
		for_each_populated_zone(zone)
			shuffle_zone_blocks(zone);
	}
	for_each_populated_zone(zone)
		set_zone_contiguous(zone);
}

void mem_init_print_info(const char *str)
{
#ifdef OMBRI_HOST
	// The host build has no image of its own.
	unsigned long codesize = 0, datasize = 0, rosize = 0, initsize = 0, bss_size = 0;
#else
	unsigned long codesize = (unsigned long)(_etext - _stext), datasize = (unsigned long)(_edata - _sdata);
	unsigned long rosize = (unsigned long)(__end_rodata - __start_rodata);
	unsigned long initsize = (unsigned long)(__init_end - __init_begin);
	unsigned long bss_size = (unsigned long)(__bss_stop - __bss_start);
#endif
	unsigned long physpages = contig_page_data.node_present_pages;
	// Shifting by PAGE_SHIFT - 10 turns pages into KiB: with 4 KiB pages, 256 pages print as
	// 1024K.
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
		"%luK reserved, %luK cma-reserved%s%s)\n",
		global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
		codesize >> 10, datasize >> 10, rosize >> 10, initsize >> 10, bss_size >> 10,
		(physpages - totalram_pages() - totalcma_pages) << (PAGE_SHIFT - 10), totalcma_pages << (PAGE_SHIFT - 10),
		str ? ", " : "", str ? str : "");
}

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
			      int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
			      unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	void *table = NULL;
	bool vmalloced = false;

	// With no count given, the table gets one bucket per 2^scale bytes of memory: 262144 pages of
	// 4 KiB at scale 14 give 65536 buckets.
	if (!numentries) {
		numentries = kernel_page_count;
		numentries = round_up(numentries, (1UL << 20) / PAGE_SIZE);
		// Very large machines get sparser tables.
		if (!high_limit) {
			// Each fourfold step beyond 2^24 pages raises scale by one, halving the buckets per
			// byte: 2^27 pages pass two steps. Memory growing fourfold thus only doubles the
			// table.
			for (unsigned long long adapt = 1ULL << 24; adapt < numentries; adapt <<= 2)
				scale++;
		}
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		if (flags & HASH_SMALL) {
			WARN_ON(!(flags & HASH_EARLY));
			// Here *hash_shift is also an input, the smallest shift allowed, so HASH_SMALL needs a
			// non-null pointer holding a set value.
			if (!(numentries >> *hash_shift))
				numentries = 1UL << *hash_shift;
		} else if (numentries < PAGE_SIZE / bucketsize) {
			numentries = PAGE_SIZE / bucketsize;
		}
	}
	// Rounds up to a power of two: 65536 stays, 65537 becomes 131072.
	numentries = 1UL << fls64(numentries - 1);
	if (!max) {
		// Without a limit from the caller, the table may take at most a sixteenth of the counted
		// memory.
		max = ((unsigned long long)all_page_count << PAGE_SHIFT) >> 4;
		max /= bucketsize;
	}
	max = min(max, 0x80000000ULL);
	if (numentries < low_limit)
		numentries = low_limit;
	// Applied after the low limit, so the maximum wins when the two conflict.
	if (numentries > max)
		numentries = (unsigned long)max;
	// Rounds down, because a limit need not be a power of two: 100000 entries give a shift of 16,
	// or 65536 buckets.
	log2qty = (unsigned long)fls64(numentries) - 1;

	gfp_t gfp = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
	do {
		// The size is worked out again on each pass, because a failed attempt halves the table,
		// down to about a page. The shift and mask returned below describe the size that
		// succeeded, not the one asked for.
		size = bucketsize << log2qty;
		// Early callers run before the page allocator is usable, so their tables come from
		// memblock.
		if (flags & HASH_EARLY) {
			if (flags & HASH_ZERO)
				table = memblock_alloc(size, SMP_CACHE_BYTES);
			else
				table = memblock_alloc_try_nid_raw(size, SMP_CACHE_BYTES, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
								   NUMA_NO_NODE);
		} else if (get_order(size) >= MAX_ORDER) {
			table = (flags & HASH_ZERO) ? vzalloc(size) : vmalloc(size);
			vmalloced = true;
		} else {
			table = alloc_pages_exact(size, gfp);
		}
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);
	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1L << log2qty,
		fls64(size) - 1 - PAGE_SHIFT, size, vmalloced ? "vmalloc" : "linear");
	if (hash_shift)
		*hash_shift = (unsigned int)log2qty;
	if (hash_mask)
		*hash_mask = (unsigned int)((1UL << log2qty) - 1);
	return table;
}

void init_cma_reserved_pageblock(struct page *page)
{
	struct page *p = page;
	// Every page loses its reserved mark and its count; only the first gets a reference back
	// below, so that the block is freed as one unit of pageblock_order.
	for (unsigned long i = 0; i < pageblock_nr_pages; i++, p++) {
		__ClearPageReserved(p);
		set_page_count(p, 0);
	}
	// The type is set before the free, which files the block by it; otherwise the pages would land
	// on another type's free list.
	set_pageblock_migratetype(page, MIGRATE_CMA);
	set_page_count(page, 1);
	__free_pages(page, pageblock_order);
	adjust_managed_page_count(page, (long)pageblock_nr_pages);
}

// /sys/kernel/mm: the memory subsystem's directory of settings.
struct kobject *mm_kobj;

extern "C" int mm_sysfs_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	// On failure mm_kobj stays null.
	return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);
