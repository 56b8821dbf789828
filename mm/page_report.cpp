// The allocator's summary numbers (available memory, free buffer pages, the sysinfo memory
// fields), the free-area report, and the release of reserved ranges into the allocator.
#include <ombri/blkdev.h>
#include "internal.h"
#include <ombri/cpumask.h>
#include <ombri/irqflags.h>
#include <ombri/printk.h>
#include <ombri/reclaim.h>
#include <ombri/string.h>

namespace {

unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

bool show_node(unsigned int filter, nodemask_t *nodemask)
{
	// One node: shown unless the filter asks for a mask that leaves it out.
	if (!(filter & SHOW_MEM_FILTER_NODES) || !nodemask)
		return true;
	return node_isset(0, nodemask);
}

unsigned long zone_pcp_pages(struct zone *zone)
{
	unsigned long n = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		n += (unsigned long)zone_pageset(zone, cpu)->pcp.count;
	return n;
}

unsigned long usable_free_pages(void)
{
	unsigned long sum = 0;
	struct zone *zone;
	for_each_zone(zone) {
		if (zone_idx(zone) > ZONE_NORMAL)
			continue;
		unsigned long size = zone_managed_pages(zone), high = high_wmark_pages(zone);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

} // namespace

unsigned long totalram_pages(void) { return (unsigned long)atomic_long_read(&_totalram_pages); }

void adjust_totalram(long count) { atomic_long_add(count, &_totalram_pages); }

long si_mem_available(void)
{
	unsigned long wmark_low = 0;
	struct zone *zone;
	for_each_zone(zone)
		wmark_low += low_wmark_pages(zone);

	long available = (long)global_zone_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;
	// Half the page cache and the reclaimable kernel memory could be freed without
	// dropping below the low marks.
	unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
	pagecache -= min(pagecache / 2, wmark_low);
	available += (long)pagecache;
	unsigned long reclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE) +
				    global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
	reclaimable -= min(reclaimable / 2, wmark_low);
	available += (long)reclaimable;
	return available < 0 ? 0 : available;
}

void si_meminfo(struct sysinfo_mem *val)
{
	val->totalram = totalram_pages();
	val->sharedram = global_node_page_state(NR_SHMEM);
	val->freeram = global_zone_page_state(NR_FREE_PAGES);
	val->bufferram = nr_blockdev_pages();
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

unsigned long nr_free_buffer_pages(void) { return usable_free_pages(); }
unsigned long nr_free_pagecache_pages(void) { return usable_free_pages(); }

void show_free_areas(unsigned int filter, nodemask_t *nodemask)
{
	unsigned long free_pcp = 0;
	struct zone *zone;
	const bool node_shown = show_node(filter, nodemask);

	for_each_populated_zone(zone)
		if (node_shown)
			free_pcp += zone_pcp_pages(zone);

	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
	       global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
	       global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
	       global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
	       global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_UNSTABLE_NFS),
	       global_node_page_state(NR_SLAB_RECLAIMABLE), global_node_page_state(NR_SLAB_UNRECLAIMABLE),
	       global_node_page_state(NR_FILE_MAPPED), global_node_page_state(NR_SHMEM),
	       global_zone_page_state(NR_PAGETABLE), global_zone_page_state(NR_BOUNCE),
	       global_zone_page_state(NR_FREE_PAGES), free_pcp, global_zone_page_state(NR_FREE_CMA_PAGES));

