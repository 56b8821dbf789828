// PLACEHOLDER: see <ombri/trace.h>.
#include <ombri/trace.h>
#include <ombri/bug.h>
#include <ombri/preempt.h>
#include <ombri/irqflags.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/printk.h>
#include <ombri/ring_buffer.h>
#include <ombri/trace_output.h>
#include "../printk/context_placeholder.h"

// Stands in for the trace core: it holds the global trace array and the list of arrays, reserves
// and commits event records, and prints what was recorded when the kernel is in trouble. Writers
// get a record from trace_event_buffer_lock_reserve, fill in the payload after the header, and
// finish with trace_event_buffer_commit. Readers either peek through trace_merge_next, which
// leaves the record in place, or drain the ring through ftrace_dump, which consumes it. The
// recorder and buffered-event calls keep counts only, so each stop or put needs an earlier start
// or get.
struct trace_array global_trace_array = {
	LIST_HEAD_INIT(global_trace_array.link), NULL, { &global_trace_array, NULL, 0 }, false, 0x1AA301,
	LIST_HEAD_INIT(global_trace_array.event_file_list), NULL,
};
LIST_HEAD(trace_array_list);
DEFINE_MUTEX(tracer_lock);

namespace {

unsigned char trace_record_flags(unsigned long irq_flags)
{
	// The interrupt state comes from the flags the caller saved, not from the state at this
	// moment. The context tests are independent, so an NMI that lands on a hard interrupt sets
	// both bits.
	unsigned char flags = irqs_disabled_flags(irq_flags) ? TRACE_FLAG_IRQS_OFF : 0;
	if (in_nmi())
		flags |= TRACE_FLAG_NMI;
	if (in_irq())
		flags |= TRACE_FLAG_HARDIRQ;
	if (in_serving_softirq())
		flags |= TRACE_FLAG_SOFTIRQ;
	return flags;
}

// Users are counted so that taking and releasing stay balanced; the pages themselves come
// with the trace core's filtered write path.
int buffered_event_refs;
int sched_cmdline_refs;
int sched_tgid_refs;

} // namespace

struct trace_array *top_trace_array(void)
{
	if (list_empty(&trace_array_list))
		return NULL;
	// An empty list head points at itself, so without the test above this would turn the head into
	// a bogus array. The result is the tail entry.
	return list_entry(trace_array_list.prev, struct trace_array, link);
}

void trace_reset_pending_arrays(void)
{
	struct trace_array *tr;
	list_for_each_entry(tr, &trace_array_list, link) {
		if (!tr->needs_reset)
			continue;
		// Cleared even for an array without a ring, so each request is handled once.
		tr->needs_reset = false;
		if (tr->trace_buf.ring)
			ring_buffer_reset(tr->trace_buf.ring);
	}
}

struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned long flags, int pc)
{
	*current_rb = trace_file->tr ? trace_file->tr->trace_buf.ring : NULL;
	// *current_rb is set before any failure return, so a caller that gets NULL may find either a
	// null or a valid ring there. On NULL nothing is reserved and nothing may be committed.
	if (!*current_rb)
		return NULL;
	struct ring_buffer_event *event = ring_buffer_lock_reserve(*current_rb, len);
	if (!event)
		return NULL;
	struct trace_entry *ent = (struct trace_entry *)ring_buffer_event_data(event);
	ent->type = (unsigned short)type;
	ent->flags = trace_record_flags(flags);
	// The header has one byte for this, so a count of 0x10002 is stored as 0x02.
	ent->preempt_count = (unsigned char)(pc & 0xff);
	ent->pid = current->pid;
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

void trace_buffered_events_get(void)
{
	buffered_event_refs++;
}

void trace_buffered_events_put(void)
{
	if (WARN_ON_ONCE(!buffered_event_refs))
		return;
	buffered_event_refs--;
}

void cmdline_lookup(int pid, char comm[])
{
	// The longest answer takes 7 bytes with its NUL, and names are not looked up here: a positive
	// pid always gets "<...>".
	const char *name = "<...>";
	if (!pid)
		name = "<idle>";
	else if (WARN_ON_ONCE(pid < 0))
		name = "<XXX>";
	memcpy(comm, name, strlen(name) + 1);
}

int tgid_find(int pid)
{
	(void)pid;
	// 0 means that no thread group is known.
	return 0;
}

void cmdline_recorder_start(void)
{
	sched_cmdline_refs++;
}

void cmdline_recorder_stop(void)
{
	if (!WARN_ON_ONCE(!sched_cmdline_refs))
		sched_cmdline_refs--;
}

void tgid_recorder_start(void)
{
	sched_tgid_refs++;
}

void tgid_recorder_stop(void)
{
	if (!WARN_ON_ONCE(!sched_tgid_refs))
		sched_tgid_refs--;
}

struct trace_entry *trace_merge_next(struct trace_iterator *iter, int *ent_cpu, unsigned long *missing_events,
				     u64 *ent_ts)
{
	struct ring_buffer *ring = iter->tr ? iter->tr->trace_buf.ring : NULL;
	u64 ts = 0;
	struct ring_buffer_event *event = ring ? ring_buffer_peek(ring, iter->cpu, &ts, missing_events) : NULL;
	// Set on every call, so the size drops to 0 when there is no ring or nothing to read. Just
	// iter->cpu is looked at; no other CPU's records are compared.
	iter->ent_size = event ? (int)ring_buffer_event_length(event) : 0;
	if (!event)
		return NULL;
	if (ent_cpu)
		*ent_cpu = iter->cpu;
	if (ent_ts)
		*ent_ts = ts;
	return (struct trace_entry *)ring_buffer_event_data(event);
}

void tracing_off(void)
{
	struct ring_buffer *ring = global_trace_array.trace_buf.ring;
	if (ring)
		ring_buffer_record_off(ring);
}

void ftrace_dump(enum ftrace_dump_mode oops_dump_mode)
{
	static atomic_t dump_running;
	// Too big for the stack of whoever is in trouble, and one dump runs at a time.
	static struct trace_iterator iter;

	if (oops_dump_mode == DUMP_NONE || atomic_inc_return(&dump_running) != 1) {
		atomic_dec(&dump_running);
		return;
	}
	// Recording stops before the drain, or new records could keep the loop below from reaching the
	// end. This function does not switch it on again.
	tracing_off();
	struct ring_buffer *ring = global_trace_array.trace_buf.ring;
	int this_cpu = (int)raw_smp_processor_id();
	unsigned int cpu;
	// Possible rather than online CPUs, so that records of a CPU that has gone offline are printed
	// too.
	for_each_possible_cpu(cpu) {
		if (!ring || (oops_dump_mode == DUMP_ORIG && (int)cpu != this_cpu))
			continue;
		for (;;) {
			u64 ts = 0;
			unsigned long lost = 0;
			struct ring_buffer_event *e = ring_buffer_consume(ring, (int)cpu, &ts, &lost);
			if (!e)
				break;
			// The iterator is static, so the previous record's text and fields have to be wiped
			// before the next one.
			memset(&iter, 0, sizeof(iter));
			iter.tr = &global_trace_array;
			iter.cpu = (int)cpu;
			iter.ts = ts;
			iter.lost_events = lost;
			iter.ent = (struct trace_entry *)ring_buffer_event_data(e);
			iter.ent_size = (int)ring_buffer_event_length(e);
			trace_seq_init(&iter.seq);
			// The output table is read without its lock, as an oops would: the dump may run
			// with interrupts off, and the formats it finds are the kernel's own.
			struct trace_event *event = trace_output_find_event(iter.ent->type);
			trace_print_entry_context(&iter);
			if (event)
				event->funcs->trace(&iter, 0, event);
			else
				trace_seq_printf(&iter.seq, "Unknown type %d\n", iter.ent->type);
			printk(KERN_EMERG "%.*s", trace_seq_used(&iter.seq), iter.seq.buffer);
		}
	}
	atomic_dec(&dump_running);
}
