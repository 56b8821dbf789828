// System-state queries: the wrap-around node search and the memory summary printed on out
// of memory and on request.
#include <ombri/nodemask.h>
#include <ombri/bitmap.h>
#include <ombri/mmzone.h>
#include <ombri/printk.h>
#include <ombri/page_alloc.h>
#include <ombri/reclaim.h>

int __next_node_in(int node, const nodemask_t *srcp)
{
	unsigned int ret = (unsigned int)find_next_bit(srcp->bits, MAX_NUMNODES, (unsigned long)node + 1);
	if (ret == MAX_NUMNODES)
		ret = (unsigned int)find_first_bit(srcp->bits, MAX_NUMNODES);
	return (int)ret;
}

void show_mem(unsigned int filter, nodemask_t *nodemask)
{
	unsigned long total = 0, reserved = 0, highmem = 0;
	printk("Mem-Info:\n");
	show_free_areas(filter, nodemask);
	struct zone *zone;
	for_each_populated_zone(zone) {
		total += zone->present_pages;
		reserved += zone->present_pages - zone_managed_pages(zone);
	}
	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", highmem); // no high memory on a 64-bit system
	printk("%lu pages reserved\n", reserved);
	printk("%lu pages cma reserved\n", totalcma_pages);
}
