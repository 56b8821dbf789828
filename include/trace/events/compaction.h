/* Trace events of compaction, system "compaction". mm/compaction.cpp defines them. */
#ifndef TRACE_EVENTS_COMPACTION_H
#define TRACE_EVENTS_COMPACTION_H

#include <ombri/compaction.h>
#include <ombri/gfp.h>
#include <ombri/mmzone.h>
#include <ombri/trace_print_flags.h>

/* Turns the inputs and outcomes of compaction into trace records: frame ranges scanned, pages
   migrated, the start and end of a run, suitability answers, deferral counters, and the sleep and
   wake of kcompactd. Records keep raw numbers; the three helper macros below translate flag words,
   zone indexes and status codes into names only when a record is printed. Events that share a
   template print the same fields and differ by event name alone. */
#define TRACE_SYSTEM compaction
#include <ombri/trace_event_define.h>

/* Works only where a variable p is in scope, as in the TP_printk below, since p is not a
   parameter. Zero gives none instead of an empty text. flags is expanded twice, so pass an
   expression without side effects. */
#define compaction_gfp_flags(flags) \
	((flags) ? trace_print_flags_seq(p, "|", (unsigned long)(flags), gfpflag_names) : "none")
/* The bound check keeps an index of MAX_NR_ZONES or more from reading past zone_name_table; such
   an index prints as ?. */
#define compaction_zone_name(idx) ((idx) < MAX_NR_ZONES ? zone_name_table[(idx)] : "?")
/* The last branch has no test, so a code that is not listed prints as success. A new COMPACT_*
   code needs its own test here or it will read as success. */
#define compaction_status_name(s)                                                                  \
	((s) == COMPACT_NOT_SUITABLE_ZONE ? "not_suitable_zone" : (s) == COMPACT_SKIPPED ? "skipped" :  \
	 (s) == COMPACT_DEFERRED ? "deferred" : (s) == COMPACT_NO_SUITABLE_PAGE ? "no_suitable_page" :  \
	 (s) == COMPACT_CONTINUE ? "continue" : (s) == COMPACT_COMPLETE ? "complete" :                  \
	 (s) == COMPACT_PARTIAL_SKIPPED ? "partial_skipped" : (s) == COMPACT_CONTENDED ? "contended" :  \
	 "success")

/* Frame numbers print in hex and counts in decimal: 0x1000, 0x1200, 512 and 32 give range=(0x1000
   ~ 0x1200) nr_scanned=512 nr_taken=32. */
DECLARE_EVENT_CLASS(mm_compaction_isolate_template,
	TP_PROTO(unsigned long start_pfn, unsigned long end_pfn, unsigned long nr_scanned, unsigned long nr_taken),
	TP_ARGS(start_pfn, end_pfn, nr_scanned, nr_taken),
	TP_STRUCT__entry(
		__field(unsigned long, start_pfn)
		__field(unsigned long, end_pfn)
		__field(unsigned long, nr_scanned)
		__field(unsigned long, nr_taken)
	),
	TP_fast_assign(
		__entry->start_pfn = start_pfn;
		__entry->end_pfn = end_pfn;
		__entry->nr_scanned = nr_scanned;
		__entry->nr_taken = nr_taken;
	),
	TP_printk("range=(0x%lx ~ 0x%lx) nr_scanned=%lu nr_taken=%lu\n", __entry->start_pfn, __entry->end_pfn,
		  __entry->nr_scanned, __entry->nr_taken));

DEFINE_EVENT(mm_compaction_isolate_template, mm_compaction_isolate_migratepages,
	TP_PROTO(unsigned long start_pfn, unsigned long end_pfn, unsigned long nr_scanned, unsigned long nr_taken),
	TP_ARGS(start_pfn, end_pfn, nr_scanned, nr_taken));

DEFINE_EVENT(mm_compaction_isolate_template, mm_compaction_isolate_freepages,
	TP_PROTO(unsigned long start_pfn, unsigned long end_pfn, unsigned long nr_scanned, unsigned long nr_taken),
	TP_ARGS(start_pfn, end_pfn, nr_scanned, nr_taken));

/* The record names neither zone nor range, so the events around it are needed to tell where the
   pages were. */
