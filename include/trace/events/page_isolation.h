/* Trace events of page-block isolation, system "page_isolation". mm/page_isolation.cpp
 * defines them. */
#ifndef TRACE_EVENTS_PAGE_ISOLATION_H
#define TRACE_EVENTS_PAGE_ISOLATION_H

#define TRACE_SYSTEM page_isolation
#include <ombri/trace_event_define.h>

/* The result is not stored but worked out when printing: success means that fin_pfn reached
   end_pfn. For a range 0x1000 to 0x1400, a fin_pfn of 0x1400 gives "success" and 0x1200 gives
   "fail". */
TRACE_EVENT(test_pages_isolated,
	TP_PROTO(unsigned long start_pfn, unsigned long end_pfn, unsigned long fin_pfn),
	TP_ARGS(start_pfn, end_pfn, fin_pfn),
	TP_STRUCT__entry(
		__field(unsigned long, start_pfn)
		__field(unsigned long, end_pfn)
		__field(unsigned long, fin_pfn)
	),
	TP_fast_assign(
		__entry->start_pfn = start_pfn;
		__entry->end_pfn = end_pfn;
		__entry->fin_pfn = fin_pfn;
	),
	TP_printk("start_pfn=0x%lx end_pfn=0x%lx fin_pfn=0x%lx ret=%s", __entry->start_pfn, __entry->end_pfn,
		  __entry->fin_pfn, __entry->end_pfn <= __entry->fin_pfn ? "success" : "fail"));

#endif
