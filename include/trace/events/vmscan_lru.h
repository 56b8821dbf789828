/* Trace events of LRU scanning, system "vmscan". mm/vmscan.cpp defines them. */
#ifndef TRACE_EVENTS_VMSCAN_LRU_H
#define TRACE_EVENTS_VMSCAN_LRU_H

#include <ombri/mm.h>
#include <ombri/trace_print_flags.h>

/* Shares the group with vmscan.h and vmscan_entry.h. The events here store plain counts and flag
   words, and the macros below turn those into text when a record is printed. */
#define TRACE_SYSTEM vmscan
#include <ombri/trace_event_define.h>

/* Each RECLAIM_WB value is a bit of its own, so a page type and a writeback mode can share one
   reclaim_flags word and be split again by __print_flags. The values are visible in raw records,
   so changing one changes what existing readers see. */
#define RECLAIM_WB_ANON 0x0001u
#define RECLAIM_WB_FILE 0x0002u
#define RECLAIM_WB_MIXED 0x0010u
#define RECLAIM_WB_SYNC 0x0004u
#define RECLAIM_WB_ASYNC 0x0008u

/* Builds the flag word from a yes-or-no file argument and always adds the ASYNC bit: file pages
   give 0x0002 | 0x0008 = 0x000a, anonymous ones 0x0001 | 0x0008 = 0x0009. Any nonzero argument
   counts as file. */
#define trace_reclaim_flags(file) (((file) ? RECLAIM_WB_FILE : RECLAIM_WB_ANON) | RECLAIM_WB_ASYNC)
/* The page type alone, for an event that says nothing about writeback: 0x0002 for file, 0x0001 for
   anonymous. */
#define trace_lru_type_flag(file) ((file) ? RECLAIM_WB_FILE : RECLAIM_WB_ANON)

/* 0x000a prints as RECLAIM_WB_FILE|RECLAIM_WB_ASYNC. Zero is handled apart, since __print_flags
   would print nothing for it. The argument is evaluated twice, so pass a plain field. */
#define show_reclaim_flags(flags)                                                                           \
	((flags) ? __print_flags(flags, "|", {RECLAIM_WB_ANON, "RECLAIM_WB_ANON"},                       \
				 {RECLAIM_WB_FILE, "RECLAIM_WB_FILE"}, {RECLAIM_WB_MIXED, "RECLAIM_WB_MIXED"}, \
				 {RECLAIM_WB_SYNC, "RECLAIM_WB_SYNC"}, {RECLAIM_WB_ASYNC, "RECLAIM_WB_ASYNC"}) \
		 : "RECLAIM_WB_NONE")

/* The numbers are written out rather than taken from the LRU list enum, so they must follow its
   order: the file lists are the anonymous ones plus 2, and active is inactive plus 1. If a list is
   added or moved there, this table has to change with it, or records will carry wrong names. */
#define show_lru_name(lru)                                                                                   \
	__print_symbolic(lru, {0, "inactive_anon"}, {1, "active_anon"}, {2, "inactive_file"}, {3, "active_file"}, \
			 {4, "unevictable"})

/* One record sums up a whole isolation pass, not a single page, so it has to fire after the scan,
   when the counts are final. All values come from the arguments, and no list or page is touched.
   lru is stored as a number and named only in print. The printed order differs from the field
   order, so parse the text by its labels. */
TRACE_EVENT(mm_vmscan_lru_isolate,
	TP_PROTO(int classzone_idx, int order, unsigned long nr_requested, unsigned long nr_scanned,
		 unsigned long nr_skipped, unsigned long nr_taken, unsigned int isolate_mode, int lru),
	TP_ARGS(classzone_idx, order, nr_requested, nr_scanned, nr_skipped, nr_taken, isolate_mode, lru),
	TP_STRUCT__entry(
		__field(int, classzone_idx)
		__field(int, order)
		__field(unsigned long, nr_requested)
		__field(unsigned long, nr_scanned)
		__field(unsigned long, nr_skipped)
		__field(unsigned long, nr_taken)
		__field(unsigned int, isolate_mode)
		__field(int, lru)
	),
	TP_fast_assign(
		__entry->classzone_idx = classzone_idx;
		__entry->order = order;
		__entry->nr_requested = nr_requested;
		__entry->nr_scanned = nr_scanned;
		__entry->nr_skipped = nr_skipped;
		__entry->nr_taken = nr_taken;
		__entry->isolate_mode = isolate_mode;
		__entry->lru = lru;
	),
	TP_printk("isolate_mode=%d classzone=%d order=%d nr_requested=%lu nr_scanned=%lu nr_skipped=%lu nr_taken=%lu lru=%s",
		  __entry->isolate_mode, __entry->classzone_idx, __entry->order, __entry->nr_requested,
		  __entry->nr_scanned, __entry->nr_skipped, __entry->nr_taken, show_lru_name(__entry->lru)));

/* The page is stored as its frame number, and the pointer in the text is worked out from it again
   by pfn_to_page(), so the two can't disagree. The type comes from PageSwapBacked: a swap-backed
   page gives file = 0 and the word 0x0009. Shared memory pages are swap-backed, so they are
   reported as anonymous even though they belong to a file. */
TRACE_EVENT(mm_vmscan_writepage,
	TP_PROTO(struct page *page),
	TP_ARGS(page),
	TP_STRUCT__entry(
		__field(unsigned long, pfn)
		__field(int, reclaim_flags)
	),
	TP_fast_assign(
		__entry->pfn = page_to_pfn(page);
		__entry->reclaim_flags = (int)trace_reclaim_flags(!PageSwapBacked(page));
	),
	TP_printk("page=%p pfn=%lu flags=%s", pfn_to_page(__entry->pfn), __entry->pfn,
		  show_reclaim_flags(__entry->reclaim_flags)));

