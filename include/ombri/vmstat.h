/* Zone, node and event counters of the memory subsystem.
 *
 * PLACEHOLDER for the counter layer of the virtual-memory work (per-CPU deltas folded into
 * the zone and node counters at thresholds), until it lands (that work replaces this header's
 * bodies and mm/vmstat_placeholder.cpp, and keeps the names). Until then every update goes
 * straight to the atomic counters, so each read is exact: the per-CPU difference arrays
 * stay zero and the snapshot reads equal the plain ones. */
#ifndef OMBRI_VMSTAT_H
#define OMBRI_VMSTAT_H

#include <ombri/mmzone.h>

enum vm_event_item {
	PGALLOC,
	PGFREE,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	SLABS_SCANNED,
	PGFAULT,
	PGMAJFAULT,
	SPECULATIVE_PGFAULT_ANON,
	SPECULATIVE_PGFAULT_FILE,
	NR_VM_EVENT_ITEMS,
};

__BEGIN_DECLS
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern atomic_long_t vm_events[NR_VM_EVENT_ITEMS];
void refresh_zone_stat_thresholds(void);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
/* The memory internals that need the workqueues: mm_percpu_wq, for per-CPU page-list drains. */
void init_mm_internals(void);
extern struct workqueue_struct *mm_percpu_wq;
__END_DECLS

static inline void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	atomic_long_add(delta, &zone->vm_stat[item]);
	atomic_long_add(delta, &vm_zone_stat[item]);
}
static inline void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	__mod_zone_page_state(zone, item, delta);
}
static inline void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	atomic_long_add(delta, &pgdat->vm_stat[item]);
	atomic_long_add(delta, &vm_node_stat[item]);
}
static inline void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	__mod_node_page_state(pgdat, item, delta);
}
static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item)
{
	return zone_page_state(zone, item);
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
static inline void __count_vm_events(enum vm_event_item item, long delta) { atomic_long_add(delta, &vm_events[item]); }
static inline void count_vm_events(enum vm_event_item item, long delta) { __count_vm_events(item, delta); }
static inline void count_vm_event(enum vm_event_item item) { count_vm_events(item, 1); }
#define __count_zid_vm_events(item, zid, delta) __count_vm_events(item, delta)

static inline void __mod_zone_freepage_state(struct zone *zone, int nr_pages, int migratetype)
{
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
	if (is_migrate_cma(migratetype))
		__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, nr_pages);
}

#endif
