// The data path's trace events of the "napi" system.
#define TRACE_EVENT_CREATE
#include <trace/events/napi.h>
