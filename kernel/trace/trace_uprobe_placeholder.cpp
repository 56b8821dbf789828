// PLACEHOLDER until uprobe trace events land: no local uprobe event can be made, so a perf
// event that asks for one is refused as not supported, and there is none to remove.
#include <ombri/err.h>
#include <ombri/errno.h>

#include "trace_uprobe_local.h"

struct trace_event_call *create_local_trace_uprobe(char *, unsigned long, unsigned long, bool)
{
	return (struct trace_event_call *)ERR_PTR(-EOPNOTSUPP);
}

// Never reached: nothing above hands out an event.
void destroy_local_trace_uprobe(struct trace_event_call *) {}
