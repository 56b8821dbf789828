/* Trace events of the slab allocator, system "kmem". mm/slub.cpp defines them. */
#ifndef TRACE_EVENTS_KMEM_H
#define TRACE_EVENTS_KMEM_H

#include <ombri/gfp.h>
#include <ombri/mmzone.h>
#include <ombri/trace_print_flags.h>

/* Records slab allocations and frees, and page allocations, so that a reader can pair each free
   with its allocation by pointer and find the code responsible by call site. Object pointers are
   stored as values and not dereferenced, so null or already freed ones do no harm here. A page
   request that found nothing is stored as pfn -1UL and printed as a null page with pfn=0, so the
   page pointer and not the pfn shows the failure. Flag names are looked up at print time. */
#define TRACE_SYSTEM kmem
#include <ombri/trace_event_define.h>

/* Allocation flags by their shared names, "none" for no flag at all. */
#define show_gfp_flags(flags) \
	((flags) ? trace_print_flags_seq(p, "|", (unsigned long)(flags), gfpflag_names) : "none")

/* bytes_req is what the caller asked for and bytes_alloc what the object takes up, so their
   difference is the space lost: 100 bytes served from a 128-byte object lose 28. The call site is
   kept as a number and resolved to symbol and offset by %pS only when printed. */
DECLARE_EVENT_CLASS(kmem_alloc,
	TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags),
	TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags),
	TP_STRUCT__entry(
		__field(unsigned long, call_site)
		__field(const void *, ptr)
		__field(size_t, bytes_req)
		__field(size_t, bytes_alloc)
		__field(gfp_t, gfp_flags)
	),
	TP_fast_assign(
		__entry->call_site = call_site;
		__entry->ptr = ptr;
		__entry->bytes_req = bytes_req;
		__entry->bytes_alloc = bytes_alloc;
		__entry->gfp_flags = gfp_flags;
	),
	TP_printk("call_site=%pS ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s", (void *)__entry->call_site,
		  __entry->ptr, __entry->bytes_req, __entry->bytes_alloc, show_gfp_flags(__entry->gfp_flags)));

DEFINE_EVENT(kmem_alloc, kmalloc,
	TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags),
	TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags));

DEFINE_EVENT(kmem_alloc, kmem_cache_alloc,
	TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags),
	TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags));

/* The layout of kmem_alloc plus the node. The call site is printed here as a bare hexadecimal
   address and not as a symbol, so scripts that read both kinds of line have to handle two forms.
   node is signed and printed with %d, so a negative value stays visible. */
DECLARE_EVENT_CLASS(kmem_alloc_node,
	TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags,
		 int node),
	TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags, node),
	TP_STRUCT__entry(
		__field(unsigned long, call_site)
		__field(const void *, ptr)
		__field(size_t, bytes_req)
		__field(size_t, bytes_alloc)
		__field(gfp_t, gfp_flags)
		__field(int, node)
	),
	TP_fast_assign(
		__entry->call_site = call_site;
		__entry->ptr = ptr;
		__entry->bytes_req = bytes_req;
		__entry->bytes_alloc = bytes_alloc;
		__entry->gfp_flags = gfp_flags;
		__entry->node = node;
	),
	TP_printk("call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s node=%d", __entry->call_site,
		  __entry->ptr, __entry->bytes_req, __entry->bytes_alloc, show_gfp_flags(__entry->gfp_flags),
		  __entry->node));

DEFINE_EVENT(kmem_alloc_node, kmalloc_node,
	TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags,
		 int node),
	TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags, node));

DEFINE_EVENT(kmem_alloc_node, kmem_cache_alloc_node,
	TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags,
		 int node),
	TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags, node));

/* Holds no size, so the amount released has to be taken from the allocation event with the same
   pointer. Addresses are reused, so the latest earlier allocation is the one that counts. */
DECLARE_EVENT_CLASS(kmem_free,
	TP_PROTO(unsigned long call_site, const void *ptr),
	TP_ARGS(call_site, ptr),
	TP_STRUCT__entry(
		__field(unsigned long, call_site)
		__field(const void *, ptr)
	),
	TP_fast_assign(
		__entry->call_site = call_site;
		__entry->ptr = ptr;
	),
	TP_printk("call_site=%pS ptr=%p", (void *)__entry->call_site, __entry->ptr));

DEFINE_EVENT(kmem_free, kfree, TP_PROTO(unsigned long call_site, const void *ptr), TP_ARGS(call_site, ptr));

DEFINE_EVENT(kmem_free, kmem_cache_free, TP_PROTO(unsigned long call_site, const void *ptr), TP_ARGS(call_site, ptr));

/* Every page request that got past its order and context checks: the page, or none. */
TRACE_EVENT(mm_page_alloc,
	TP_PROTO(struct page *page, unsigned int order, gfp_t gfp_flags, int migratetype),
	TP_ARGS(page, order, gfp_flags, migratetype),
	TP_STRUCT__entry(
		__field(unsigned long, pfn)
		__field(unsigned int, order)
		__field(gfp_t, gfp_flags)
		__field(int, migratetype)
	),
	TP_fast_assign(
		__entry->pfn = page ? page_to_pfn(page) : -1UL;
		__entry->order = order;
		__entry->gfp_flags = gfp_flags;
		__entry->migratetype = migratetype;
	),
	TP_printk("page=%p pfn=%lu order=%d migratetype=%d gfp_flags=%s",
		  __entry->pfn != -1UL ? (void *)pfn_to_page(__entry->pfn) : NULL,
		  __entry->pfn != -1UL ? __entry->pfn : 0, (int)__entry->order, __entry->migratetype,
		  show_gfp_flags(__entry->gfp_flags)));

#endif
