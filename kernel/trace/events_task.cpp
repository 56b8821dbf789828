// The task events' tracepoints, records and descriptors; fork and prctl fire them.
#define TRACE_EVENT_CREATE
#include <trace/events/task.h>

// User space reads these records by the offsets their format files give.
static_assert(offsetof(struct trace_event_raw_task_newtask, pid) == 8);
static_assert(offsetof(struct trace_event_raw_task_newtask, comm) == 12);
static_assert(offsetof(struct trace_event_raw_task_newtask, clone_flags) == 32);
static_assert(offsetof(struct trace_event_raw_task_newtask, oom_score_adj) == 40);
static_assert(offsetof(struct trace_event_raw_task_rename, pid) == 8);
static_assert(offsetof(struct trace_event_raw_task_rename, oldcomm) == 12);
static_assert(offsetof(struct trace_event_raw_task_rename, newcomm) == 28);
static_assert(offsetof(struct trace_event_raw_task_rename, oom_score_adj) == 44);
