// The per-CPU counter differences, their thresholds and their folding into the shared
// zone, node and global counters.
#include <ombri/vmstat.h>
#include <ombri/cpu.h>
#include <ombri/cpuhotplug.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>
#include <ombri/page_alloc.h>
#include "internal.h"

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
int sysctl_stat_interval = HZ;
struct workqueue_struct *mm_percpu_wq;

namespace {

DEFINE_PER_CPU(struct delayed_work, cpu_vmstat_work);
struct delayed_work vmstat_shepherd_work;

// The node's per-CPU sets: before the page allocator gives them memory every CPU shares
// the boot set, whose threshold 0 makes every update fold at once.
struct per_cpu_nodestat *node_pcp(struct pglist_data *pgdat, unsigned int cpu)
{
	return &pgdat->per_cpu_nodestats[cpu];
}

void zone_fold(struct zone *zone, enum zone_stat_item item, long x)
{
	atomic_long_add(x, &zone->vm_stat[item]);
	atomic_long_add(x, &vm_zone_stat[item]);
}

void node_fold(struct pglist_data *pgdat, enum node_stat_item item, long x)
{
	atomic_long_add(x, &pgdat->vm_stat[item]);
	atomic_long_add(x, &vm_node_stat[item]);
}

// One update of a difference d with threshold t: a difference beyond ±t goes to the
// shared counters together with an overstep of m × t/2 (m is 0 for a plain delta, ±1 for a
// single step), and -m × t/2 stays behind, so that a steady stream of steps folds only
// every 1.5 × t updates. Returns what to add to the shared counters.
long diff_update(s8 *d, s8 t, long delta, int m)
{
	long x = *d + delta;
	if (x > t || x < -t) {
		long overstep = t / 2;
		*d = (s8)(-m * overstep);
		return x + m * overstep;
	}
	*d = (s8)x;
	return 0;
}

void mod_zone_diff(struct zone *zone, enum zone_stat_item item, long delta, int m)
{
	struct per_cpu_pageset *p = zone_pageset(zone, smp_processor_id());
	long z = diff_update(&p->vm_stat_diff[item], p->stat_threshold, delta, m);
	if (z)
		zone_fold(zone, item, z);
}

void mod_node_diff(struct pglist_data *pgdat, enum node_stat_item item, long delta, int m)
{
	struct per_cpu_nodestat *p = node_pcp(pgdat, smp_processor_id());
	long z = diff_update(&p->vm_node_stat_diff[item], p->stat_threshold, delta, m);
	if (z)
		node_fold(pgdat, item, z);
}

// The forms callable from any context keep interrupts out of this CPU's difference for
// the few instructions of the update, which gives what a per-CPU compare-and-exchange gives.
void mod_zone_state(struct zone *zone, enum zone_stat_item item, long delta, int m)
{
	unsigned long flags;
	local_irq_save(flags);
	mod_zone_diff(zone, item, delta, m);
	local_irq_restore(flags);
}

void mod_node_state(struct pglist_data *pgdat, enum node_stat_item item, long delta, int m)
{
	unsigned long flags;
	local_irq_save(flags);
	mod_node_diff(pgdat, item, delta, m);
	local_irq_restore(flags);
}

} // namespace

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta) { mod_zone_diff(zone, item, delta, 0); }
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	mod_node_diff(pgdat, item, delta, 0);
}
void __inc_zone_state(struct zone *zone, enum zone_stat_item item) { mod_zone_diff(zone, item, 1, 1); }
void __dec_zone_state(struct zone *zone, enum zone_stat_item item) { mod_zone_diff(zone, item, -1, -1); }
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) { mod_node_diff(pgdat, item, 1, 1); }
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item) { mod_node_diff(pgdat, item, -1, -1); }
void __inc_zone_page_state(struct page *page, enum zone_stat_item item) { __inc_zone_state(page_zone(page), item); }
void __dec_zone_page_state(struct page *page, enum zone_stat_item item) { __dec_zone_state(page_zone(page), item); }
void __inc_node_page_state(struct page *page, enum node_stat_item item) { __inc_node_state(page_pgdat(page), item); }
void __dec_node_page_state(struct page *page, enum node_stat_item item) { __dec_node_state(page_pgdat(page), item); }
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta) { mod_zone_state(zone, item, delta, 0); }
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	mod_node_state(pgdat, item, delta, 0);
}
void inc_zone_page_state(struct page *page, enum zone_stat_item item) { mod_zone_state(page_zone(page), item, 1, 1); }
void dec_zone_page_state(struct page *page, enum zone_stat_item item) { mod_zone_state(page_zone(page), item, -1, -1); }
void inc_node_page_state(struct page *page, enum node_stat_item item) { mod_node_state(page_pgdat(page), item, 1, 1); }
void dec_node_page_state(struct page *page, enum node_stat_item item) { mod_node_state(page_pgdat(page), item, -1, -1); }
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) { mod_node_state(pgdat, item, 1, 1); }
void dec_zone_state(struct zone *zone, enum zone_stat_item item) { mod_zone_state(zone, item, -1, -1); }

