/* Physical memory as the page allocator sees it: one node, its zones, the free areas of each
 * zone by order and migrate type, pageblocks, and the sparse memory sections whose memory
 * map is mapped linearly so that frame numbers and descriptors convert by arithmetic. */
#ifndef OMBRI_MMZONE_H
#define OMBRI_MMZONE_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/smp.h>
#include <ombri/bitops.h>
#include <ombri/mm_types.h>
#include <ombri/page-flags.h>
#include <asm/page.h>
#include <asm/vmemmap.h>

#define MAX_ORDER 11
/* Orders run from 0 to MAX_ORDER - 1, so the largest free block is order 10, or 1024 pages. That
   is exactly one pageblock, so a naturally aligned free block never straddles two pageblocks. */
#define MAX_ORDER_NR_PAGES (1UL << (MAX_ORDER - 1))
#define pageblock_order 10
#define pageblock_nr_pages (1UL << pageblock_order)
#define PAGE_ALLOC_COSTLY_ORDER 3

/* The order carries meaning: types below MIGRATE_PCPTYPES (0 to 3) have per-CPU lists, while
   high-atomic (4) and isolate (5) have only the zone's free lists. The values are also stored in
   three pageblock bits, so MIGRATE_TYPES, now 6, cannot grow beyond 8. */
enum migratetype {
	MIGRATE_UNMOVABLE,
	MIGRATE_MOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_CMA,
	MIGRATE_PCPTYPES,
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_ISOLATE,
	MIGRATE_TYPES,
};

static inline bool is_migrate_cma(int mt) { return mt == MIGRATE_CMA; }
static inline bool is_migrate_isolate(int mt) { return mt == MIGRATE_ISOLATE; }
static inline bool is_migrate_highatomic(int mt) { return mt == MIGRATE_HIGHATOMIC; }

enum zone_type {
	ZONE_NORMAL,
	ZONE_MOVABLE,
	MAX_NR_ZONES,
};

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	NR_WMARK,
};

enum zone_stat_item {
	NR_FREE_PAGES,
	/* The five LRU counters follow the order of enum lru_list, so a list's counter is this base
	   plus its list number: LRU_ACTIVE_FILE is 3, giving 1 + 3 = NR_ZONE_ACTIVE_FILE. Reordering
	   one enum means reordering the other. */
	NR_ZONE_LRU_BASE,
	NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_PAGETABLE,
	NR_KERNEL_STACK_KB,
	NR_KERNEL_SCS_BYTES,
	NR_BOUNCE,
	NR_ZSPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 14, "zone counters");

enum node_stat_item {
	/* Laid out like the zone's LRU counters, in enum lru_list order, but starting at 0, so here
	   the list number is itself the counter index. */
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT,
	WORKINGSET_ACTIVATE,
	WORKINGSET_RESTORE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_UNSTABLE_NFS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_KERNEL_MISC_RECLAIMABLE,
	NR_UNRECLAIMABLE_PAGES,
	NR_VM_NODE_STAT_ITEMS,
};
static_assert(NR_VM_NODE_STAT_ITEMS == 33, "node counters");

/* The five LRU lists of an lruvec: the file lists follow the anonymous ones, active after
 * inactive, so that a page's list is its base plus its active bit. */
#define LRU_BASE 0
#define LRU_ACTIVE 1
#define LRU_FILE 2
enum lru_list {
	LRU_INACTIVE_ANON = LRU_BASE,
	LRU_ACTIVE_ANON = LRU_BASE + LRU_ACTIVE,
	LRU_INACTIVE_FILE = LRU_BASE + LRU_FILE,
	LRU_ACTIVE_FILE = LRU_BASE + LRU_FILE + LRU_ACTIVE,
	/* Follows the four evictable lists as number 4 and has no active partner, so the
	   base-plus-active arithmetic does not apply to it. */
	LRU_UNEVICTABLE,
	NR_LRU_LISTS,
};
/* The casts let the loop build as C++, where an integer does not convert to an enum implicitly.
   The walk includes the unevictable list. */
#define for_each_lru(lru) for (lru = (enum lru_list)0; lru < NR_LRU_LISTS; lru = (enum lru_list)(lru + 1))

/* What reclaim has recently scanned and rotated of each type (0 anon, 1 file). */
struct zone_reclaim_stat {
	unsigned long recent_rotated[2];
	unsigned long recent_scanned[2];
};

struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	struct zone_reclaim_stat reclaim_stat;
	atomic_long_t inactive_age;
	unsigned long refaults;
	struct pglist_data *pgdat;
};

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	/* One count shared by all the migrate types' lists of this order; a non-zero value does not
	   tell which list has a block. */
	unsigned long nr_free;
};

/* One CPU's cache of order-0 pages of one zone. */
struct per_cpu_pages {
	int count;
	int high;
	int batch;
	/* Indexed by migrate type, with room for the first four only. A page of type
	   MIGRATE_HIGHATOMIC or MIGRATE_ISOLATE must not be filed under its own type here, as the
	   index would run past the array. */
	struct list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
	struct per_cpu_pages pcp;
	s8 stat_threshold;
	/* Signed bytes, so a CPU's pending change to a counter must be folded into the zone's vm_stat
	   before it leaves -128 to 127. Until then the shared total lags behind. */
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};
/* The lists and the three ints take 80 bytes with padding, the threshold and 14 diffs take 15, and
   alignment rounds 95 up to 96. */
static_assert(sizeof(struct per_cpu_pageset) == 96, "per-CPU pagesets are 96 bytes");

/* Per-CPU data are arrays of NR_CPUS copies until the per-CPU allocator exists. */
typedef struct per_cpu_pageset zone_pagesets_t[NR_CPUS];

enum zone_flags {
	/* The value is 0, so it can serve only as a bit number in the zone's flags, not as a mask. */
	ZONE_BOOSTED_WATERMARK,
};

/* What the last kswapd pass of a node found (set and cleared by kswapd only). */
enum pgdat_flags {
	PGDAT_CONGESTED, /* every dirty page met was on a congested device */
	PGDAT_DIRTY,	 /* the file pages taken were all dirty and unqueued: kswapd writes them */
	PGDAT_WRITEBACK, /* every page taken was under writeback */
};

struct pglist_data;

struct zone {
	unsigned long _watermark[NR_WMARK];
	unsigned long watermark_boost;
	unsigned long nr_reserved_highatomic;
	long lowmem_reserve[MAX_NR_ZONES];
	struct pglist_data *zone_pgdat;
	/* Points to the whole NR_CPUS array rather than to one element, so a CPU's set is
	   (*zone->pageset)[cpu]; plain pointer arithmetic would step over entire arrays. */
	zone_pagesets_t *pageset;
	bool cma_alloc;
	unsigned long zone_start_pfn;
	atomic_long_t managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	unsigned long nr_isolate_pageblock;
	int initialized;

	/* The 64-byte alignments here and below start new cache lines, so that writes to one group of
	   fields do not disturb readers of the group before it. */
	alignas(64) struct free_area free_area[MAX_ORDER];
	unsigned long flags;
	spinlock_t lock;

	alignas(64) unsigned long percpu_drift_mark;
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned long compact_init_migrate_pfn;
	unsigned long compact_init_free_pfn;
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	bool contiguous;

	alignas(64) atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
	struct zone *zone;
	int zone_idx;
};

struct zonelist {
	/* The extra slot leaves room for an entry with a null zone after the last real one. The
	   walkers below stop only at that entry and check no length. */
	struct zoneref _zonerefs[MAX_NR_ZONES + 1];
};

struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