/* The figures in stat are copied one by one when the event fires, so stat must be complete by then
   and need not live any longer. nr_activate[0] is the anonymous count and nr_activate[1] the file
   count, as the printed labels show; the two are split into plain fields so that each can be
   filtered on. The flag word from trace_reclaim_flags() gives the list's type and always has the
   ASYNC bit. */
TRACE_EVENT(mm_vmscan_lru_shrink_inactive,
	TP_PROTO(int nid, unsigned long nr_scanned, unsigned long nr_reclaimed, struct reclaim_stat *stat, int priority,
		 int file),
	TP_ARGS(nid, nr_scanned, nr_reclaimed, stat, priority, file),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(unsigned long, nr_scanned)
		__field(unsigned long, nr_reclaimed)
		__field(unsigned long, nr_dirty)
		__field(unsigned long, nr_writeback)
		__field(unsigned long, nr_congested)
		__field(unsigned long, nr_immediate)
		__field(unsigned int, nr_activate0)
		__field(unsigned int, nr_activate1)
		__field(unsigned long, nr_ref_keep)
		__field(unsigned long, nr_unmap_fail)
		__field(int, priority)
		__field(int, reclaim_flags)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->nr_scanned = nr_scanned;
		__entry->nr_reclaimed = nr_reclaimed;
		__entry->nr_dirty = stat->nr_dirty;
		__entry->nr_writeback = stat->nr_writeback;
		__entry->nr_congested = stat->nr_congested;
		__entry->nr_immediate = stat->nr_immediate;
		__entry->nr_activate0 = stat->nr_activate[0];
		__entry->nr_activate1 = stat->nr_activate[1];
		__entry->nr_ref_keep = stat->nr_ref_keep;
		__entry->nr_unmap_fail = stat->nr_unmap_fail;
		__entry->priority = priority;
		__entry->reclaim_flags = (int)trace_reclaim_flags(file);
	),
	TP_printk("nid=%d nr_scanned=%ld nr_reclaimed=%ld nr_dirty=%ld nr_writeback=%ld nr_congested=%ld nr_immediate=%ld nr_activate_anon=%d nr_activate_file=%d nr_ref_keep=%ld nr_unmap_fail=%ld priority=%d flags=%s",
		  __entry->nid, __entry->nr_scanned, __entry->nr_reclaimed, __entry->nr_dirty, __entry->nr_writeback,
		  __entry->nr_congested, __entry->nr_immediate, __entry->nr_activate0, __entry->nr_activate1,
		  __entry->nr_ref_keep, __entry->nr_unmap_fail, __entry->priority,
		  show_reclaim_flags(__entry->reclaim_flags)));

/* The counterpart for the active list. There is no reclaim_stat here, so each count is an argument
   of its own. Four neighbouring arguments have the same type, unsigned long, so the compiler won't
   notice if a caller swaps two of them. */
TRACE_EVENT(mm_vmscan_lru_shrink_active,
	TP_PROTO(int nid, unsigned long nr_taken, unsigned long nr_active, unsigned long nr_deactivated,
		 unsigned long nr_referenced, int priority, int file),
	TP_ARGS(nid, nr_taken, nr_active, nr_deactivated, nr_referenced, priority, file),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(unsigned long, nr_taken)
		__field(unsigned long, nr_active)
		__field(unsigned long, nr_deactivated)
		__field(unsigned long, nr_referenced)
		__field(int, priority)
		__field(int, reclaim_flags)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->nr_taken = nr_taken;
		__entry->nr_active = nr_active;
		__entry->nr_deactivated = nr_deactivated;
		__entry->nr_referenced = nr_referenced;
		__entry->priority = priority;
		__entry->reclaim_flags = (int)trace_reclaim_flags(file);
	),
	TP_printk("nid=%d nr_taken=%ld nr_active=%ld nr_deactivated=%ld nr_referenced=%ld priority=%d flags=%s",
		  __entry->nid, __entry->nr_taken, __entry->nr_active, __entry->nr_deactivated, __entry->nr_referenced,
		  __entry->priority, show_reclaim_flags(__entry->reclaim_flags)));

/* Records the inputs of the balance check and not its outcome: both sizes of each list and the
   ratio are kept so that a reader can redo the comparison. The flags come from
   trace_lru_type_flag(), without the ASYNC bit, since nothing is written back here; a file list
   gives 0x0002 and prints as RECLAIM_WB_FILE alone. */
TRACE_EVENT(mm_vmscan_inactive_list_is_low,
	TP_PROTO(int nid, int reclaim_idx, unsigned long total_inactive, unsigned long inactive,
		 unsigned long total_active, unsigned long active, unsigned long ratio, int file),
	TP_ARGS(nid, reclaim_idx, total_inactive, inactive, total_active, active, ratio, file),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(int, reclaim_idx)
		__field(unsigned long, total_inactive)
		__field(unsigned long, inactive)
		__field(unsigned long, total_active)
		__field(unsigned long, active)
		__field(unsigned long, ratio)
		__field(int, reclaim_flags)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->reclaim_idx = reclaim_idx;
		__entry->total_inactive = total_inactive;
		__entry->inactive = inactive;
		__entry->total_active = total_active;
		__entry->active = active;
		__entry->ratio = ratio;
		__entry->reclaim_flags = (int)trace_lru_type_flag(file);
	),
	TP_printk("nid=%d reclaim_idx=%d total_inactive=%ld inactive=%ld total_active=%ld active=%ld ratio=%ld flags=%s",
		  __entry->nid, __entry->reclaim_idx, __entry->total_inactive, __entry->inactive, __entry->total_active,
		  __entry->active, __entry->ratio, show_reclaim_flags(__entry->reclaim_flags)));

#endif
