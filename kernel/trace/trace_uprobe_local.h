// Uprobe events: the definitions user space writes, and the local ones the uprobe event
// layer makes for a perf event that names a program file and an offset, removed when the
// perf event goes.
#pragma once

#include <ombri/trace_events.h>

__BEGIN_DECLS
struct trace_event_call *uprobe_event_create_local(char *name, unsigned long offs, unsigned long ref_ctr_offset,
						    bool is_return);
void uprobe_event_destroy_local(struct trace_event_call *event_call);
/* A definition's words: 0, -ECANCELED when they are no uprobe definition, or the error. */
int uprobe_event_parse_def(int argc, const char **argv);
/* Start-up: the uprobe kind of dynamic events, "uprobe_events" and "uprobe_profile". */
int uprobe_trace_init(void);
__END_DECLS
