/* Trace events of the XDP fast path, system "xdp": programs' exceptions and redirects,
 * bulk transmits, the CPU map's and device map's work, and the memory models' connect,
 * disconnect and failed returns. Defined by kernel/bpf/xdp_trace.cpp; the device layer and
 * the redirect maps fire them. */
#ifndef TRACE_EVENTS_XDP_H
#define TRACE_EVENTS_XDP_H

#include <ombri/bpf.h>
#include <ombri/netdevice.h>
#include <ombri/smp.h>
#include <ombri/types.h>
#include <ombri/xdp.h>

/* Events are fixed-size records: an event's assignments copy ids, counts and interface indexes out
   of the caller's objects while it fires, and its print format turns the stored values into text
   later. Reading a record therefore follows no program, map or device pointer, and an object may
   be gone by then. Where a pointer is stored, its address alone is printed. The four redirect
   events share one record through a class, while the others define their own. TRACE_SYSTEM is set
   ahead of the definition header, which comes next. */
#define TRACE_SYSTEM xdp
#include <ombri/trace_event_define.h>

/* The symbol tables stand written out in each format: the format's text is the definition's
 * own, with no macro expanded. */
TRACE_EVENT(xdp_exception,
	TP_PROTO(const struct net_device *dev, const struct bpf_prog *xdp, u32 act),
	TP_ARGS(dev, xdp, act),
	TP_STRUCT__entry(
		__field(int, prog_id)
		__field(u32, act)
		__field(int, ifindex)
	),
	TP_fast_assign(
		__entry->prog_id = (int)xdp->aux->id;
		__entry->act = act;
		__entry->ifindex = dev->ifindex;
	),
	TP_printk("prog_id=%d action=%s ifindex=%d", __entry->prog_id, __print_symbolic(__entry->act, {XDP_ABORTED, "ABORTED"}, {XDP_DROP, "DROP"}, {XDP_PASS, "PASS"}, {XDP_TX, "TX"}, {XDP_REDIRECT, "REDIRECT"}),
		  __entry->ifindex));

/* The action is not an argument: XDP_TX is stored as a constant, so the text reads action=TX. No
   program id is recorded, since a bulk flush is known here only by its device. A call with sent
   14, drops 2 and err 0 prints "sent=14 drops=2 err=0" after the interface index. */
TRACE_EVENT(xdp_bulk_tx,
	TP_PROTO(const struct net_device *dev, int sent, int drops, int err),
	TP_ARGS(dev, sent, drops, err),
	TP_STRUCT__entry(
		__field(int, ifindex)
		__field(u32, act)
		__field(int, drops)
		__field(int, sent)
		__field(int, err)
	),
	TP_fast_assign(
		__entry->ifindex = dev->ifindex;
		__entry->act = XDP_TX;
		__entry->drops = drops;
		__entry->sent = sent;
		__entry->err = err;
	),
	TP_printk("ifindex=%d action=%s sent=%d drops=%d err=%d", __entry->ifindex,
		  __print_symbolic(__entry->act, {XDP_ABORTED, "ABORTED"}, {XDP_DROP, "DROP"}, {XDP_PASS, "PASS"}, {XDP_TX, "TX"}, {XDP_REDIRECT, "REDIRECT"}), __entry->sent, __entry->drops, __entry->err));

/* The record and default text of the four redirect events. A redirect without a map passes a null
   map, which is stored as map_id 0; dev and xdp are followed unchecked and must be valid. The
   index is stored signed, so 0xffffffff reads as -1. The default text leaves out both map fields
   although the record holds them. A new field here changes the record of all four events. */
