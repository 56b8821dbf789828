// The trace core's own records: their fixed type numbers, layouts and print formats, shown
// to user space as the events of the system "ftrace".
#define TRACE_EVENT_CREATE
#include <ombri/trace_event_define.h>

namespace {

// Only "print" can be attached to (by perf); there is nothing to register for it.
int ftrace_event_register(struct trace_event_call *call, enum trace_reg type, void *data)
{
	return 0;
}

} // namespace

#include "trace_entries.h"
