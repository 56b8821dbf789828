/* Zone, node and event counters of the memory subsystem.
 *
 * Each CPU keeps a small signed difference per zone and node item and folds it into the
 * shared atomic counters only when it crosses that CPU's threshold, so the hot paths touch
 * one byte of their own; event counts stay per CPU and are summed when read. Shared
 * counters can be briefly negative while differences are outstanding: readers clamp at 0. */
#ifndef OMBRI_VMSTAT_H
#define OMBRI_VMSTAT_H

#include <ombri/mmzone.h>
#include <ombri/percpu.h>
#include <ombri/irqflags.h>
#include <ombri/preempt.h>

struct ctl_table;
struct workqueue_struct;

enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PGPGOUTCLEAN,
	PSWPIN,
	PSWPOUT,
	PGALLOC_NORMAL,
	PGALLOC_MOVABLE,
	ALLOCSTALL_NORMAL,
	ALLOCSTALL_MOVABLE,
	PGSKIP_NORMAL,
	PGSKIP_MOVABLE,
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGLAZYFREE,
	PGFAULT,
	PGMAJFAULT,
	PGLAZYFREED,
	PGREFILL,
	PGSTEAL_KSWAPD,
	PGSTEAL_DIRECT,
	PGSCAN_KSWAPD,
	PGSCAN_DIRECT,
	PGSCAN_DIRECT_THROTTLE,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	OOM_KILL,
	PGMIGRATE_SUCCESS,
	PGMIGRATE_FAIL,
	COMPACTMIGRATE_SCANNED,
	COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	KCOMPACTD_WAKE,
	KCOMPACTD_MIGRATE_SCANNED,
	KCOMPACTD_FREE_SCANNED,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	THP_FAULT_ALLOC,
	THP_FAULT_FALLBACK,
	THP_COLLAPSE_ALLOC,
	THP_COLLAPSE_ALLOC_FAILED,
	THP_FILE_ALLOC,
	THP_FILE_MAPPED,
	THP_SPLIT_PAGE,
	THP_SPLIT_PAGE_FAILED,
	THP_DEFERRED_SPLIT_PAGE,
	THP_SPLIT_PMD,
	THP_ZERO_PAGE_ALLOC,
	THP_ZERO_PAGE_ALLOC_FAILED,
	THP_SWPOUT,
	THP_SWPOUT_FALLBACK,
	SWAP_RA,
	SWAP_RA_HIT,
	SPECULATIVE_PGFAULT_ANON,
	SPECULATIVE_PGFAULT_FILE,
	NR_VM_EVENT_ITEMS,
};
static_assert(NR_VM_EVENT_ITEMS == 70, "event counters");

/* The two computed items between the node items and the events in the report. */
enum writeback_stat_item {
	NR_DIRTY_THRESHOLD,
	NR_DIRTY_BG_THRESHOLD,
	NR_VM_WRITEBACK_STAT_ITEMS,
};

#define NR_VMSTAT_ITEMS (NR_VM_ZONE_STAT_ITEMS + NR_VM_NODE_STAT_ITEMS + NR_VM_WRITEBACK_STAT_ITEMS + NR_VM_EVENT_ITEMS)
static_assert(NR_VMSTAT_ITEMS == 119, "the vmstat report holds 119 values");

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

__BEGIN_DECLS
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];
extern int sysctl_stat_interval;
extern struct workqueue_struct *mm_percpu_wq;

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void dec_zone_state(struct zone *zone, enum zone_stat_item item);

void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);
void refresh_zone_stat_thresholds(void);
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *));
void cpu_vm_stats_fold(int cpu);
/* Folds this CPU's differences; the number of items that changed. */
int cpu_vm_stats_refresh(bool do_pagesets);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
void quiet_vmstat(void);
int fragmentation_index(struct zone *zone, unsigned int order);
int vmstat_refresh(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* The /proc/vmstat values in vmstat_text order, into an array of NR_VMSTAT_ITEMS. */
void vmstat_fill(unsigned long *v);
/* Start-up after the secondary CPUs: mm_percpu_wq, the hot-plug states, the folding work. */
void mm_internals_setup(void);
__END_DECLS

static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	raw_cpu_ptr(&vm_event_states)->event[item] += (unsigned long)delta;
}
static inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
/* Interrupts may count on this CPU too, so the plain forms keep them out of the update. */
static inline void count_vm_events(enum vm_event_item item, long delta)
{
	unsigned long flags;
	local_irq_save(flags);
	__count_vm_events(item, delta);
	local_irq_restore(flags);
}
static inline void count_vm_event(enum vm_event_item item) { count_vm_events(item, 1); }
#define __count_zid_vm_events(item, zid, delta) __count_vm_events((enum vm_event_item)(item##_NORMAL + (zid)), delta)

static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	long x = atomic_long_read(&vm_zone_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long node_page_state(const struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	long x = atomic_long_read(&vm_node_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
/* Exact but slower: adds every online CPU's outstanding difference. */
static inline unsigned long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		x += (*zone->pageset)[cpu].vm_stat_diff[item];
	return x < 0 ? 0 : (unsigned long)x;
}

static inline void __mod_zone_freepage_state(struct zone *zone, int nr_pages, int migratetype)
{
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
	if (is_migrate_cma(migratetype))
		__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, nr_pages);
}

#endif
