// The trace core's own records, in one list: the file that describes them to user space
// includes it with TRACE_EVENT_CREATE defined, the code that prints them for their layouts.
#ifndef KERNEL_TRACE_TRACE_ENTRIES_H
#define KERNEL_TRACE_TRACE_ENTRIES_H

#include <ombri/trace_event_define.h>

// Lists the record types that the tracer itself writes. Each TRACE_CORE_ENTRY ties together an
// event name, its type number, the record's fields, a print format over those fields and a
// registration callback, which is NULL for all but print. What an entry expands to is decided by
// the macros in force where the list is included, so a layout and its format are changed in one
// place. The function graph entries embed one of the two structs below whole and then describe its
// members one by one.
struct ftrace_graph_ent {
	// An address held as a number; the format casts it to a pointer so that %ps can print the
	// symbol.
	unsigned long func;
	int depth;
};

// Member order sets the layout inside the record. On a 64-bit build func is at 0, overrun at 8,
// calltime at 16, rettime at 24 and depth at 32, padded to 40 bytes in all, so moving a member
// shifts what readers of the record must expect.
struct ftrace_graph_ret {
	unsigned long func;
	unsigned long overrun;
	// Both times are long long rather than long, so they keep 64 bits on a 32-bit build too; the
	// format prints them in hex.
	unsigned long long calltime;
	unsigned long long rettime;
	int depth;
};

// Context switches and wake-ups share one layout.
#define TRACE_SWITCH_ENTRY \
	TP_STRUCT__entry( \
		__field(unsigned int, prev_pid) \
		__field(unsigned int, next_pid) \
		__field(unsigned int, next_cpu) \
		__field(unsigned char, prev_prio) \
		__field(unsigned char, prev_state) \
		__field(unsigned char, next_prio) \
		__field(unsigned char, next_state))

// Shared by the kernel and user stack entries, so both need a caller array of at least eight
// slots. A print format cannot loop: the text names caller[0] to caller[7], one line each, and
// does not look at the size field. The casts are needed because %ps takes a pointer while the
// slots are unsigned long.
#define TRACE_STACK_PRINT \
	TP_printk("\t=> %ps\n" "\t=> %ps\n" "\t=> %ps\n" "\t=> %ps\n" "\t=> %ps\n" "\t=> %ps\n" "\t=> %ps\n" "\t=> %ps\n", \
		  (void *)__entry->caller[0], (void *)__entry->caller[1], (void *)__entry->caller[2], \
		  (void *)__entry->caller[3], (void *)__entry->caller[4], (void *)__entry->caller[5], \
		  (void *)__entry->caller[6], (void *)__entry->caller[7])

// FILTER_TRACE_FN is spelled out because the type string would not yield it: filter_field_type_of
// turns "unsigned long" into FILTER_OTHER. The NULL at the end leaves the event without a
// registration callback, so perf_trace_init passes over it and event_file_find_enableable does not
// return it.
TRACE_CORE_ENTRY(function, TRACE_FN,
	TP_STRUCT__entry(
		__field_ext(unsigned long, ip, FILTER_TRACE_FN)
		__field_ext(unsigned long, parent_ip, FILTER_TRACE_FN)),
	TP_printk(" %ps <-- %ps", (void *)__entry->ip, (void *)__entry->parent_ip), NULL)

TRACE_CORE_ENTRY(context_switch, TRACE_CTX,
	TRACE_SWITCH_ENTRY,
	TP_printk("%u:%u:%u  ==> %u:%u:%u [%03u]", __entry->prev_pid, __entry->prev_prio, __entry->prev_state,
		  __entry->next_pid, __entry->next_prio, __entry->next_state, __entry->next_cpu), NULL)

TRACE_CORE_ENTRY(wakeup, TRACE_WAKE,
	TRACE_SWITCH_ENTRY,
	TP_printk("%u:%u:%u  ==+ %u:%u:%u [%03u]", __entry->prev_pid, __entry->prev_prio, __entry->prev_state,
		  __entry->next_pid, __entry->next_prio, __entry->next_state, __entry->next_cpu), NULL)

TRACE_CORE_ENTRY(kernel_stack, TRACE_STACK,
	TP_STRUCT__entry(
		__field(int, size)
		__array(unsigned long, caller, 8)),
	TRACE_STACK_PRINT, NULL)

TRACE_CORE_ENTRY(user_stack, TRACE_USER_STACK,
	TP_STRUCT__entry(
		__field(unsigned int, tgid)
		__array(unsigned long, caller, 8)),
	TRACE_STACK_PRINT, NULL)