void all_vm_events(unsigned long *ret)
{
	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	cpus_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct vm_event_state *s = &per_cpu(vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += s->event[i];
	}
	cpus_read_unlock();
}

void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *dead = &per_cpu(vm_event_states, cpu);
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, (long)dead->event[i]);
		dead->event[i] = 0;
	}
}

// Twice the bits of the online CPU count times the bits of the zone's size in 128 MiB
// units: the error a counter can carry grows slowly with both.
int calculate_normal_threshold(struct zone *zone)
{
	unsigned long mem = zone_managed_pages(zone) >> (27 - PAGE_SHIFT);
	int threshold = 2 * fls(num_online_cpus()) * (1 + fls((unsigned int)mem));
	return min(threshold, 125);
}

// Under memory pressure the counters may drift by no more than the low watermark's margin.
int calculate_pressure_threshold(struct zone *zone)
{
	long watermark_distance = (long)(low_wmark_pages(zone) - min_wmark_pages(zone));
	long threshold = watermark_distance / (long)num_online_cpus();
	return (int)clamp(threshold, 1L, 125L);
}

void refresh_zone_stat_thresholds(void)
{
	struct pglist_data *pgdat = &contig_page_data;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		node_pcp(pgdat, cpu)->stat_threshold = 0;

	struct zone *zone;
	for_each_populated_zone(zone) {
		int threshold = calculate_normal_threshold(zone);
		for_each_online_cpu(cpu) {
			zone_pageset(zone, cpu)->stat_threshold = (s8)threshold;
			// The node's differences may drift as far as its largest zone's.
			struct per_cpu_nodestat *n = node_pcp(pgdat, cpu);
			n->stat_threshold = (s8)max((int)n->stat_threshold, threshold);
		}
		// Where the total drift could eat the low watermark's margin, the allocator reads
		// the free count exactly below this mark.
		unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
		unsigned long max_drift = num_online_cpus() * (unsigned long)threshold;
		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *))
{
	for (int i = 0; i < pgdat->nr_zones && i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!zone->percpu_drift_mark)
			continue;
		int threshold = calculate(zone);
		unsigned int cpu;
		for_each_online_cpu(cpu)
			zone_pageset(zone, cpu)->stat_threshold = (s8)threshold;
	}
}

int cpu_vm_stats_refresh(bool do_pagesets)
{
	(void)do_pagesets;
	long global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	long global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	int changes = 0;
	unsigned int cpu = get_cpu();

	struct zone *zone;
	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = zone_pageset(zone, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			s8 v = __atomic_exchange_n(&p->vm_stat_diff[i], (s8)0, __ATOMIC_RELAXED);
			if (v) {
				atomic_long_add(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
			}
		}
	}
	struct pglist_data *pgdat = &contig_page_data;
	struct per_cpu_nodestat *n = node_pcp(pgdat, cpu);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		s8 v = __atomic_exchange_n(&n->vm_node_stat_diff[i], (s8)0, __ATOMIC_RELAXED);
		if (v) {
			atomic_long_add(v, &pgdat->vm_stat[i]);
			global_node_diff[i] += v;
		}
	}
	put_cpu();

	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (global_zone_diff[i]) {
			atomic_long_add(global_zone_diff[i], &vm_zone_stat[i]);
			changes++;
		}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		if (global_node_diff[i]) {
			atomic_long_add(global_node_diff[i], &vm_node_stat[i]);
			changes++;
		}
	return changes;
}

