// PLACEHOLDER: see <ombri/trace.h>.
#include <ombri/trace.h>
#include <ombri/preempt.h>
#include <ombri/irqflags.h>
#include "../printk/context_placeholder.h"

namespace {

unsigned char trace_record_flags(unsigned long irq_flags)
{
	unsigned char flags = irqs_disabled_flags(irq_flags) ? TRACE_FLAG_IRQS_OFF : 0;
	if (in_nmi())
		flags |= TRACE_FLAG_NMI;
	if (in_irq())
		flags |= TRACE_FLAG_HARDIRQ;
	if (in_serving_softirq())
		flags |= TRACE_FLAG_SOFTIRQ;
	return flags;
}

} // namespace

struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned long flags, int pc)
{
	*current_rb = trace_file->tr ? trace_file->tr->buffer : NULL;
	if (!*current_rb)
		return NULL;
	struct ring_buffer_event *event = ring_buffer_lock_reserve(*current_rb, len);
	if (!event)
		return NULL;
	struct trace_entry *ent = (struct trace_entry *)ring_buffer_event_data(event);
	ent->type = (unsigned short)type;
	ent->flags = trace_record_flags(flags);
	ent->preempt_count = (unsigned char)(pc & 0xff);
	ent->pid = printk_current_pid();
	return event;
}

void trace_event_buffer_commit(struct trace_event_buffer *fbuffer, unsigned long len)
{
	(void)len;
	ring_buffer_unlock_commit(fbuffer->buffer, fbuffer->event);
}

enum print_line_t trace_handle_return(struct trace_seq *s)
{
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}
