/* Trace events of runtime power management, system "rpm": a device's suspend, resume and
 * idle requests and their results. kernel/trace/rpm_traces.cpp defines them. */
#ifndef TRACE_EVENTS_RPM_H
#define TRACE_EVENTS_RPM_H

#include <ombri/device.h>

#undef TRACE_SYSTEM
/* Records runtime power management requests together with the device's counters at that moment,
   and results together with the code address they came from. The three request events share one
   class, so their texts can be compared field by field. The system name is cleared before it is
   set, which lets this header follow another that left its own name defined. */
#define TRACE_SYSTEM rpm
#include <ombri/trace_event_define.h>


/* The counters are read one after another, so under concurrent changes they need not form one
   consistent snapshot. In the text the hyphen after a label is a separator, not a minus sign:
   "cnt-1" is a count of 1, and -1 would read "cnt--1". */
DECLARE_EVENT_CLASS(rpm_internal,
	TP_PROTO(struct device *dev, int flags),
	TP_ARGS(dev, flags),
	TP_STRUCT__entry(
		__string(name, dev_name(dev))
		__field(int, flags)
		__field(int, usage_count)
		__field(int, disable_depth)
		__field(int, runtime_auto)
		__field(int, request_pending)
		__field(int, irq_safe)
		__field(int, child_count)
	),
	TP_fast_assign(
		__assign_str(name, dev_name(dev));
		__entry->flags = flags;
		__entry->usage_count = atomic_read(&dev->power.usage_count);
		__entry->disable_depth = (int)dev->power.disable_depth;
		__entry->runtime_auto = dev->power.runtime_auto;
		__entry->request_pending = dev->power.request_pending;
		__entry->irq_safe = dev->power.irq_safe;
		__entry->child_count = atomic_read(&dev->power.child_count);
	),
	TP_printk("%s flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d", __get_str(name),
		  __entry->flags, __entry->usage_count, __entry->disable_depth, __entry->runtime_auto,
		  __entry->request_pending, __entry->irq_safe, __entry->child_count));

DEFINE_EVENT(rpm_internal, rpm_suspend, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags));
DEFINE_EVENT(rpm_internal, rpm_resume, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags));
DEFINE_EVENT(rpm_internal, rpm_idle, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags));

/* The address is stored raw and becomes a symbol name only when %pS formats it, which keeps that
   lookup off the recording path. */
TRACE_EVENT(rpm_return_int,
	TP_PROTO(struct device *dev, unsigned long ip, int ret),
	TP_ARGS(dev, ip, ret),
	TP_STRUCT__entry(
		__string(name, dev_name(dev))
		__field(unsigned long, ip)
		__field(int, ret)
	),
	TP_fast_assign(
		__assign_str(name, dev_name(dev));
		__entry->ip = ip;
		__entry->ret = ret;
	),
	TP_printk("%pS:%s ret=%d", (void *)__entry->ip, __get_str(name), __entry->ret));

#endif
