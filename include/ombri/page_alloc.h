/* The page allocator's services to the rest of the kernel beyond allocating and freeing
 * pages (<ombri/gfp.h>): boot set-up of the memory map and zones, hand-over of boot memory,
 * summary numbers and reports, watermarks and their sysctls. */
#ifndef OMBRI_PAGE_ALLOC_H
#define OMBRI_PAGE_ALLOC_H

#include <ombri/mmzone.h>
#include <ombri/gfp.h>
#include <ombri/nodemask.h>
#include <ombri/jump_label.h>
#include <asm/memory.h>
#include <ombri/bitops.h>

struct ctl_table;
struct atomic_notifier_head;

struct sysinfo_mem {
	unsigned long totalram;
	unsigned long sharedram;
	unsigned long freeram;
	unsigned long bufferram;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
};

#define HASH_EARLY 0x00000001
#define HASH_SMALL 0x00000002
#define HASH_ZERO 0x00000004

struct atomic_notifier_head;

__BEGIN_DECLS
extern struct static_key_true init_on_alloc;
extern struct static_key_false init_on_free;
extern struct static_key_false free_list_shuffle_key;
extern unsigned long max_low_pfn, max_pfn;
extern int min_free_kbytes;
extern int min_free_kbytes_user;
extern int extra_free_kbytes;
extern int watermark_scale_factor;
extern int watermark_boost_factor;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern int percpu_pagelist_fraction;
extern unsigned long vm_total_pages;
extern unsigned long kernel_page_count;
extern unsigned long all_page_count;
extern unsigned long dma_reserve_pages;
extern unsigned long memmap_highest_pfn;
extern struct per_cpu_pageset boot_time_pageset[NR_CPUS];
extern struct per_cpu_nodestat boot_nodestats[NR_CPUS];
extern struct ctl_table page_alloc_vm_table[];
/* The first hand-over replaces the provisional managed counts. */
extern bool reset_managed_pages_done;

/* Boot set-up, in the order boot calls them. */
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init(void);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size);
void set_dma_reserve(unsigned long pages);
void build_all_zonelists(pg_data_t *pgdat);
void page_alloc_init(void);
void memblock_free_all(void);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
void mem_init_print_info(const char *str);
void setup_per_cpu_pageset(void);
int init_per_zone_wmark_min(void);
void page_alloc_init_late(void);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
			      int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
			      unsigned long low_limit, unsigned long high_limit);
void init_cma_reserved_pageblock(struct page *page);

/* The memory map's backing. */
void *vmemmap_alloc_block(unsigned long size, int node);
void *vmemmap_alloc_block_buf(unsigned long size, int node);
struct vmem_altmap;
void *altmap_alloc_block_buf(unsigned long size, struct vmem_altmap *altmap);
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap);

/* Releasing memory that boot kept back. */
void free_boot_pages(struct page *page, unsigned int order);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void adjust_managed_page_count(struct page *page, long count);

/* Summary numbers and reports. Subsystems append their own memory reports to every
 * allocation-failure and out-of-memory report through this chain (event 0, no data). */
long si_mem_available(void);
void si_meminfo(struct sysinfo_mem *val);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
void show_free_areas(unsigned int filter, nodemask_t *nodemask);
unsigned long totalram_pages(void);

/* Watermarks. */
void setup_per_zone_wmarks(void);
void setup_lowmem_reserves(void);
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			 unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
		       unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx);
int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int watermark_scale_factor_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos);
int watermark_boost_factor_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos);
int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
					loff_t *ppos);
int kswapd_threads_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
					    loff_t *ppos);

/* Per-CPU lists. */
void setup_zone_pageset(struct zone *zone);
void zone_pageset_boot_init(struct zone *zone);
void zone_pcp_update(struct zone *zone);
void zone_pcp_reset(struct zone *zone);
int zone_pcp_batch_size(struct zone *zone);
int pgalloc_cpu_dead(unsigned int cpu);
bool is_free_buddy_page(struct page *page);

/* Zones. */
void set_zone_contiguous(struct zone *zone);
void clear_zone_contiguous(struct zone *zone);
struct page *pageblock_first_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone);
unsigned long isolate_free_block(struct page *page, unsigned int order);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype, int *num_movable);
void shuffle_zone_blocks(struct zone *zone);
__END_DECLS

/* The smallest order whose block holds size bytes. */
static inline unsigned int get_order(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return 0;
	return (unsigned int)fls64((size - 1) >> PAGE_SHIFT);
}

static inline void *page_address(const struct page *page)
{
	return __va(PFN_PHYS(page_to_pfn(page)));
}
static inline struct page *virt_to_page(const void *addr) { return pfn_to_page(PHYS_PFN(__pa(addr))); }
static inline struct page *virt_to_head_page(const void *addr) { return compound_head(virt_to_page(addr)); }

#endif
