// The memory reports at the proc root: "vmstat" (every counter by name), "zoneinfo" (each
// zone's counters, watermarks and per-CPU lists), "buddyinfo" (free blocks per order),
// "pagetypeinfo" (free blocks per migrate type, and page blocks per type) and "vmallocinfo"
// (the busy ranges of the vmalloc window). Free-area data is read under each zone's lock.
#include "internal.h"

#include <ombri/init.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/nodemask.h>
#include <ombri/cpumask.h>
#include <ombri/sched.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/vmalloc.h>
#include <ombri/vmstat.h>

namespace {

// Reclaim passes that freed nothing after which kswapd leaves a node alone.
constexpr int kReclaimGiveUp = 16;

// ---- vmstat: one record per counter, from a snapshot taken when the walk starts ----

void *vmstat_start(struct seq_file *m, loff_t *pos)
{
	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	auto *v = static_cast<unsigned long *>(kmalloc_array(NR_VMSTAT_ITEMS, sizeof(unsigned long), GFP_KERNEL));
	m->private_ = v;
	if (!v)
		return ERR_PTR(-ENOMEM);
	vmstat_fill(v);
	return v + *pos;
}

void *vmstat_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(*pos)++;
	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	return static_cast<unsigned long *>(m->private_) + *pos;
}

int vmstat_show(struct seq_file *m, void *arg)
{
	auto *l = static_cast<unsigned long *>(arg);
	unsigned long off = (unsigned long)(l - static_cast<unsigned long *>(m->private_));
	seq_puts(m, vmstat_text[off]);
	seq_put_decimal_ull(m, " ", *l);
	seq_putc(m, '\n');
	return 0;
}

void vmstat_stop(struct seq_file *m, void *arg)
{
	kfree(m->private_);
	m->private_ = nullptr;
}

const struct seq_operations vmstat_op = {
	.start = vmstat_start,
	.stop = vmstat_stop,
	.next = vmstat_next,
	.show = vmstat_show,
};

// ---- the zone reports: one record for the (single) node, walking its zones ----

void *node_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : first_online_pgdat(); }
void *node_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return nullptr;
}
void node_stop(struct seq_file *, void *) {}

template <typename Show>
void for_each_zone_locked(pg_data_t *pgdat, bool populated_only, Show show)
{
	for (struct zone *zone = pgdat->node_zones; zone < pgdat->node_zones + MAX_NR_ZONES; zone++) {
		if (populated_only && !populated_zone(zone))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		show(zone, &flags);
		spin_unlock_irqrestore(&zone->lock, flags);
	}
}

int buddyinfo_show(struct seq_file *m, void *arg)
{
	pg_data_t *pgdat = static_cast<pg_data_t *>(arg);
	for_each_zone_locked(pgdat, true, [&](struct zone *zone, unsigned long *) {
		seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
		for (int order = 0; order < MAX_ORDER; order++)
			seq_printf(m, "%6lu ", zone->free_area[order].nr_free);
		seq_putc(m, '\n');
	});
	return 0;
}

const struct seq_operations buddyinfo_op = {
	.start = node_start,
	.stop = node_stop,
	.next = node_next,
	.show = buddyinfo_show,
};

bool is_first_populated_zone(pg_data_t *pgdat, struct zone *zone)
{
	for (struct zone *z = pgdat->node_zones; z < zone; z++)
		if (populated_zone(z))
			return false;
	return populated_zone(zone);
}

int zoneinfo_show(struct seq_file *m, void *arg)
{
	pg_data_t *pgdat = static_cast<pg_data_t *>(arg);
	for_each_zone_locked(pgdat, false, [&](struct zone *zone, unsigned long *) {
		seq_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
		if (is_first_populated_zone(pgdat, zone)) {
			seq_puts(m, "\n  per-node stats");
			for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
				seq_printf(m, "\n      %-12s %lu", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
					   node_page_state(pgdat, (enum node_stat_item)i));
		}
		seq_printf(m,
			   "\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu"
			   "\n        spanned  %lu\n        present  %lu\n        managed  %lu",
			   zone_page_state(zone, NR_FREE_PAGES), min_wmark_pages(zone), low_wmark_pages(zone),
			   high_wmark_pages(zone), zone->spanned_pages, zone->present_pages,
			   (unsigned long)atomic_long_read(&zone->managed_pages));
		seq_printf(m, "\n        protection: (%ld", zone->lowmem_reserve[0]);
		for (int i = 1; i < MAX_NR_ZONES; i++)
			seq_printf(m, ", %ld", zone->lowmem_reserve[i]);
		seq_putc(m, ')');
		if (!populated_zone(zone)) {
			seq_putc(m, '\n');
			return;
		}
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			seq_printf(m, "\n      %-12s %lu", vmstat_text[i], zone_page_state(zone, (enum zone_stat_item)i));
		seq_puts(m, "\n  pagesets");
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			struct per_cpu_pageset *pset = &(*zone->pageset)[cpu];
			seq_printf(m, "\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i",
				   (int)cpu, pset->pcp.count, pset->pcp.high, pset->pcp.batch);
			seq_printf(m, "\n  vm stats threshold: %d", (int)pset->stat_threshold);
		}
		seq_printf(m, "\n  node_unreclaimable:  %u\n  start_pfn:           %lu",
			   pgdat->kswapd_failures >= kReclaimGiveUp ? 1u : 0u, zone->zone_start_pfn);
		seq_putc(m, '\n');
	});
	return 0;
}

