// The runtime-PM events' tracepoints, records and descriptors, exported for modules.
#define TRACE_EVENT_CREATE
#include <trace/events/rpm.h>

#include <ombri/export.h>

EXPORT_SYMBOL_GPL(__tracepoint_rpm_idle);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_resume);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_return_int);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_suspend);