DECLARE_EVENT_CLASS(xdp_redirect_template,
	TP_PROTO(const struct net_device *dev, const struct bpf_prog *xdp, int to_ifindex, int err,
		 const struct bpf_map *map, u32 map_index),
	TP_ARGS(dev, xdp, to_ifindex, err, map, map_index),
	TP_STRUCT__entry(
		__field(int, prog_id)
		__field(u32, act)
		__field(int, ifindex)
		__field(int, err)
		__field(int, to_ifindex)
		__field(u32, map_id)
		__field(int, map_index)
	),
	TP_fast_assign(
		__entry->prog_id = (int)xdp->aux->id;
		__entry->act = XDP_REDIRECT;
		__entry->ifindex = dev->ifindex;
		__entry->err = err;
		__entry->to_ifindex = to_ifindex;
		__entry->map_id = map ? map->id : 0;
		__entry->map_index = (int)map_index;
	),
	TP_printk("prog_id=%d action=%s ifindex=%d to_ifindex=%d err=%d", __entry->prog_id,
		  __print_symbolic(__entry->act, {XDP_ABORTED, "ABORTED"}, {XDP_DROP, "DROP"}, {XDP_PASS, "PASS"}, {XDP_TX, "TX"}, {XDP_REDIRECT, "REDIRECT"}), __entry->ifindex, __entry->to_ifindex, __entry->err));

/* Takes the class's text as it is, so map_id and map_index can be had from the raw record but not
   from the printed line. */
DEFINE_EVENT(xdp_redirect_template, xdp_redirect,
	TP_PROTO(const struct net_device *dev, const struct bpf_prog *xdp, int to_ifindex, int err,
		 const struct bpf_map *map, u32 map_index),
	TP_ARGS(dev, xdp, to_ifindex, err, map, map_index));

/* Same record and text as xdp_redirect. Being an event of its own, it can be enabled alone, to see
   failures without the stream of successful redirects. */
DEFINE_EVENT(xdp_redirect_template, xdp_redirect_err,
	TP_PROTO(const struct net_device *dev, const struct bpf_prog *xdp, int to_ifindex, int err,
		 const struct bpf_map *map, u32 map_index),
	TP_ARGS(dev, xdp, to_ifindex, err, map, map_index));

/* Replaces just the text of the class: the record is unchanged, and the map's id and the index
   looked up are added at the end of the line. An entry at index 3 of map 7 ends in "map_id=7
   map_index=3". */
DEFINE_EVENT_PRINT(xdp_redirect_template, xdp_redirect_map,
	TP_PROTO(const struct net_device *dev, const struct bpf_prog *xdp, int to_ifindex, int err,
		 const struct bpf_map *map, u32 map_index),
	TP_ARGS(dev, xdp, to_ifindex, err, map, map_index),
	TP_printk("prog_id=%d action=%s ifindex=%d to_ifindex=%d err=%d map_id=%d map_index=%d", __entry->prog_id,
		  __print_symbolic(__entry->act, {XDP_ABORTED, "ABORTED"}, {XDP_DROP, "DROP"}, {XDP_PASS, "PASS"}, {XDP_TX, "TX"}, {XDP_REDIRECT, "REDIRECT"}), __entry->ifindex, __entry->to_ifindex, __entry->err,
		  __entry->map_id, __entry->map_index));

/* The text repeats that of xdp_redirect_map, so one parser can read both; keep the two formats in
   step when either changes. */
DEFINE_EVENT_PRINT(xdp_redirect_template, xdp_redirect_map_err,
	TP_PROTO(const struct net_device *dev, const struct bpf_prog *xdp, int to_ifindex, int err,
		 const struct bpf_map *map, u32 map_index),
	TP_ARGS(dev, xdp, to_ifindex, err, map, map_index),
	TP_printk("prog_id=%d action=%s ifindex=%d to_ifindex=%d err=%d map_id=%d map_index=%d", __entry->prog_id,
		  __print_symbolic(__entry->act, {XDP_ABORTED, "ABORTED"}, {XDP_DROP, "DROP"}, {XDP_PASS, "PASS"}, {XDP_TX, "TX"}, {XDP_REDIRECT, "REDIRECT"}), __entry->ifindex, __entry->to_ifindex, __entry->err,
		  __entry->map_id, __entry->map_index));

/* Reports a batch by its counts. The CPU is not passed in but read when the event fires, so it
   names the CPU the caller runs on, and the caller must fire it from the thread whose work is
   counted. The map comes as a plain id, so no map pointer is needed here. The action is the
   constant XDP_REDIRECT. */
