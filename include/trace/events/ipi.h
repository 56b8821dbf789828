/* Trace events of inter-processor interrupts, system "ipi". kernel/smp_ipi.cpp defines them. */
#ifndef TRACE_EVENTS_IPI_H
#define TRACE_EVENTS_IPI_H

#include <ombri/cpumask.h>
#include <ombri/string.h>

/* Records the sending of inter-processor interrupts, with target CPUs and reason, and the entry
   and exit of their handlers. */
#define TRACE_SYSTEM ipi
#include <ombri/trace_event_define.h>

/* The CPU mask is copied into the record, but only the pointer to the reason is kept. The string
   must therefore outlive the record, as a literal does. */
TRACE_EVENT(ipi_raise,
	TP_PROTO(const struct cpumask *mask, const char *reason),
	TP_ARGS(mask, reason),
	TP_STRUCT__entry(
		__bitmask(target_cpus, nr_cpumask_bits)
		__field(const char *, reason)
	),
	TP_fast_assign(
		__assign_bitmask(target_cpus, cpumask_bits(mask), nr_cpumask_bits);
		__entry->reason = reason;
	),
	TP_printk("target_mask=%s (%s)", __get_bitmask(target_cpus), __entry->reason));

/* Here too the reason is stored as a pointer and read at print time. */
DECLARE_EVENT_CLASS(ipi_handler,
	TP_PROTO(const char *reason),
	TP_ARGS(reason),
	TP_STRUCT__entry(
		__field(const char *, reason)
	),
	TP_fast_assign(
		__entry->reason = reason;
	),
	TP_printk("(%s)", __entry->reason));

DEFINE_EVENT(ipi_handler, ipi_entry, TP_PROTO(const char *reason), TP_ARGS(reason));
DEFINE_EVENT(ipi_handler, ipi_exit, TP_PROTO(const char *reason), TP_ARGS(reason));

#endif
