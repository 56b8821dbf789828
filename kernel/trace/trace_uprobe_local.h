// Local uprobe events: the uprobe event layer makes one for a perf event that names a
// program file and an offset, and removes it when the perf event goes.
#pragma once

#include <ombri/trace_events.h>

__BEGIN_DECLS
struct trace_event_call *create_local_trace_uprobe(char *name, unsigned long offs, unsigned long ref_ctr_offset,
						    bool is_return);
void destroy_local_trace_uprobe(struct trace_event_call *event_call);
__END_DECLS
