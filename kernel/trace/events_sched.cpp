// The scheduler events' tracepoints, records and descriptors; fork, exit and wait fire the
// process events.
#define TRACE_EVENT_CREATE
#include <trace/events/sched.h>
