/* Trace events of NAPI, system "napi": one poll of a context, with the work it did and the
 * budget it had. net/core/dev_trace.cpp defines them. */
#ifndef TRACE_EVENTS_NAPI_H
#define TRACE_EVENTS_NAPI_H

#include <ombri/netdevice.h>

#define TRACE_SYSTEM napi
#include <ombri/trace_event_define.h>

#define NO_DEV "(no_device)"

TRACE_EVENT(napi_poll,
	TP_PROTO(struct napi_struct *napi, int work, int budget),
	TP_ARGS(napi, work, budget),
	TP_STRUCT__entry(
		__field(struct napi_struct *, napi)
		__string(dev_name, napi->dev ? napi->dev->name : NO_DEV)
		__field(int, work)
		__field(int, budget)
	),
	TP_fast_assign(
		__entry->napi = napi;
		__assign_str(dev_name, napi->dev ? napi->dev->name : NO_DEV);
		__entry->work = work;
		__entry->budget = budget;
	),
	TP_printk("napi poll on napi struct %p for device %s work %d budget %d", __entry->napi, __get_str(dev_name),
		  __entry->work, __entry->budget));

#endif
