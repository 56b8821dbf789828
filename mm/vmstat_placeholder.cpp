// PLACEHOLDER: see include/ombri/vmstat.h. With every update applied to the atomic counters
// at once there are no per-CPU differences to fold or thresholds to compute.
#include <ombri/vmstat.h>
#include <ombri/workqueue.h>

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t vm_events[NR_VM_EVENT_ITEMS];

// The queue the per-CPU page-list drains run on. Reclaim drains through it, so it keeps a
// rescuer. The statistics work that will share it needs the per-CPU counters.
struct workqueue_struct *mm_percpu_wq;

void init_mm_internals(void)
{
	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
}

void refresh_zone_stat_thresholds(void) {}
void cpu_vm_stats_fold(int cpu) {}
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset) {}