TRACE_EVENT(mm_compaction_migratepages,
	TP_PROTO(unsigned long nr_migrated, unsigned long nr_failed),
	TP_ARGS(nr_migrated, nr_failed),
	TP_STRUCT__entry(
		__field(unsigned long, nr_migrated)
		__field(unsigned long, nr_failed)
	),
	TP_fast_assign(
		__entry->nr_migrated = nr_migrated;
		__entry->nr_failed = nr_failed;
	),
	TP_printk("nr_migrated=%lu nr_failed=%lu\n", __entry->nr_migrated, __entry->nr_failed));

/* The four frame numbers have the same type, so a call that swaps two of them still compiles. sync
   false prints mode=async. */
TRACE_EVENT(mm_compaction_begin,
	TP_PROTO(unsigned long zone_start, unsigned long migrate_pfn, unsigned long free_pfn, unsigned long zone_end,
		 bool sync),
	TP_ARGS(zone_start, migrate_pfn, free_pfn, zone_end, sync),
	TP_STRUCT__entry(
		__field(unsigned long, zone_start)
		__field(unsigned long, migrate_pfn)
		__field(unsigned long, free_pfn)
		__field(unsigned long, zone_end)
		__field(bool, sync)
	),
	TP_fast_assign(
		__entry->zone_start = zone_start;
		__entry->migrate_pfn = migrate_pfn;
		__entry->free_pfn = free_pfn;
		__entry->zone_end = zone_end;
		__entry->sync = sync;
	),
	TP_printk("zone_start=0x%lx migrate_pfn=0x%lx free_pfn=0x%lx zone_end=0x%lx, mode=%s\n", __entry->zone_start,
		  __entry->migrate_pfn, __entry->free_pfn, __entry->zone_end, __entry->sync ? "sync" : "async"));

/* Repeats the fields of mm_compaction_begin, so comparing the two lines shows how far migrate_pfn
   and free_pfn moved during the run. status is held as an int and named only when printed. */
TRACE_EVENT(mm_compaction_end,
	TP_PROTO(unsigned long zone_start, unsigned long migrate_pfn, unsigned long free_pfn, unsigned long zone_end,
		 bool sync, int status),
	TP_ARGS(zone_start, migrate_pfn, free_pfn, zone_end, sync, status),
	TP_STRUCT__entry(
		__field(unsigned long, zone_start)
		__field(unsigned long, migrate_pfn)
		__field(unsigned long, free_pfn)
		__field(unsigned long, zone_end)
		__field(bool, sync)
		__field(int, status)
	),
	TP_fast_assign(
		__entry->zone_start = zone_start;
		__entry->migrate_pfn = migrate_pfn;
		__entry->free_pfn = free_pfn;
		__entry->zone_end = zone_end;
		__entry->sync = sync;
		__entry->status = status;
	),
	TP_printk("zone_start=0x%lx migrate_pfn=0x%lx free_pfn=0x%lx zone_end=0x%lx, mode=%s status=%s\n",
		  __entry->zone_start, __entry->migrate_pfn, __entry->free_pfn, __entry->zone_end,
		  __entry->sync ? "sync" : "async", compaction_status_name(__entry->status)));

/* order is an exponent of two: order 9 stands for 512 contiguous pages. A gfp_mask of 0 prints as
   none. */
TRACE_EVENT(mm_compaction_try_to_compact_pages,
	TP_PROTO(int order, gfp_t gfp_mask, int prio),
	TP_ARGS(order, gfp_mask, prio),
	TP_STRUCT__entry(
		__field(int, order)
		__field(gfp_t, gfp_mask)
		__field(int, prio)
	),
	TP_fast_assign(
		__entry->order = order;
		__entry->gfp_mask = gfp_mask;
		__entry->prio = prio;
	),
	TP_printk("order=%d gfp_mask=%s priority=%d\n", __entry->order, compaction_gfp_flags(__entry->gfp_mask),
		  __entry->prio));

/* ret is looked up as a COMPACT_* code, so an error number must not be passed in its place. %-8s
   pads the zone name to eight columns, which keeps the fields after it aligned. */
