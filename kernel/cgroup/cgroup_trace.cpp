// The "cgroup" trace events: their tracepoints, records and descriptors, and the shared
// buffer their group paths are printed into.
#define TRACE_EVENT_CREATE
#include "cgroup_trace.h"

DEFINE_SPINLOCK(trace_cgroup_path_lock);
char trace_cgroup_path[1024];
unsigned long trace_cgroup_paths_made;
