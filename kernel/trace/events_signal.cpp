// The signal events' tracepoints, records and descriptors; sending and delivery fire them.
#define TRACE_EVENT_CREATE
#include <trace/events/signal.h>

// User space reads these records by the offsets their format files give.
static_assert(offsetof(struct trace_event_raw_signal_generate, sig) == 8);
static_assert(offsetof(struct trace_event_raw_signal_generate, comm) == 20);
static_assert(offsetof(struct trace_event_raw_signal_generate, pid) == 36);
static_assert(offsetof(struct trace_event_raw_signal_deliver, sa_handler) == 24);