TRACE_CORE_ENTRY(bprint, TRACE_BPRINT,
	TP_STRUCT__entry(
		__field(unsigned long, ip)
		__field(const char *, fmt)
		__flex_array(u32, buf)),
	TP_printk("%ps: %s", (void *)__entry->ip, __entry->fmt), NULL)

TRACE_CORE_ENTRY(print, TRACE_PRINT,
	TP_STRUCT__entry(
		__field(unsigned long, ip)
		__flex_array(char, buf)),
	TP_printk("%ps: %s", (void *)__entry->ip, __entry->buf), ftrace_event_register)

TRACE_CORE_ENTRY(raw_data, TRACE_RAW_DATA,
	TP_STRUCT__entry(
		__field(unsigned int, id)
		__flex_array(char, buf)),
	TP_printk("id:%04x %08x", __entry->id, (int)__entry->buf[0]), NULL)

TRACE_CORE_ENTRY(bputs, TRACE_BPUTS,
	TP_STRUCT__entry(
		__field(unsigned long, ip)
		__field(const char *, str)),
	TP_printk("%ps: %s", (void *)__entry->ip, __entry->str), NULL)

TRACE_CORE_ENTRY(mmiotrace_rw, TRACE_MMIO_RW,
	TP_STRUCT__entry(
		__field(resource_size_t, phys)
		__field(unsigned long, value)
		__field(unsigned long, pc)
		__field(int, map_id)
		__field(unsigned char, opcode)
		__field(unsigned char, width)),
	TP_printk("%lx %lx %lx %d %x %x", (unsigned long)__entry->phys, __entry->value, __entry->pc,
		  __entry->map_id, __entry->opcode, __entry->width), NULL)

TRACE_CORE_ENTRY(mmiotrace_map, TRACE_MMIO_MAP,
	TP_STRUCT__entry(
		__field(resource_size_t, phys)
		__field(unsigned long, virt)
		__field(unsigned long, len)
		__field(int, map_id)
		__field(unsigned char, opcode)),
	TP_printk("%lx %lx %lx %d %x", (unsigned long)__entry->phys, __entry->virt, __entry->len,
		  __entry->map_id, __entry->opcode), NULL)

TRACE_CORE_ENTRY(branch, TRACE_BRANCH,
	TP_STRUCT__entry(
		__field(unsigned int, line)
		__array(char, func, 30+1)
		__array(char, file, 20+1)
		__field(char, correct)
		__field(char, constant)),
	TP_printk("%u:%s:%s (%u)%s", __entry->line, __entry->func, __entry->file, __entry->correct,
		  __entry->constant ? " CONSTANT" : ""), NULL)

TRACE_CORE_ENTRY(funcgraph_entry, TRACE_GRAPH_ENT,
	TP_STRUCT__entry(
		__member(struct ftrace_graph_ent, graph_ent)
		__field_desc(unsigned long, graph_ent, func)
		__field_desc(int, graph_ent, depth)),
	TP_printk("--> %ps (%d)", (void *)__entry->func, __entry->depth), NULL)

// Defined in this order, so the format lists calltime and rettime before overrun.
TRACE_CORE_ENTRY(funcgraph_exit, TRACE_GRAPH_RET,
	TP_STRUCT__entry(
		__member(struct ftrace_graph_ret, ret)
		__field_desc(unsigned long, ret, func)
		__field_desc(unsigned long long, ret, calltime)
		__field_desc(unsigned long long, ret, rettime)
		__field_desc(unsigned long, ret, overrun)
		__field_desc(int, ret, depth)),
	TP_printk("<-- %ps (%d) (start: %llx  end: %llx) over: %d", (void *)__entry->func, __entry->depth,
		  __entry->calltime, __entry->rettime, __entry->depth), NULL)

TRACE_CORE_ENTRY(hwlat, TRACE_HWLAT,
	TP_STRUCT__entry(
		__field(u64, duration)
		__field(u64, outer_duration)
		__field(u64, nmi_total_ts)
		__field(s64, tv_sec)
		__field(long, tv_nsec)
		__field(unsigned int, nmi_count)
		__field(unsigned int, seqnum)),
	TP_printk("cnt:%u\tts:%010llu.%010lu\tinner:%llu\touter:%llu\tnmi-ts:%llu\tnmi-count:%u\n", __entry->seqnum,
		  __entry->tv_sec, __entry->tv_nsec, __entry->duration, __entry->outer_duration,
		  __entry->nmi_total_ts, __entry->nmi_count), NULL)

#endif