	if (node_shown) {
		pg_data_t *pgdat = &contig_page_data;
		printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
		       "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
		       "writeback:%lukB shmem:%lukB writeback_tmp:%lukB unstable:%lukB all_unreclaimable? %s\n",
		       pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)),
		       K(node_page_state(pgdat, NR_INACTIVE_ANON)), K(node_page_state(pgdat, NR_ACTIVE_FILE)),
		       K(node_page_state(pgdat, NR_INACTIVE_FILE)), K(node_page_state(pgdat, NR_UNEVICTABLE)),
		       K(node_page_state(pgdat, NR_ISOLATED_ANON)), K(node_page_state(pgdat, NR_ISOLATED_FILE)),
		       K(node_page_state(pgdat, NR_FILE_MAPPED)), K(node_page_state(pgdat, NR_FILE_DIRTY)),
		       K(node_page_state(pgdat, NR_WRITEBACK)), K(node_page_state(pgdat, NR_SHMEM)),
		       K(node_page_state(pgdat, NR_WRITEBACK_TEMP)), K(node_page_state(pgdat, NR_UNSTABLE_NFS)),
		       pgdat->kswapd_failures >= 16 ? "yes" : "no");
	}

	for_each_populated_zone(zone) {
		if (!node_shown)
			continue;
		printk(KERN_CONT "%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
		       "active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB present:%lukB "
		       "managed:%lukB mlocked:%lukB kernel_stack:%lukB shadow_call_stack:%lukB pagetables:%lukB "
		       "bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
		       zone->name, K(zone_page_state(zone, NR_FREE_PAGES)), K(min_wmark_pages(zone)),
		       K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
		       K(zone_page_state(zone, NR_ZONE_ACTIVE_ANON)), K(zone_page_state(zone, NR_ZONE_INACTIVE_ANON)),
		       K(zone_page_state(zone, NR_ZONE_ACTIVE_FILE)), K(zone_page_state(zone, NR_ZONE_INACTIVE_FILE)),
		       K(zone_page_state(zone, NR_ZONE_UNEVICTABLE)), K(zone_page_state(zone, NR_ZONE_WRITE_PENDING)),
		       K(zone->present_pages), K(zone_managed_pages(zone)), K(zone_page_state(zone, NR_MLOCK)),
		       zone_page_state(zone, NR_KERNEL_STACK_KB), zone_page_state(zone, NR_KERNEL_SCS_BYTES) / 1024,
		       K(zone_page_state(zone, NR_PAGETABLE)), K(zone_page_state(zone, NR_BOUNCE)),
		       K(zone_pcp_pages(zone)), (unsigned int)K((unsigned long)zone_pageset(zone, smp_processor_id())->pcp.count),
		       K(zone_page_state(zone, NR_FREE_CMA_PAGES)));
		printk("lowmem_reserve[]:");
		for (int i = 0; i < MAX_NR_ZONES; i++)
			printk(KERN_CONT " %ld", zone->lowmem_reserve[i]);
		printk(KERN_CONT "\n");
	}

	for_each_populated_zone(zone) {
		if (!node_shown)
			continue;
		unsigned long nr[MAX_ORDER], flags, total = 0;
		unsigned char types[MAX_ORDER];
		printk(KERN_CONT "%s: ", zone->name);
		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			struct free_area *area = &zone->free_area[order];
			nr[order] = area->nr_free;
			total += nr[order] << order;
			types[order] = 0;
			for (int type = 0; type < MIGRATE_TYPES; type++)
				if (!list_empty(&area->free_list[type]))
					types[order] |= 1 << type;
		}
		spin_unlock_irqrestore(&zone->lock, flags);
		static const char letters[MIGRATE_TYPES + 1] = "UMECHI";
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			printk(KERN_CONT "%lu*%lukB ", nr[order], K(1UL) << order);
			if (nr[order]) {
				char tmp[MIGRATE_TYPES + 1];
				int n = 0;
				for (int type = 0; type < MIGRATE_TYPES; type++)
					if (types[order] & (1 << type))
						tmp[n++] = letters[type];
				tmp[n] = '\0';
				printk(KERN_CONT "(%s) ", tmp);
			}
		}
		printk(KERN_CONT "= %lukB\n", K(total));
	}

	printk("%ld total pagecache pages\n", (long)global_node_page_state(NR_FILE_PAGES));
}

void adjust_managed_page_count(struct page *page, long count)
{
	atomic_long_add(count, &page_zone(page)->managed_pages);
	adjust_totalram(count);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;
	start = (void *)PAGE_ALIGN((unsigned long)start);
	end = (void *)((unsigned long)end & PAGE_MASK);
	for (char *pos = (char *)start; pos < (char *)end; pos += PAGE_SIZE, pages++) {
		struct page *page = virt_to_page(pos);
		if ((unsigned int)poison <= 0xFF)
			memset(pos, poison, PAGE_SIZE);
		__ClearPageReserved(page);
		set_page_count(page, 1);
		__free_pages(page, 0);
		adjust_managed_page_count(page, 1);
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)K(pages));
	return pages;
}

unsigned long zero_pfn_range(unsigned long spfn, unsigned long epfn)
{
	unsigned long pgcnt = 0;
	for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
		if (!pfn_valid(ALIGN_DOWN(pfn, pageblock_nr_pages))) {
			pfn = ALIGN_DOWN(pfn, pageblock_nr_pages) + pageblock_nr_pages - 1;
			continue;
		}
		memset(pfn_to_page(pfn), 0, sizeof(struct page));
		pgcnt++;
	}
	return pgcnt;
}