typedef struct pglist_data {
	/* Position must equal the enum zone_type value: page_zone indexes this array with the number
	   stored in a page, and zone_idx recovers the number by subtracting the array's start. */
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[1];
	int nr_zones;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	int kswapd_order;
	enum zone_type kswapd_classzone_idx;
	int kswapd_failures;
	int kcompactd_max_order;
	enum zone_type kcompactd_classzone_idx;
	unsigned long totalreserve_pages;
	spinlock_t lru_lock;
	struct lruvec __lruvec;
	unsigned long flags;
	struct per_cpu_nodestat *per_cpu_nodestats;
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

/* Sparse memory: 1 GiB sections, 256 section records per root. */
#define SECTION_SIZE_BITS 30
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
/* Applies to frame numbers, not addresses: it rounds a pfn down to the first one of its section. */
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
#define MAX_PHYSMEM_BITS 48
#define SECTIONS_SHIFT (MAX_PHYSMEM_BITS - SECTION_SIZE_BITS)
#define NR_MEM_SECTIONS (1UL << SECTIONS_SHIFT)
#define SECTIONS_PER_ROOT 256UL
#define NR_SECTION_ROOTS (NR_MEM_SECTIONS / SECTIONS_PER_ROOT)
#define SUBSECTION_SHIFT 21
#define PFN_SUBSECTION_SHIFT (SUBSECTION_SHIFT - PAGE_SHIFT)
#define PAGES_PER_SUBSECTION (1UL << PFN_SUBSECTION_SHIFT)
#define SUBSECTIONS_PER_SECTION (1UL << (SECTION_SIZE_BITS - SUBSECTION_SHIFT))
#define PAGEBLOCKS_PER_SECTION (PAGES_PER_SECTION / pageblock_nr_pages)
#define NR_PAGEBLOCK_BITS 4

#define SECTION_MARKED_PRESENT 0x1UL
#define SECTION_HAS_MEM_MAP 0x2UL
#define SECTION_IS_ONLINE 0x4UL
#define SECTION_IS_EARLY 0x8UL
#define SECTION_MAP_LAST_BIT 4
/* The low four bits of section_mem_map hold the flags above, and this mask keeps the rest. The
   coded map value must therefore have its low four bits clear. */
#define SECTION_MAP_MASK (~((1UL << SECTION_MAP_LAST_BIT) - 1))
#define SECTION_NID_SHIFT 3

struct mem_section_usage {
	unsigned long subsection_map[SUBSECTIONS_PER_SECTION / BITS_PER_LONG];
	/* With 4 KiB pages a section has 262144 pages, hence 256 pageblocks of 4 bits each: 1024 bits,
	   or 128 bytes. The subsection map adds 512 bits, or 64 bytes, which gives the 192 asserted
	   below. */
	unsigned long pageblock_flags[PAGEBLOCKS_PER_SECTION * NR_PAGEBLOCK_BITS / BITS_PER_LONG];
};
static_assert(sizeof(struct mem_section_usage) == 192, "section usage records are 192 bytes");

struct mem_section {
	unsigned long section_mem_map;
	struct mem_section_usage *usage;
};

/* Pageblock bits: three for the migrate type, then compaction's skip hint. */
enum pageblock_bits {
	PB_migrate,
	PB_migrate_end = PB_migrate + 3 - 1,
	PB_migrate_skip,
	NR_PAGEBLOCK_BITS_ENUM,
};
/* Bits 0 to 2, the value 7. The skip hint in bit 3 stays outside, so reading or writing a type
   through this mask leaves the hint alone. */
#define MIGRATETYPE_MASK ((1UL << (PB_migrate_end + 1)) - 1)

__BEGIN_DECLS
extern struct pglist_data contig_page_data;
/* Two levels: an array of root pointers, each leading to 256 section records. A root may be null,
   and so may the array itself, so look sections up through __nr_to_section. */
extern struct mem_section **mem_section;
extern unsigned long __highest_present_section_nr;
extern int page_group_by_mobility_disabled;
extern const char *const migratetype_names[MIGRATE_TYPES];
extern const char *const zone_name_table[MAX_NR_ZONES];
extern atomic_long_t _totalram_pages;
extern unsigned long totalreserve_pages;
extern unsigned long totalcma_pages;

bool pfn_valid(unsigned long pfn);
unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
				      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
			     unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);
unsigned long __section_nr(struct mem_section *ms);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
size_t mem_section_usage_size(void);
__END_DECLS

#define NODE_DATA(nid) (&contig_page_data)
#define first_online_pgdat() (&contig_page_data)

/* pfn and descriptor convert through the linear memory map. */
#define pfn_to_page(pfn) (vmemmap + (pfn))
#define page_to_pfn(page) ((unsigned long)((page) - vmemmap))
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	/* The tests must stay in this order, since the bound on nr is what keeps the root index inside
	   the array. Section 300, for example, is entry 44 of root 1. Out-of-range numbers and absent
	   roots give NULL. */
	if (!mem_section || nr >= NR_MEM_SECTIONS || !mem_section[nr / SECTIONS_PER_ROOT])
		return NULL;
	return &mem_section[nr / SECTIONS_PER_ROOT][nr % SECTIONS_PER_ROOT];
}
static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}
static inline bool valid_section(const struct mem_section *ms)
{
	/* Accepts the NULL of a failed lookup, so it can wrap __pfn_to_section directly. It tests for
	   a memory map, which is a separate bit from being present. */
	return ms && (ms->section_mem_map & SECTION_HAS_MEM_MAP);
}
static inline bool present_section(const struct mem_section *ms)
{
	return ms && (ms->section_mem_map & SECTION_MARKED_PRESENT);
}
static inline bool early_section(const struct mem_section *ms)
{
	return ms && (ms->section_mem_map & SECTION_IS_EARLY);
}