TRACE_EVENT(xdp_cpumap_kthread,
	TP_PROTO(int map_id, unsigned int processed, unsigned int drops, int sched),
	TP_ARGS(map_id, processed, drops, sched),
	TP_STRUCT__entry(
		__field(int, map_id)
		__field(u32, act)
		__field(int, cpu)
		__field(unsigned int, drops)
		__field(unsigned int, processed)
		__field(int, sched)
	),
	TP_fast_assign(
		__entry->map_id = map_id;
		__entry->act = XDP_REDIRECT;
		__entry->cpu = (int)smp_processor_id();
		__entry->drops = drops;
		__entry->processed = processed;
		__entry->sched = sched;
	),
	TP_printk("kthread cpu=%d map_id=%d action=%s processed=%u drops=%u sched=%d", __entry->cpu, __entry->map_id,
		  __print_symbolic(__entry->act, {XDP_ABORTED, "ABORTED"}, {XDP_DROP, "DROP"}, {XDP_PASS, "PASS"}, {XDP_TX, "TX"}, {XDP_REDIRECT, "REDIRECT"}), __entry->processed, __entry->drops, __entry->sched));

/* The sending side's counterpart of xdp_cpumap_kthread. Here cpu is the CPU that fires the event
   and to_cpu the one the caller names as target: a batch queued on CPU 1 for CPU 4 prints cpu=1
   and to_cpu=4. The leading words "enqueue" and "kthread" tell the two lines apart. */
TRACE_EVENT(xdp_cpumap_enqueue,
	TP_PROTO(int map_id, unsigned int processed, unsigned int drops, int to_cpu),
	TP_ARGS(map_id, processed, drops, to_cpu),
	TP_STRUCT__entry(
		__field(int, map_id)
		__field(u32, act)
		__field(int, cpu)
		__field(unsigned int, drops)
		__field(unsigned int, processed)
		__field(int, to_cpu)
	),
	TP_fast_assign(
		__entry->map_id = map_id;
		__entry->act = XDP_REDIRECT;
		__entry->cpu = (int)smp_processor_id();
		__entry->drops = drops;
		__entry->processed = processed;
		__entry->to_cpu = to_cpu;
	),
	TP_printk("enqueue cpu=%d map_id=%d action=%s processed=%u drops=%u to_cpu=%d", __entry->cpu, __entry->map_id,
		  __print_symbolic(__entry->act, {XDP_ABORTED, "ABORTED"}, {XDP_DROP, "DROP"}, {XDP_PASS, "PASS"}, {XDP_TX, "TX"}, {XDP_REDIRECT, "REDIRECT"}), __entry->processed, __entry->drops, __entry->to_cpu));

/* Unlike the redirect class, this follows map without a null check, and likewise from_dev and
   to_dev, so a caller must hold all three valid. Sent and drops are counts for one flush, and err
   is recorded beside them, so a line can show frames sent as well as an error. */
TRACE_EVENT(xdp_devmap_xmit,
	TP_PROTO(const struct bpf_map *map, u32 map_index, int sent, int drops, const struct net_device *from_dev,
		 const struct net_device *to_dev, int err),
	TP_ARGS(map, map_index, sent, drops, from_dev, to_dev, err),
	TP_STRUCT__entry(
		__field(int, map_id)
		__field(u32, act)
		__field(u32, map_index)
		__field(int, drops)
		__field(int, sent)
		__field(int, from_ifindex)
		__field(int, to_ifindex)
		__field(int, err)
	),
	TP_fast_assign(
		__entry->map_id = (int)map->id;
		__entry->act = XDP_REDIRECT;
		__entry->map_index = map_index;
		__entry->drops = drops;
		__entry->sent = sent;
		__entry->from_ifindex = from_dev->ifindex;
		__entry->to_ifindex = to_dev->ifindex;
		__entry->err = err;
	),
	TP_printk("ndo_xdp_xmit map_id=%d map_index=%d action=%s sent=%d drops=%d from_ifindex=%d to_ifindex=%d err=%d",
		  __entry->map_id, __entry->map_index, __print_symbolic(__entry->act, {XDP_ABORTED, "ABORTED"}, {XDP_DROP, "DROP"}, {XDP_PASS, "PASS"}, {XDP_TX, "TX"}, {XDP_REDIRECT, "REDIRECT"}), __entry->sent,
		  __entry->drops, __entry->from_ifindex, __entry->to_ifindex, __entry->err));

