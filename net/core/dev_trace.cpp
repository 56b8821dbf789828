// The data path's trace events of the "net" system: transmit and receive.
#define TRACE_EVENT_CREATE
#include <trace/events/net.h>
