// The scheduler events' tracepoints, records and descriptors; fork, exit and wait fire the
// process events, kthread_stop its own pair.
#define TRACE_EVENT_CREATE
#include <trace/events/sched.h>
