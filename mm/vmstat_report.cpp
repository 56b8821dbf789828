// What the counters report: the names and values of the vmstat file, the statistics
// refresh setting, the fragmentation index, and the committed-memory counter batch's
// recomputation once every CPU is up.
#include <ombri/vmstat.h>
#include <ombri/writeback.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/sysctl.h>
#include <ombri/workqueue.h>
#include <ombri/page_alloc.h>
#include <ombri/mman.h>

// Turns the counters into the values of the report: one table of names and a fill routine that
// must keep to the same order, so that name i describes value i. The order is zone items, node
// items, the two dirty thresholds, then events. The refresh handler has each CPU fold its
// differences before it looks at the shared zone counters. The fragmentation index stands apart
// and works straight from a zone's free lists.
const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
	// zone items
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
	"nr_page_table_pages", "nr_kernel_stack", "nr_shadow_call_stack_bytes", "nr_bounce", "nr_zspages",
	"nr_free_cma",
	// node items
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
	"nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
	"workingset_nodes", "workingset_refault", "workingset_activate", "workingset_restore",
	"workingset_nodereclaim", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
	"nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages",
	"nr_file_pmdmapped", "nr_anon_transparent_hugepages", "nr_unstable", "nr_vmscan_write",
	"nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written", "nr_kernel_misc_reclaimable",
	"nr_unreclaimable_pages",
	// writeback items
	"nr_dirty_threshold", "nr_dirty_background_threshold",
	// events
	"pgpgin", "pgpgout", "pgpgoutclean", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable",
	"allocstall_normal", "allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree", "pgactivate",
	"pgdeactivate", "pglazyfree", "pgfault", "pgmajfault", "pglazyfreed", "pgrefill", "pgsteal_kswapd",
	"pgsteal_direct", "pgscan_kswapd", "pgscan_direct", "pgscan_direct_throttle", "pginodesteal",
	"slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly",
	"pageoutrun", "pgrotated", "drop_pagecache", "drop_slab", "oom_kill", "pgmigrate_success",
	"pgmigrate_fail", "compact_migrate_scanned", "compact_free_scanned", "compact_isolated",
	"compact_stall", "compact_fail", "compact_success", "compact_daemon_wake",
	"compact_daemon_migrate_scanned", "compact_daemon_free_scanned", "unevictable_pgs_culled",
	"unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
	"unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded", "thp_fault_alloc",
	"thp_fault_fallback", "thp_collapse_alloc", "thp_collapse_alloc_failed", "thp_file_alloc",
	"thp_file_mapped", "thp_split_page", "thp_split_page_failed", "thp_deferred_split_page",
	"thp_split_pmd", "thp_zero_page_alloc", "thp_zero_page_alloc_failed", "thp_swpout",
	"thp_swpout_fallback", "swap_ra", "swap_ra_hit", "speculative_pgfault_anon", "speculative_pgfault_file",
};

// The caller's array must hold NR_VMSTAT_ITEMS values. The pointer walks past the zone, node and
// threshold sections, so a new item needs its name at the matching place in vmstat_text.
void vmstat_fill(unsigned long *v)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		*v++ = global_zone_page_state((enum zone_stat_item)i);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		*v++ = global_node_page_state((enum node_stat_item)i);
	unsigned long background, dirty;
	global_dirty_limits(&background, &dirty);
	*v++ = dirty;
	*v++ = background;
	// This clears and fills the whole event section without moving v, so the PGPGIN and PGPGOUT
	// indexes below count from the first event.
	all_vm_events(v);
	// The block layer counts sectors; the report speaks in KiB.
	v[PGPGIN] /= 2;
	v[PGPGOUT] /= 2;
}

int fragmentation_index(struct zone *zone, unsigned int order)
{
	if (WARN_ON_ONCE(order >= MAX_ORDER))
		return 0;
	unsigned long requested = 1UL << order;
	unsigned long total = 0, free_pages = 0, suitable = 0;
	for (unsigned int o = 0; o < MAX_ORDER; o++) {
		unsigned long blocks = zone->free_area[o].nr_free;
		total += blocks;
		free_pages += blocks << o;
		if (o >= order)
			suitable += blocks << (o - order);
	}
	if (!total)
		return 0;
	// A free block of the order exists: the allocation would succeed.
	if (suitable)
		return -1000;
	// Reached only when no free block is large enough. With 100 free single pages and order 3 this
	// is 1000 - (1000 + 100 * 1000 / 8) / 100 = 865: towards 1000 the pages exist but are
	// scattered, towards 0 there are simply too few.
	return (int)(1000 - (1000 + free_pages * 1000 / requested) / total);
}

namespace {

// cpu_vm_stats_refresh folds only the differences of the CPU it runs on, hence a work item for
// each CPU instead of one call.
void refresh_vm_stats(struct work_struct *work)
{
	(void)work;
	cpu_vm_stats_refresh(true);
}

} // namespace

int vmstat_refresh(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	(void)buffer;
	int err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;
	// Zone names come first in vmstat_text, so i fits both arrays. The loop goes on after a
	// negative counter, so each one is logged before the error is returned.
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		long val = atomic_long_read(&vm_zone_stat[i]);
		if (val < 0) {
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], val);
			err = -EINVAL;
		}
	}
	if (err)
		return err;
	// The refresh is the whole effect: a write is taken as fully consumed, and a read yields no
	// bytes.
	if (write)
		*ppos += (loff_t)*lenp;
	else
		*lenp = 0;
	return 0;
}

namespace {

// The batch again once every CPU is present (the boot's value counted one).
int __init mm_compute_batch_init(void)
{
	mm_compute_batch();
	return 0;
}

} // namespace

device_initcall(mm_compute_batch_init);