// A dead CPU runs nothing any more, so its differences are read and cleared plainly.
void cpu_vm_stats_fold(int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		drain_zonestat(zone, zone_pageset(zone, (unsigned int)cpu));
	struct pglist_data *pgdat = &contig_page_data;
	struct per_cpu_nodestat *n = node_pcp(pgdat, (unsigned int)cpu);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		if (n->vm_node_stat_diff[i]) {
			node_fold(pgdat, (enum node_stat_item)i, n->vm_node_stat_diff[i]);
			n->vm_node_stat_diff[i] = 0;
		}
	}
}

void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (pset->vm_stat_diff[i]) {
			zone_fold(zone, (enum zone_stat_item)i, pset->vm_stat_diff[i]);
			pset->vm_stat_diff[i] = 0;
		}
	}
}

namespace {

// Only zone differences decide whether a CPU needs its fold: the node's follow them closely.
bool cpu_vm_stats_pending(unsigned int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = zone_pageset(zone, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			if (READ_ONCE(p->vm_stat_diff[i]))
				return true;
	}
	return false;
}

void vmstat_work_fn(struct work_struct *work)
{
	(void)work;
	if (cpu_vm_stats_refresh(true) && !cpu_isolated(smp_processor_id()))
		queue_delayed_work_on((int)smp_processor_id(), mm_percpu_wq, this_cpu_ptr(&cpu_vmstat_work),
				      round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

void vmstat_shepherd_fn(struct work_struct *work)
{
	(void)work;
	cpus_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct delayed_work *dw = &per_cpu(cpu_vmstat_work, cpu);
		if (!delayed_work_pending(dw) && cpu_vm_stats_pending(cpu) && !cpu_isolated(cpu))
			queue_delayed_work_on((int)cpu, mm_percpu_wq, dw, 0);
	}
	cpus_read_unlock();
	schedule_delayed_work(&vmstat_shepherd_work, round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

int vmstat_cpu_dead_cb(unsigned int cpu)
{
	(void)cpu;
	refresh_zone_stat_thresholds();
	return 0;
}

int vmstat_cpu_down_prep_cb(unsigned int cpu)
{
	cancel_delayed_work_sync(&per_cpu(cpu_vmstat_work, cpu));
	return 0;
}

} // namespace

void quiet_vmstat(void)
{
	if (system_state != SYSTEM_RUNNING)
		return;
	if (!delayed_work_pending(this_cpu_ptr(&cpu_vmstat_work)))
		return;
	if (!cpu_vm_stats_pending(smp_processor_id()))
		return;
	// The pending work stays queued: the shepherd sorts it out.
	cpu_vm_stats_refresh(false);
}

void mm_internals_setup(void)
{
	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
	int ret = cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr, vmstat_cpu_dead_cb);
	if (ret < 0)
		pr_err("vmstat: failed to register 'dead' hotplug state\n");
	ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_dead_cb,
					vmstat_cpu_down_prep_cb);
	if (ret < 0)
		pr_err("vmstat: failed to register 'online' hotplug state\n");

	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_DEFERRABLE_WORK(&per_cpu(cpu_vmstat_work, cpu), vmstat_work_fn);
	INIT_DELAYED_WORK(&vmstat_shepherd_work, vmstat_shepherd_fn);
	schedule_delayed_work(&vmstat_shepherd_work, round_jiffies_relative((unsigned long)sysctl_stat_interval));
}
