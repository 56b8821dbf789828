// The pressure-stall trace events: their tracepoints, records and descriptors.
#define TRACE_EVENT_CREATE
#include <trace/events/psi.h>