DECLARE_EVENT_CLASS(mm_compaction_suitable_template,
	TP_PROTO(int nid, int idx, int order, int ret),
	TP_ARGS(nid, idx, order, ret),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(enum zone_type, idx)
		__field(int, order)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->idx = (enum zone_type)idx;
		__entry->order = order;
		__entry->ret = ret;
	),
	TP_printk("node=%d zone=%-8s order=%d ret=%s\n", __entry->nid, compaction_zone_name(__entry->idx),
		  __entry->order, compaction_status_name(__entry->ret)));

DEFINE_EVENT(mm_compaction_suitable_template, mm_compaction_finished,
	TP_PROTO(int nid, int idx, int order, int ret), TP_ARGS(nid, idx, order, ret));

DEFINE_EVENT(mm_compaction_suitable_template, mm_compaction_suitable,
	TP_PROTO(int nid, int idx, int order, int ret), TP_ARGS(nid, idx, order, ret));

/* The shift is stored as it is and expanded only in the text: defer_shift 6 prints limit=64, the
   figure to hold considered against. It must be smaller than the bit width of unsigned long for
   the shift to be defined. order_failed is the last argument but is printed before considered. */
DECLARE_EVENT_CLASS(mm_compaction_defer_template,
	TP_PROTO(int nid, int idx, int order, unsigned int considered, unsigned int defer_shift, int order_failed),
	TP_ARGS(nid, idx, order, considered, defer_shift, order_failed),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(enum zone_type, idx)
		__field(int, order)
		__field(unsigned int, considered)
		__field(unsigned int, defer_shift)
		__field(int, order_failed)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->idx = (enum zone_type)idx;
		__entry->order = order;
		__entry->considered = considered;
		__entry->defer_shift = defer_shift;
		__entry->order_failed = order_failed;
	),
	TP_printk("node=%d zone=%-8s order=%d order_failed=%d consider=%u limit=%lu\n", __entry->nid,
		  compaction_zone_name(__entry->idx), __entry->order, __entry->order_failed, __entry->considered,
		  1UL << __entry->defer_shift));

DEFINE_EVENT(mm_compaction_defer_template, mm_compaction_deferred,
	TP_PROTO(int nid, int idx, int order, unsigned int considered, unsigned int defer_shift, int order_failed),
	TP_ARGS(nid, idx, order, considered, defer_shift, order_failed));

DEFINE_EVENT(mm_compaction_defer_template, mm_compaction_defer_compaction,
	TP_PROTO(int nid, int idx, int order, unsigned int considered, unsigned int defer_shift, int order_failed),
	TP_ARGS(nid, idx, order, considered, defer_shift, order_failed));

DEFINE_EVENT(mm_compaction_defer_template, mm_compaction_defer_reset,
	TP_PROTO(int nid, int idx, int order, unsigned int considered, unsigned int defer_shift, int order_failed),
	TP_ARGS(nid, idx, order, considered, defer_shift, order_failed));

/* The node id is the only field; match it with the nid of mm_compaction_kcompactd_wake to follow
   one node's thread. */
TRACE_EVENT(mm_compaction_kcompactd_sleep,
	TP_PROTO(int nid),
	TP_ARGS(nid),
	TP_STRUCT__entry(
		__field(int, nid)
	),
	TP_fast_assign(
		__entry->nid = nid;
	),
	TP_printk("nid=%d\n", __entry->nid));

/* Both wake events give the order and the zone limit, so a request can be compared with what the
   thread wakes up to do. */
DECLARE_EVENT_CLASS(kcompactd_wake_template,
	TP_PROTO(int nid, int order, int classzone_idx),
	TP_ARGS(nid, order, classzone_idx),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(int, order)
		__field(enum zone_type, classzone_idx)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->order = order;
		__entry->classzone_idx = (enum zone_type)classzone_idx;
	),
	TP_printk("nid=%d order=%d classzone_idx=%-8s\n", __entry->nid, __entry->order,
		  compaction_zone_name(__entry->classzone_idx)));

DEFINE_EVENT(kcompactd_wake_template, mm_compaction_wakeup_kcompactd,
	TP_PROTO(int nid, int order, int classzone_idx), TP_ARGS(nid, order, classzone_idx));

DEFINE_EVENT(kcompactd_wake_template, mm_compaction_kcompactd_wake,
	TP_PROTO(int nid, int order, int classzone_idx), TP_ARGS(nid, order, classzone_idx));

#endif
