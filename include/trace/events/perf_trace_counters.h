/* Trace events that sample the running CPU's raw PMU counters: at a task switch, the cycle
 * counter and event counters 0 to 5 as differences since the CPU's previous switch; at a
 * marker a user gives, their values. drivers/perf/perf_trace_counters.cpp defines them. */
#ifndef TRACE_EVENTS_PERF_TRACE_COUNTERS_H
#define TRACE_EVENTS_PERF_TRACE_COUNTERS_H

#include <ombri/types.h>

__BEGIN_DECLS
/* The enabled counters' differences since this CPU's last values, which they replace
 * (cycle counter first, then counters 0 to 5; 0 for a disabled one). */
void tracectr_switch_deltas(u32 *ctrs);
/* The values of the counters enable_mask names (bit 31 the cycle counter, bits 0 to 5 the
 * event counters); 0 for the others. */
void tracectr_read_values(u32 enable_mask, u32 *ctrs);
int tracectr_cpu_hotplug(unsigned int cpu);
__END_DECLS

#define TRACE_SYSTEM perf_trace_counters
#include <ombri/trace_event_define.h>

TRACE_EVENT(sched_switch_with_ctrs,
	TP_PROTO(pid_t prev, pid_t next),
	TP_ARGS(prev, next),
	TP_STRUCT__entry(
		__field(pid_t, old_pid)
		__field(pid_t, new_pid)
		__field(u32, cctr)
		__field(u32, ctr0)
		__field(u32, ctr1)
		__field(u32, ctr2)
		__field(u32, ctr3)
		__field(u32, ctr4)
		__field(u32, ctr5)
	),
	TP_fast_assign(
		u32 ctrs[7];
		tracectr_switch_deltas(ctrs);
		__entry->old_pid = prev;
		__entry->new_pid = next;
		__entry->cctr = ctrs[0];
		__entry->ctr0 = ctrs[1];
		__entry->ctr1 = ctrs[2];
		__entry->ctr2 = ctrs[3];
		__entry->ctr3 = ctrs[4];
		__entry->ctr4 = ctrs[5];
		__entry->ctr5 = ctrs[6];
	),
	TP_printk("prev_pid=%d, next_pid=%d, CCNTR: %u, CTR0: %u, CTR1: %u, CTR2: %u, CTR3: %u, CTR4: %u, CTR5: %u\n",
		  __entry->old_pid, __entry->new_pid, __entry->cctr, __entry->ctr0, __entry->ctr1, __entry->ctr2,
		  __entry->ctr3, __entry->ctr4, __entry->ctr5));

TRACE_EVENT(perf_trace_user,
	TP_PROTO(const char *string, u32 cnten_val),
	TP_ARGS(string, cnten_val),
	TP_STRUCT__entry(
		__field(u32, cctr)
		__field(u32, ctr0)
		__field(u32, ctr1)
		__field(u32, ctr2)
		__field(u32, ctr3)
		__field(u32, ctr4)
		__field(u32, ctr5)
		__string(user_string, string ? string : "(null)")
	),
	TP_fast_assign(
		u32 ctrs[7];
		tracectr_read_values(cnten_val, ctrs);
		__entry->cctr = ctrs[0];
		__entry->ctr0 = ctrs[1];
		__entry->ctr1 = ctrs[2];
		__entry->ctr2 = ctrs[3];
		__entry->ctr3 = ctrs[4];
		__entry->ctr4 = ctrs[5];
		__entry->ctr5 = ctrs[6];
		__assign_str(user_string, string ? string : "(null)");
	),
	TP_printk("CCNTR: %u, CTR0: %u, CTR1: %u, CTR2: %u, CTR3: %u, CTR4: %u, CTR5: %u, MSG=%s\n",
		  __entry->cctr, __entry->ctr0, __entry->ctr1, __entry->ctr2, __entry->ctr3, __entry->ctr4,
		  __entry->ctr5, __get_str(user_string)));

#endif
