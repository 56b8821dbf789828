/* Trace events of RCU, system "rcu". kernel/rcu/tree_callbacks.cpp defines them; the core,
 * the tick and the context-switch hooks mark where they start and end. */
#ifndef TRACE_EVENTS_RCU_H
#define TRACE_EVENTS_RCU_H

#define TRACE_SYSTEM rcu
#include <ombri/trace_event_define.h>

TRACE_EVENT(rcu_utilization,
	TP_PROTO(const char *s),
	TP_ARGS(s),
	TP_STRUCT__entry(
		__field(const char *, s)
	),
	TP_fast_assign(
		__entry->s = s;
	),
	TP_printk("%s", __entry->s));

#endif
