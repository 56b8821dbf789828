/* The trace core: trace instances and their buffers, and the record writer that events use.
 *
 * PLACEHOLDER until the trace core lands (that work replaces this header and
 * kernel/trace/trace_placeholder.cpp): an instance is just its ring buffer, and the writer
 * reserves, fills the record header and commits, without filters, triggers or the per-CPU
 * buffered-event pages. */
#ifndef OMBRI_TRACE_H
#define OMBRI_TRACE_H

#include <ombri/trace_events.h>

struct trace_array {
	struct ring_buffer *buffer;
};

struct trace_iterator {
	struct trace_array *tr;
	struct trace_seq tmp_seq;
	struct trace_seq seq;
	struct trace_entry *ent;
	int cpu;
};

/* Record header flag bits. */
#define TRACE_FLAG_IRQS_OFF 0x01
#define TRACE_FLAG_IRQS_NOSUPPORT 0x02
#define TRACE_FLAG_NEED_RESCHED 0x04
#define TRACE_FLAG_HARDIRQ 0x08
#define TRACE_FLAG_SOFTIRQ 0x10
#define TRACE_FLAG_PREEMPT_RESCHED 0x20
#define TRACE_FLAG_NMI 0x40

__BEGIN_DECLS
struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned long flags, int pc);
enum print_line_t trace_handle_return(struct trace_seq *s);
__END_DECLS

#endif
