/* Trace events of reclaim, system "vmscan". mm/shrinker.cpp defines them. */
#ifndef TRACE_EVENTS_VMSCAN_H
#define TRACE_EVENTS_VMSCAN_H

#include <ombri/gfp.h>
#include <ombri/shrinker.h>
#include <ombri/trace_print_flags.h>

/* vmscan_entry.h and vmscan_lru.h use the same system name, so the events of the three headers
   form one group and no event name may appear twice among them. */
#define TRACE_SYSTEM vmscan
#include <ombri/trace_event_define.h>

#ifndef show_gfp_flags
/* Allocation flags by their shared names, "none" for no flag at all. */
#define show_gfp_flags(flags) \
	((flags) ? trace_print_flags_seq(p, "|", (unsigned long)(flags), gfpflag_names) : "none")
#endif

/* The counts are the caller's own figures, passed in ready-made; only the node and the allocation
   mask are read from sc, which must be filled in by then. scan_objects is stored so that %pS can
   name the shrinker by its function, while shr tells apart shrinkers that share one. The mask is
   stored raw and turned into names only when printed, because show_gfp_flags writes through p,
   which exists only in the print code. */
TRACE_EVENT(mm_shrink_slab_start,
	TP_PROTO(struct shrinker *shr, struct shrink_control *sc, long nr_objects_to_shrink,
		 unsigned long cache_items, unsigned long long delta, unsigned long total_scan, int priority),
	TP_ARGS(shr, sc, nr_objects_to_shrink, cache_items, delta, total_scan, priority),
	TP_STRUCT__entry(
		__field(struct shrinker *, shr)
		__field(void *, shrink)
		__field(int, nid)
		__field(long, nr_objects_to_shrink)
		__field(gfp_t, gfp_flags)
		__field(unsigned long, cache_items)
		__field(unsigned long long, delta)
		__field(unsigned long, total_scan)
		__field(int, priority)
	),
	TP_fast_assign(
		__entry->shr = shr;
		__entry->shrink = (void *)shr->scan_objects;
		__entry->nid = sc->nid;
		__entry->nr_objects_to_shrink = nr_objects_to_shrink;
		__entry->gfp_flags = sc->gfp_mask;
		__entry->cache_items = cache_items;
		__entry->delta = delta;
		__entry->total_scan = total_scan;
		__entry->priority = priority;
	),
	TP_printk("%pS %p: nid: %d objects to shrink %ld gfp_flags %s cache items %ld delta %lld total_scan %ld priority %d",
		  __entry->shrink, __entry->shr, __entry->nid, __entry->nr_objects_to_shrink,
		  show_gfp_flags(__entry->gfp_flags), __entry->cache_items, __entry->delta, __entry->total_scan,
		  __entry->priority));

/* Pairs with mm_shrink_slab_start through shr and nid. The node is passed directly, as no
   shrink_control is given here. shr is still dereferenced for scan_objects, so the shrinker must
   outlive this call. total_scan is signed here but unsigned in the start event, so a count that
   dropped below zero shows as negative. */
TRACE_EVENT(mm_shrink_slab_end,
	TP_PROTO(struct shrinker *shr, int nid, int shrinker_retval, long unused_scan_cnt, long new_scan_cnt,
		 long total_scan),
	TP_ARGS(shr, nid, shrinker_retval, unused_scan_cnt, new_scan_cnt, total_scan),
	TP_STRUCT__entry(
		__field(struct shrinker *, shr)
		__field(int, nid)
		__field(void *, shrink)
		__field(long, unused_scan)
		__field(long, new_scan)
		__field(int, retval)
		__field(long, total_scan)
	),
	TP_fast_assign(
		__entry->shr = shr;
		__entry->nid = nid;
		__entry->shrink = (void *)shr->scan_objects;
		__entry->unused_scan = unused_scan_cnt;
		__entry->new_scan = new_scan_cnt;
		__entry->retval = shrinker_retval;
		__entry->total_scan = total_scan;
	),
	TP_printk("%pS %p: nid: %d unused scan count %ld new scan count %ld total_scan %ld last shrinker return val %d",
		  __entry->shrink, __entry->shr, __entry->nid, __entry->unused_scan, __entry->new_scan,
		  __entry->total_scan, __entry->retval));

#endif
