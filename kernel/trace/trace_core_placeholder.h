// PLACEHOLDER until event filters and triggers land: no filter can be attached to an event
// file yet, so every record matches, and no trigger exists, so none runs or defers work.
#pragma once

#include <ombri/trace_events.h>

struct event_filter;

__BEGIN_DECLS
int filter_match_preds(struct event_filter *filter, void *rec);
unsigned int event_triggers_call(struct trace_event_file *file, void *rec, struct ring_buffer_event *event);
void event_triggers_post_call(struct trace_event_file *file, unsigned int tt);
__END_DECLS
