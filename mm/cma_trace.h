/* Trace events of the contiguous memory areas, system "cma"; mm/cma.cpp defines them. */
#ifndef MM_CMA_TRACE_H
#define MM_CMA_TRACE_H

#define TRACE_SYSTEM cma
#include <ombri/trace_event_define.h>

/* A forward declaration is enough, as the events store and print the pointer without following it. */
struct page;

/* `count` is in pages and `align` is an order, so align=4 asks for a 16-page boundary. A failed
   allocation is recorded with pfn ~0UL and a null page. */
DECLARE_EVENT_CLASS(cma_alloc_class,
	TP_PROTO(unsigned long pfn, const struct page *page, unsigned int count, unsigned int align),
	TP_ARGS(pfn, page, count, align),
	TP_STRUCT__entry(
		__field(unsigned long, pfn)
		__field(const struct page *, page)
		__field(unsigned int, count)
		__field(unsigned int, align)
	),
	TP_fast_assign(
		__entry->pfn = pfn;
		__entry->page = page;
		__entry->count = count;
		__entry->align = align;
	),
	TP_printk("pfn=%lx page=%p count=%u align=%u", __entry->pfn, __entry->page, __entry->count, __entry->align));

/* Fires once the search loop ends, on success or failure. A request for more bits than the bitmap
   holds returns earlier, leaving only its cma_alloc_start. */
DEFINE_EVENT(cma_alloc_class, cma_alloc,
	TP_PROTO(unsigned long pfn, const struct page *page, unsigned int count, unsigned int align),
	TP_ARGS(pfn, page, count, align));

/* Fires per run that alloc_contig_range refused with -EBUSY, after its bits are cleared; other
   errors end the search without it. */
DEFINE_EVENT(cma_alloc_class, cma_alloc_busy_retry,
	TP_PROTO(unsigned long pfn, const struct page *page, unsigned int count, unsigned int align),
	TP_ARGS(pfn, page, count, align));

/* Fires after the frames are freed, so the page may already have a new user. Rejected releases
   leave no record. */
TRACE_EVENT(cma_release,
	TP_PROTO(unsigned long pfn, const struct page *page, unsigned int count),
	TP_ARGS(pfn, page, count),
	TP_STRUCT__entry(
		__field(unsigned long, pfn)
		__field(const struct page *, page)
		__field(unsigned int, count)
	),
	TP_fast_assign(
		__entry->pfn = pfn;
		__entry->page = page;
		__entry->count = count;
	),
	TP_printk("pfn=%lx page=%p count=%u", __entry->pfn, __entry->page, __entry->count));

TRACE_EVENT(cma_alloc_start,
	TP_PROTO(unsigned int count, unsigned int align),
	TP_ARGS(count, align),
	TP_STRUCT__entry(
		__field(unsigned int, count)
		__field(unsigned int, align)
	),
	TP_fast_assign(
		__entry->count = count;
		__entry->align = align;
	),
	TP_printk("count=%u align=%u", __entry->count, __entry->align));

#endif
