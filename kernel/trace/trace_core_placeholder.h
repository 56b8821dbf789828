// PLACEHOLDER until event triggers land: no trigger exists, so none runs or defers work.
#pragma once

#include <ombri/trace_events.h>

__BEGIN_DECLS
unsigned int event_triggers_call(struct trace_event_file *file, void *rec, struct ring_buffer_event *event);
void event_triggers_post_call(struct trace_event_file *file, unsigned int tt);
__END_DECLS