const struct seq_operations zoneinfo_op = {
	.start = node_start,
	.stop = node_stop,
	.next = node_next,
	.show = zoneinfo_show,
};

// Free lists are counted up to this many blocks; a longer list shows as ">100000".
constexpr unsigned long kFreeListCountLimit = 100000;

int pagetypeinfo_show(struct seq_file *m, void *arg)
{
	pg_data_t *pgdat = static_cast<pg_data_t *>(arg);
	if (!node_isset(pgdat->node_id, &node_states_memory))
		return 0;
	seq_printf(m, "Page block order: %d\n", pageblock_order);
	seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_putc(m, '\n');

	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (int order = 0; order < MAX_ORDER; order++)
		seq_printf(m, "%6d ", order);
	seq_putc(m, '\n');
	for_each_zone_locked(pgdat, true, [&](struct zone *zone, unsigned long *flags) {
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
			seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name,
				   migratetype_names[mtype]);
			for (int order = 0; order < MAX_ORDER; order++) {
				unsigned long freecount = 0;
				bool overflow = false;
				struct list_head *pos;
				list_for_each(pos, &zone->free_area[order].free_list[mtype]) {
					if (++freecount >= kFreeListCountLimit) {
						overflow = true;
						break;
					}
				}
				seq_printf(m, "%s%6lu ", overflow ? ">" : "", freecount);
				// Long lists would hold interrupts off: let them in between orders.
				spin_unlock_irqrestore(&zone->lock, *flags);
				cond_resched();
				spin_lock_irqsave(&zone->lock, *flags);
			}
			seq_putc(m, '\n');
		}
	});

	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		seq_printf(m, "%12s ", migratetype_names[mtype]);
	seq_putc(m, '\n');
	for (struct zone *zone = pgdat->node_zones; zone < pgdat->node_zones + MAX_NR_ZONES; zone++) {
		if (!populated_zone(zone))
			continue;
		unsigned long count[MIGRATE_TYPES] = {};
		unsigned long end = zone->zone_start_pfn + zone->spanned_pages;
		for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn += pageblock_nr_pages) {
			if (!pfn_valid(pfn))
				continue;
			struct page *page = pfn_to_page(pfn);
			if (page_zone(page) != zone)
				continue;
			int mtype = get_pageblock_migratetype(page);
			if (mtype >= 0 && mtype < MIGRATE_TYPES)
				count[mtype]++;
		}
		seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
			seq_printf(m, "%12lu ", count[mtype]);
		seq_putc(m, '\n');
	}
	return 0;
}

const struct seq_operations pagetypeinfo_op = {
	.start = node_start,
	.stop = node_stop,
	.next = node_next,
	.show = pagetypeinfo_show,
};

// The whole vmalloc report is made under the area lock in one pass; a buffer it overflows
// is handed back for a larger one.
int vmallocinfo_show(struct seq_file *m, void *)
{
	char *buf;
	size_t room = seq_get_buf(m, &buf);
	size_t len = vmallocinfo_print(buf, room);
	seq_commit(m, len < room ? (int)len : -1);
	return 0;
}

} // namespace

int __init proc_mm_reports_init(void)
{
	proc_create_seq("buddyinfo", 0444, NULL, &buddyinfo_op);
	proc_create_seq("pagetypeinfo", 0400, NULL, &pagetypeinfo_op);
	proc_create_seq("vmstat", 0444, NULL, &vmstat_op);
	proc_create_seq("zoneinfo", 0444, NULL, &zoneinfo_op);
	proc_create_single("vmallocinfo", 0400, NULL, vmallocinfo_show);
	return 0;
}
fs_initcall(proc_mm_reports_init);