static inline enum zone_type page_zonenum(const struct page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline int page_zone_id(const struct page *page) { return (int)page_zonenum(page); }
static inline struct zone *page_zone(const struct page *page)
{
	/* Relies on set_page_zone having stored the zone number in the page's flags; the number is
	   used as an index without a check. */
	return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline pg_data_t *page_pgdat(const struct page *page) { return &contig_page_data; }
static inline int page_to_nid(const struct page *page) { return 0; }
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
	/* The old number is cleared first, as OR-ing alone would mix the two. These are plain,
	   non-atomic updates of the whole flags word, so nothing else may change this page's flags
	   meanwhile. */
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}
static inline int zone_idx(const struct zone *zone) { return (int)(zone - zone->zone_pgdat->node_zones); }
static inline unsigned long zone_end_pfn(const struct zone *zone)
{
	/* One past the last frame. The span includes any holes, so a frame inside it need not have
	   memory behind it. */
	return zone->zone_start_pfn + zone->spanned_pages;
}
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline unsigned long zone_managed_pages(const struct zone *zone)
{
	return (unsigned long)atomic_long_read(&zone->managed_pages);
}
static inline bool populated_zone(const struct zone *zone) { return zone->present_pages != 0; }
/* Differs from populated_zone, which looks at present pages: a zone may have memory present and
   yet no managed pages. */
static inline bool managed_zone(const struct zone *zone) { return zone_managed_pages(zone) != 0; }
static inline bool has_isolate_pageblock(const struct zone *zone) { return zone->nr_isolate_pageblock != 0; }

/* The boost is added to all the marks alike: a minimum of 1000 pages with a boost of 200 reads as
   1200. Code that reads _watermark directly misses it. */
static inline unsigned long min_wmark_pages(const struct zone *z) { return z->_watermark[WMARK_MIN] + z->watermark_boost; }
static inline unsigned long low_wmark_pages(const struct zone *z) { return z->_watermark[WMARK_LOW] + z->watermark_boost; }
static inline unsigned long high_wmark_pages(const struct zone *z) { return z->_watermark[WMARK_HIGH] + z->watermark_boost; }
static inline unsigned long wmark_pages(const struct zone *z, int i) { return z->_watermark[i] + z->watermark_boost; }

static inline int get_pageblock_migratetype(struct page *page)
{
	/* Passes the index of the field's last bit along with a mask aligned to bit 0, so the result
	   is the migrate type itself. */
	return (int)get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK);
}
/* For callers that already have the frame number; page and pfn must describe the same frame. */
static inline int get_pfnblock_migratetype(struct page *page, unsigned long pfn)
{
	return (int)get_pfnblock_flags_mask(page, pfn, PB_migrate_end, MIGRATETYPE_MASK);
}

static inline struct zone *zonelist_zone(const struct zoneref *z) { return z->zone; }
static inline int zonelist_zone_idx(const struct zoneref *z) { return z->zone_idx; }

#define for_each_zone(zone) \
	for (zone = contig_page_data.node_zones; zone < contig_page_data.node_zones + MAX_NR_ZONES; zone++)
/* The caller's statement becomes the else branch, so an else written after the loop cannot attach
   to the hidden if. */
#define for_each_populated_zone(zone) \
	for_each_zone(zone) if (!populated_zone(zone)) ; else

/* The zonerefs of a zonelist at or below a highest zone index. */
static inline struct zoneref *first_zones_zonelist(struct zonelist *zl, int highest_zoneidx)
{
	struct zoneref *z = zl->_zonerefs;
	while (z->zone && z->zone_idx > highest_zoneidx)
		z++;
	/* When no zone qualifies, this is the terminating entry with a null zone, not a null pointer,
	   so callers test z->zone. */
	return z;
}
static inline struct zoneref *next_zones_zonelist(struct zoneref *z, int highest_zoneidx)
{
	/* Tests z itself before moving, so an entry that already qualifies is returned unchanged. To
	   advance, pass z + 1, as the loop below does on each step. */
	while (z->zone && z->zone_idx > highest_zoneidx)
		z++;
	return z;
}
/* Starts at the caller's current z, which is visited too if it qualifies. Both zone and z are
   assigned and highidx is evaluated on every step, so pass plain variables. */
#define for_next_zone_zonelist(zone, z, highidx)                                           \
	for (z = next_zones_zonelist(z, highidx), zone = z->zone; zone;                     \
	     z = next_zones_zonelist(z + 1, highidx), zone = z->zone)

#endif
