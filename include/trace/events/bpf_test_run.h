/* Trace events of the packet test runs of BPF programs, system "bpf_test_run": the end of
 * a run with its error. Defined by net/core/bpf_test_run_trace.cpp; the test run fires it. */
#ifndef TRACE_EVENTS_BPF_TEST_RUN_H
#define TRACE_EVENTS_BPF_TEST_RUN_H

#include <ombri/types.h>

#define TRACE_SYSTEM bpf_test_run
#include <ombri/trace_event_define.h>

TRACE_EVENT(bpf_test_finish,
	TP_PROTO(int *err),
	TP_ARGS(err),
	TP_STRUCT__entry(
		__field(int, err)
	),
	TP_fast_assign(
		__entry->err = *err;
	),
	TP_printk("err=%d", __entry->err));

#endif
