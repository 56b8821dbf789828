// The system-call events' tracepoints, records and descriptors; the system-call work at
// entry and exit fires them.
#define TRACE_EVENT_CREATE
#include <trace/events/syscalls.h>
#include <ombri/init.h>

// User space reads these records by the offsets their format files give.
static_assert(offsetof(struct trace_event_raw_sys_enter, id) == 8);
static_assert(offsetof(struct trace_event_raw_sys_enter, args) == 16);
static_assert(sizeof(struct trace_event_raw_sys_enter) == 64);
static_assert(offsetof(struct trace_event_raw_sys_exit, ret) == 16);

namespace {

// A task may record its own calls' raw data without privilege: nothing in them is anyone
// else's.
int syscall_events_open_to_tasks(void)
{
	event_sys_enter.flags |= TRACE_EVENT_FL_CAP_ANY;
	event_sys_exit.flags |= TRACE_EVENT_FL_CAP_ANY;
	return 0;
}

} // namespace

early_initcall(syscall_events_open_to_tasks);
