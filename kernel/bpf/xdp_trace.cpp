// The "xdp" trace events, defined here for the device layer and the redirect maps that
// fire them.
#define TRACE_EVENT_CREATE
#include <trace/events/xdp.h>
