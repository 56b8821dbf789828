/* Trace events of pressure-stall information, system "psi": a trigger fired, and the
 * memory-pressure report record (defined for its readers, emitted by nothing yet).
 * kernel/sched/psi_trace.cpp defines them. */
#ifndef TRACE_EVENTS_PSI_H
#define TRACE_EVENTS_PSI_H

#include <ombri/psi.h>
#include <ombri/string.h>

/* Describes two records, one for a trigger's state and threshold, the other for a named set of
   pressure times and memory amounts. Both store their arguments unchanged, and the text is formed
   from the stored copy. */
#define TRACE_SYSTEM psi
#include <ombri/trace_event_define.h>

/* The state is printed as its bare enum number: state 2 with a threshold of 500000000 gives
   "State: 2 Threshold: 500000000 ns". */
TRACE_EVENT(psi_event,
	TP_PROTO(enum psi_states state, u64 threshold),
	TP_ARGS(state, threshold),
	TP_STRUCT__entry(
		__field(enum psi_states, state)
		__field(u64, threshold)
	),
	TP_fast_assign(
		__entry->state = state;
		__entry->threshold = threshold;
	),
	TP_printk("State: %d Threshold: %#llu ns\n", (int)__entry->state, (unsigned long long)__entry->threshold));

/* No unit is converted here, so callers must pass both times in nanoseconds and the four amounts
   in kB, as the text labels them. */
TRACE_EVENT(psi_window_vmstat,
	TP_PROTO(u64 mem_some, u64 mem_full, const char *name, u64 high, u64 free, u64 cma, u64 file),
	TP_ARGS(mem_some, mem_full, name, high, free, cma, file),
	TP_STRUCT__entry(
		__field(u64, mem_some)
		__field(u64, mem_full)
		__string(name, name)
		__field(u64, high)
		__field(u64, free)
		__field(u64, cma)
		__field(u64, file)
	),
	TP_fast_assign(
		__entry->mem_some = mem_some;
		__entry->mem_full = mem_full;
		__assign_str(name, name);
		__entry->high = high;
		__entry->free = free;
		__entry->cma = cma;
		__entry->file = file;
	),
	TP_printk("%16s: MEMSOME: %9lluns MEMFULL: %9lluns High: %9llukB Free: %9llukB CMA: %8llukB File: %9llukB\n",
		  __get_str(name), (unsigned long long)__entry->mem_some, (unsigned long long)__entry->mem_full,
		  (unsigned long long)__entry->high, (unsigned long long)__entry->free,
		  (unsigned long long)__entry->cma, (unsigned long long)__entry->file));

#endif