/* The allocator entry is read while the event fires, so it must be fired before the entry is
   freed. The address of xa stays in the record but is not printed; mem_id is what links the line
   to the earlier mem_connect. */
TRACE_EVENT(mem_disconnect,
	TP_PROTO(const struct xdp_mem_allocator *xa),
	TP_ARGS(xa),
	TP_STRUCT__entry(
		__field(const struct xdp_mem_allocator *, xa)
		__field(u32, mem_id)
		__field(u32, mem_type)
		__field(const void *, allocator)
	),
	TP_fast_assign(
		__entry->xa = xa;
		__entry->mem_id = xa->mem.id;
		__entry->mem_type = xa->mem.type;
		__entry->allocator = xa->allocator;
	),
	TP_printk("mem_id=%d mem_type=%s allocator=%p", __entry->mem_id,
		  __print_symbolic(__entry->mem_type, {MEM_TYPE_PAGE_SHARED, "PAGE_SHARED"}, {MEM_TYPE_PAGE_ORDER0, "PAGE_ORDER0"}, {MEM_TYPE_PAGE_POOL, "PAGE_POOL"}, {MEM_TYPE_ZERO_COPY, "ZERO_COPY"}), __entry->allocator));

/* Adds the receive queue to what mem_disconnect records. The interface index is reached through
   rxq->dev, so the queue must have its device set before this fires. The rxq address is recorded
   but left out of the text. */
TRACE_EVENT(mem_connect,
	TP_PROTO(const struct xdp_mem_allocator *xa, const struct xdp_rxq_info *rxq),
	TP_ARGS(xa, rxq),
	TP_STRUCT__entry(
		__field(const struct xdp_mem_allocator *, xa)
		__field(u32, mem_id)
		__field(u32, mem_type)
		__field(const void *, allocator)
		__field(const struct xdp_rxq_info *, rxq)
		__field(int, ifindex)
	),
	TP_fast_assign(
		__entry->xa = xa;
		__entry->mem_id = xa->mem.id;
		__entry->mem_type = xa->mem.type;
		__entry->allocator = xa->allocator;
		__entry->rxq = rxq;
		__entry->ifindex = rxq->dev->ifindex;
	),
	TP_printk("mem_id=%d mem_type=%s allocator=%p ifindex=%d", __entry->mem_id,
		  __print_symbolic(__entry->mem_type, {MEM_TYPE_PAGE_SHARED, "PAGE_SHARED"}, {MEM_TYPE_PAGE_ORDER0, "PAGE_ORDER0"}, {MEM_TYPE_PAGE_POOL, "PAGE_POOL"}, {MEM_TYPE_ZERO_COPY, "ZERO_COPY"}), __entry->allocator, __entry->ifindex));

/* Works from the memory info a frame carries, an id and a type, and needs no allocator entry. The
   page is recorded as an address and not looked into. */
TRACE_EVENT(mem_return_failed,
	TP_PROTO(const struct xdp_mem_info *mem, const struct page *page),
	TP_ARGS(mem, page),
	TP_STRUCT__entry(
		__field(const struct page *, page)
		__field(u32, mem_id)
		__field(u32, mem_type)
	),
	TP_fast_assign(
		__entry->page = page;
		__entry->mem_id = mem->id;
		__entry->mem_type = mem->type;
	),
	TP_printk("mem_id=%d mem_type=%s page=%p", __entry->mem_id, __print_symbolic(__entry->mem_type, {MEM_TYPE_PAGE_SHARED, "PAGE_SHARED"}, {MEM_TYPE_PAGE_ORDER0, "PAGE_ORDER0"}, {MEM_TYPE_PAGE_POOL, "PAGE_POOL"}, {MEM_TYPE_ZERO_COPY, "ZERO_COPY"}),
		  __entry->page));

#endif
