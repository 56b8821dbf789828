/* Trace events of the secure-world call transport, system "scm".
 * drivers/firmware/bnqe/scm_call.cpp defines them. */
#ifndef TRACE_EVENTS_SCM_H
#define TRACE_EVENTS_SCM_H

#include <ombri/string.h>
#include <ombri/types.h>

#define TRACE_SYSTEM scm
#include <ombri/trace_event_define.h>

/* One issue of a call: its argument words as first issued, the result words after the last
 * resume, and the microseconds between the two. */
TRACE_EVENT(scm_call,
	TP_PROTO(const u64 *args, const unsigned long *ret, s64 delta),
	TP_ARGS(args, ret, delta),
	TP_STRUCT__entry(
		__array(u64, args, 8)
		__array(unsigned long, ret, 4)
		__field(s64, delta)
	),
	TP_fast_assign(
		memcpy(__entry->args, args, sizeof(__entry->args));
		memcpy(__entry->ret, ret, sizeof(__entry->ret));
		__entry->delta = delta;
	),
	TP_printk("%3lld [%#llx %#llx %#llx %#llx %#llx %#llx %#llx %#llx] (%#lx %#lx %#lx %#lx)",
		  (long long)__entry->delta, (unsigned long long)__entry->args[0], (unsigned long long)__entry->args[1],
		  (unsigned long long)__entry->args[2], (unsigned long long)__entry->args[3],
		  (unsigned long long)__entry->args[4], (unsigned long long)__entry->args[5],
		  (unsigned long long)__entry->args[6], (unsigned long long)__entry->args[7], __entry->ret[0],
		  __entry->ret[1], __entry->ret[2], __entry->ret[3]));

#endif
