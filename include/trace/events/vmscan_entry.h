/* Trace events of the reclaim entry points and kswapd, system "vmscan".
 * mm/vmscan_entry.cpp defines them. */
#ifndef TRACE_EVENTS_VMSCAN_ENTRY_H
#define TRACE_EVENTS_VMSCAN_ENTRY_H

#include <ombri/gfp.h>
#include <ombri/trace_print_flags.h>

/* Same group name as in vmscan.h and vmscan_lru.h. Begin and end are separate events here, and the
   end records carry no node or order, so a reader pairs them by the task that emitted them. */
#define TRACE_SYSTEM vmscan
#include <ombri/trace_event_define.h>

#ifndef show_gfp_flags
/* The same macro stands in vmscan.h under the same guard, and whichever header is included first
   supplies it, so the two texts must stay alike. Zero is tested first because a mask with no bits
   would otherwise print as nothing. It uses p from the surrounding print code and evaluates flags
   twice, so it belongs inside TP_printk only. */
#define show_gfp_flags(flags) \
	((flags) ? trace_print_flags_seq(p, "|", (unsigned long)(flags), gfpflag_names) : "none")
#endif

/* The node number is the whole record; the next mm_vmscan_kswapd_wake with the same nid ends the
   sleep. */
TRACE_EVENT(mm_vmscan_kswapd_sleep,
	TP_PROTO(int nid),
	TP_ARGS(nid),
	TP_STRUCT__entry(__field(int, nid)),
	TP_fast_assign(__entry->nid = nid;),
	TP_printk("nid=%d", __entry->nid));

/* zid is stored but left out of the printed line, so only readers of the raw record see it. */
TRACE_EVENT(mm_vmscan_kswapd_wake,
	TP_PROTO(int nid, int zid, int order),
	TP_ARGS(nid, zid, order),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(int, zid)
		__field(int, order)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->zid = zid;
		__entry->order = order;
	),
	TP_printk("nid=%d order=%d", __entry->nid, __entry->order));

/* Differs from mm_vmscan_kswapd_wake by the allocation mask, which shows what kind of request
   asked for the wakeup. Here too zid is in the record and not in the text. */
TRACE_EVENT(mm_vmscan_wakeup_kswapd,
	TP_PROTO(int nid, int zid, int order, gfp_t gfp_flags),
	TP_ARGS(nid, zid, order, gfp_flags),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(int, zid)
		__field(int, order)
		__field(gfp_t, gfp_flags)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->zid = zid;
		__entry->order = order;
		__entry->gfp_flags = gfp_flags;
	),
	TP_printk("nid=%d order=%d gfp_flags=%s", __entry->nid, __entry->order, show_gfp_flags(__entry->gfp_flags)));

/* Class for the start of a reclaim run: the order and the raw mask, with names looked up at print
   time. No node is recorded. */
DECLARE_EVENT_CLASS(mm_vmscan_direct_reclaim_begin_template,
	TP_PROTO(int order, gfp_t gfp_flags),
	TP_ARGS(order, gfp_flags),
	TP_STRUCT__entry(
		__field(int, order)
		__field(gfp_t, gfp_flags)
	),
	TP_fast_assign(
		__entry->order = order;
		__entry->gfp_flags = gfp_flags;
	),
	TP_printk("order=%d gfp_flags=%s", __entry->order, show_gfp_flags(__entry->gfp_flags)));

/* Closed by mm_vmscan_direct_reclaim_end in the same task. */
DEFINE_EVENT(mm_vmscan_direct_reclaim_begin_template, mm_vmscan_direct_reclaim_begin,
	TP_PROTO(int order, gfp_t gfp_flags), TP_ARGS(order, gfp_flags));
/* The memory cgroup is not recorded, only order and mask; the matching end event is
   mm_vmscan_memcg_reclaim_end. */
DEFINE_EVENT(mm_vmscan_direct_reclaim_begin_template, mm_vmscan_memcg_reclaim_begin,
	TP_PROTO(int order, gfp_t gfp_flags), TP_ARGS(order, gfp_flags));
/* A separate event on the same class, so soft-limit runs can be switched on and filtered apart
   from the other two kinds. */
DEFINE_EVENT(mm_vmscan_direct_reclaim_begin_template, mm_vmscan_memcg_softlimit_reclaim_begin,
	TP_PROTO(int order, gfp_t gfp_flags), TP_ARGS(order, gfp_flags));

/* Class for the end of a run. The page count is its only field, so order and mask have to be taken
   from the begin event; a count of 0 means the run freed nothing. */
DECLARE_EVENT_CLASS(mm_vmscan_direct_reclaim_end_template,
	TP_PROTO(unsigned long nr_reclaimed),
	TP_ARGS(nr_reclaimed),
	TP_STRUCT__entry(__field(unsigned long, nr_reclaimed)),
	TP_fast_assign(__entry->nr_reclaimed = nr_reclaimed;),
	TP_printk("nr_reclaimed=%lu", __entry->nr_reclaimed));

DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_direct_reclaim_end,
	TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed));
DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_memcg_reclaim_end,
	TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed));
DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_memcg_softlimit_reclaim_end,
	TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed));
/* Its begin event is the stand-alone mm_vmscan_node_reclaim_begin, which also records a node and
   so can't use the begin class. */
DEFINE_EVENT(mm_vmscan_direct_reclaim_end_template, mm_vmscan_node_reclaim_end,
	TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed));

/* Defined for the trace files; there is no node-local reclaim to emit it. */
TRACE_EVENT(mm_vmscan_node_reclaim_begin,
	TP_PROTO(int nid, int order, gfp_t gfp_flags),
	TP_ARGS(nid, order, gfp_flags),
	TP_STRUCT__entry(
		__field(int, nid)
		__field(int, order)
		__field(gfp_t, gfp_flags)
	),
	TP_fast_assign(
		__entry->nid = nid;
		__entry->order = order;
		__entry->gfp_flags = gfp_flags;
	),
	TP_printk("nid=%d order=%d gfp_flags=%s", __entry->nid, __entry->order, show_gfp_flags(__entry->gfp_flags)));

#endif
