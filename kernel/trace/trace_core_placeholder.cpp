// PLACEHOLDER: see trace_core_placeholder.h.
#include "trace_core_placeholder.h"

// Answers both trigger hooks with nothing: one returns zero, the other is empty.
unsigned int event_triggers_call(struct trace_event_file *file, void *rec, struct ring_buffer_event *event)
{
	return 0;
}

void event_triggers_post_call(struct trace_event_file *file, unsigned int tt) {}
