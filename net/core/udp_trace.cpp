// The "udp" trace events, defined here for the UDP receive path that fires them.
#define TRACE_EVENT_CREATE
#include <trace/events/udp.h>
