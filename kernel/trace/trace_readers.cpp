// Readers of a trace array: the iterator that merges the CPUs in time-stamp order, the line
// printer in its four modes, the headers, and the "trace", "trace_pipe", "trace_pipe_raw"
// and "stats" files.
#include <ombri/trace.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/mutex.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/ring_buffer.h>
#include <ombri/rwsem.h>
#include <ombri/page_alloc.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/refcount.h>
#include <ombri/seq_file.h>
#include <ombri/splice.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/trace_clock.h>
#include <ombri/trace_output.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>
#include <ombri/utsname.h>

namespace {

// Picks the oldest pending record across the CPUs, formats it into a trace_seq and hands the text,
// or whole ring pages, to user space. The snapshot reader walks private per-CPU iterators and
// stops recording while open, so its records stay in the ring; the pipe readers peek at the live
// ring and remove a record after it has been printed. Both text paths advance first, then print
// iter->ent, and the pipe path then consumes it. Open and release run under tracer_lock, while
// reads take iter->mutex where there is one, then trace_event_rwsem, then the access lock below.
DECLARE_RWSEM(all_cpu_access_sem);
// One mutex for each CPU, taken under the shared side of all_cpu_access_sem. Readers of different
// CPUs run side by side, and two readers of the same CPU take turns.
struct mutex cpu_access_lock[NR_CPUS];

// An all-CPU reader takes the semaphore exclusively and so shuts out the per-CPU readers too. Any
// other cpu value indexes the lock array, so it must lie in 0 to NR_CPUS - 1.
void access_lock(int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		down_write(&all_cpu_access_sem);
	} else {
		down_read(&all_cpu_access_sem);
		mutex_lock(&cpu_access_lock[cpu]);
	}
}

// Must get the same cpu value as the matching access_lock, since that value selects which locks
// are dropped. The mutex goes first, in reverse order of taking.
void access_unlock(int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS) {
		up_write(&all_cpu_access_sem);
	} else {
		mutex_unlock(&cpu_access_lock[cpu]);
		up_read(&all_cpu_access_sem);
	}
}

struct ring_buffer *iter_ring(struct trace_iterator *iter) { return iter->trace_buffer->ring; }

// Number of page slots kept on the stack. splice_grow_spd may change the capacity, so the fill
// loop is bounded by spd.nr_pages_max and not by this constant.
constexpr unsigned int kSplicePagesText = 16;

// Looks at a CPU's next event without removing it, through the private iterator if there is one
// and in the live ring otherwise. The iterator path does not write *lost, so callers set it to 0
// beforehand.
struct ring_buffer_event *peek_cpu(struct trace_iterator *iter, int cpu, u64 *ts, unsigned long *lost)
{
	struct ring_buffer_iter *bi = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
	if (bi)
		return ring_buffer_iter_peek(bi, ts);
	return ring_buffer_peek(iter_ring(iter), cpu, ts, lost);
}

// Must choose its source just as peek_cpu does; otherwise a snapshot reader could take a CPU for
// empty because of the state of the live ring.
bool cpu_empty(struct trace_iterator *iter, int cpu)
{
	struct ring_buffer_iter *bi = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
	if (bi)
		return ring_buffer_iter_empty(bi);
	return ring_buffer_empty_cpu(iter_ring(iter), cpu);
}

// The CPU a per-CPU file reads, from its inode; all CPUs for the top files.
int inode_cpu(struct inode *inode) { return inode->i_rdev ? (int)inode->i_rdev - 1 : RING_BUFFER_ALL_CPUS; }

struct trace_array *inode_array(struct inode *inode) { return (struct trace_array *)inode->i_private; }

} // namespace

// Has to run before the first per-CPU reader, because access_lock takes these mutexes without
// checking them. It covers NR_CPUS entries, so it does not depend on which CPUs are online.
void trace_access_locks_init(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		mutex_init(&cpu_access_lock[cpu]);
}

// Chooses the next record without moving any reader, so repeated calls with nothing consumed can
// return the same one. The output pointers are optional and are written only when a record is
// found; after a null return iter->cpu and iter->ts still hold their earlier values.
struct trace_entry *trace_merge_next(struct trace_iterator *iter, int *ent_cpu, unsigned long *missing_events,
				     u64 *ent_ts)
{
	struct ring_buffer *ring = iter_ring(iter);
	struct ring_buffer_event *best = nullptr;
	int best_cpu = -1;
	u64 best_ts = 0;
	unsigned long best_lost = 0;
	if (!ring) {
		iter->ent_size = 0;
		return nullptr;
	}
	// A per-CPU file has nothing to merge, so its single CPU is read directly.
	if (iter->cpu_file != RING_BUFFER_ALL_CPUS) {
		int cpu = iter->cpu_file;
		if (!cpu_empty(iter, cpu)) {
			best = peek_cpu(iter, cpu, &best_ts, missing_events ? &best_lost : nullptr);
			best_cpu = cpu;
		}
	} else {
		unsigned int cpu;
		for_each_cpu(cpu, &buffer_cpu_mask) {
			if (cpu_empty(iter, (int)cpu))
				continue;
			u64 ts = 0;
			unsigned long lost = 0;
			// One event per CPU is enough for the merge if each CPU's events come in time order.
			// With heads stamped 50, 40 and 40 on CPUs 0, 1 and 2, CPU 1 wins: 40 beats 50, and
			// the second 40 is not smaller.
			struct ring_buffer_event *e = peek_cpu(iter, (int)cpu, &ts, missing_events ? &lost : nullptr);
			// Ties go to the lower CPU: a later one wins only with a strictly smaller stamp.
			if (e && (!best || ts < best_ts)) {
				best = e;
				best_cpu = (int)cpu;
				best_ts = ts;
				best_lost = lost;
			}
		}
	}
	// Length of the event chosen, and 0 when nothing is left, so a size from an earlier record
	// does not linger.
	iter->ent_size = best ? (int)ring_buffer_event_length(best) : 0;
	if (!best)
		return nullptr;
	if (ent_cpu)
		*ent_cpu = best_cpu;
	if (ent_ts)
		*ent_ts = best_ts;
	if (missing_events)
		*missing_events = best_lost;
	return (struct trace_entry *)ring_buffer_event_data(best);
}

// Makes the next record current in iter and counts it in idx. A snapshot iterator moves past the
// record here, while a live reader stays in front of it until trace_iter_consume; a pipe read can
// therefore give up on a line and meet the same record again.
struct trace_iterator *trace_next_entry_advance(struct trace_iterator *iter)
{
	iter->ent = trace_merge_next(iter, &iter->cpu, &iter->lost_events, &iter->ts);
	if (!iter->ent)
		return nullptr;
	iter->idx++;
	// The data pointer was fetched before this step, and iter->ent goes on being used after the
	// private iterator has moved.
	if (iter->buffer_iter && iter->buffer_iter[iter->cpu])
		ring_buffer_read(iter->buffer_iter[iter->cpu], nullptr);
	return iter;
}

// Removes the next event of iter->cpu from the live ring, so it belongs after a
// trace_next_entry_advance that set that CPU, with the access lock held in between. It also
// rewrites iter->ts and iter->lost_events, so printing must come first.
void trace_iter_consume(struct trace_iterator *iter)
{
	ring_buffer_consume(iter_ring(iter), iter->cpu, &iter->ts, &iter->lost_events);
}

// A trace array without a ring counts as empty. For the all-CPU files one CPU with an event is
// enough to answer false.
bool trace_iter_empty(struct trace_iterator *iter)
{
	if (!iter_ring(iter))
		return true;
	if (iter->cpu_file != RING_BUFFER_ALL_CPUS)
		return cpu_empty(iter, iter->cpu_file);
	unsigned int cpu;
	for_each_cpu(cpu, &buffer_cpu_mask)
		if (!cpu_empty(iter, (int)cpu))
			return false;
	return true;
}

// Rewinds one CPU's private iterator and steps over events older than the buffer's start_time.
// With stamps 90, 95 and 100 and a start time of 100, two are skipped and 100 is the next to be
// read.
void trace_iter_reset_cpu(struct trace_iterator *iter, int cpu)
{
	struct trace_cpu_state *st = &iter->trace_buffer->cpu_state[cpu];
	// Cleared before the early return, so a CPU without an iterator does not keep a count from an
	// earlier reader.
	st->skipped = 0;
	struct ring_buffer_iter *bi = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
	if (!bi)
		return;
	ring_buffer_iter_reset(bi);
	u64 ts;
	unsigned long skipped = 0;
	while (ring_buffer_iter_peek(bi, &ts)) {
		if (ts >= iter->trace_buffer->start_time)
			break;
		skipped++;
		ring_buffer_read(bi, nullptr);
	}
	// Stored in the shared buffer state, where buffer_counts subtracts it and
	// trace_annotate_cpu_start tests it.
	st->skipped = skipped;
}

// Turns the seq's overflow flag into a result. A partial line tells the pipe readers to roll the
// text back and leave the record in the ring.
enum print_line_t trace_handle_return(struct trace_seq *s)
{
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

// Marks the place where a CPU's first record appears in a merged listing, once per CPU as
// remembered in iter->started. It needs both the user option and TRACE_FILE_ANNOTATE, which the
// snapshot open sets when the ring has overrun.
void trace_annotate_cpu_start(struct trace_iterator *iter)
{
	struct trace_array *tr = iter->tr;
	if (!(tr->option_bits & TRACE_ITER_ANNOTATE) || !(iter->iter_flags & TRACE_FILE_ANNOTATE))
		return;
	if (cpumask_test_cpu(iter->cpu, &iter->started))
		return;
	// Events older than the start time were dropped here, so the first one shown does not mark
	// where the CPU's buffer begins.
	if (iter->trace_buffer->cpu_state[iter->cpu].skipped)
		return;
	cpumask_set_cpu(iter->cpu, &iter->started);
	// A snapshot's idx starts at -1, so its first two records have idx 0 and 1 and get no marker.
	// A CPU first seen at idx 2 does.
	if (iter->idx > 1)
		trace_seq_printf(&iter->seq, "##### CPU %u buffer started ####\n", iter->cpu);
}

namespace {

template <typename T>
struct record_view {
	struct trace_entry ent;
	T body;
};

// Records are 4-byte aligned in the ring.
struct __attribute__((packed, aligned(4))) print_body {
	unsigned long ip;
	// Text stored inline behind ip. The printer treats it as a string, so it has to end in a
	// terminator.
	char buf[];
};
// Records are 4-byte aligned in the ring.
struct __attribute__((packed, aligned(4))) bprint_body {
	unsigned long ip;
	// The record keeps a pointer to the format and not a copy, so the format string must still
	// exist when the record is read.
	const char *fmt;
	// Arguments in binary form, decoded by trace_seq_bprintf according to fmt.
	u32 buf[];
};
// Records are 4-byte aligned in the ring.
struct __attribute__((packed, aligned(4))) bputs_body {
	unsigned long ip;
	const char *str;
};

template <typename T>
T *body_of(struct trace_iterator *iter)
{
	// The payload starts directly behind the common header with no padding. That is why the body
	// structs are packed with 4-byte alignment: an 8-byte ip may begin at an address that is only
	// a multiple of 4.
	return (T *)((char *)iter->ent + sizeof(struct trace_entry));
}

} // namespace

enum print_line_t trace_print_bputs_msg(struct trace_iterator *iter)
{
	// A wrong type is only warned about and the payload is still read as bputs_body, so callers
	// must check the type first, as trace_print_line does.
	WARN_ON_ONCE(iter->ent->type != TRACE_BPUTS);
	trace_seq_puts(&iter->seq, body_of<bputs_body>(iter)->str);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_print_bprintk_msg(struct trace_iterator *iter)
{
	WARN_ON_ONCE(iter->ent->type != TRACE_BPRINT);
	struct bprint_body *b = body_of<bprint_body>(iter);
	trace_seq_bprintf(&iter->seq, b->fmt, b->buf);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_print_printk_msg(struct trace_iterator *iter)
{
	WARN_ON_ONCE(iter->ent->type != TRACE_PRINT);
	// Printed through "%s", so percent signs in the recorded text are not taken for conversions.
	trace_seq_printf(&iter->seq, "%s", body_of<print_body>(iter)->buf);
	return trace_handle_return(&iter->seq);
}

// Formats the current record by the first rule that applies: tracer hook, message only, binary,
// hex, raw, then the readable form. It appends to iter->seq and does not undo anything on
// overflow; callers that need whole lines remember the length beforehand and restore it.
enum print_line_t trace_print_line(struct trace_iterator *iter)
{
	struct trace_array *tr = iter->tr;
	u32 opts = tr->option_bits;
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;

	// The loss notice goes in front of the record and shares its fate: a caller that rolls the
	// line back removes the notice too.
	if (iter->lost_events) {
		trace_seq_printf(s, "CPU:%d [LOST %lu EVENTS]\n", iter->cpu, iter->lost_events);
		if (trace_seq_has_overflowed(s))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	if (iter->trace && iter->trace->line_hook) {
		enum print_line_t ret = iter->trace->line_hook(iter);
		// Any other result is final, including TRACE_TYPE_NO_CONSUME, which makes the pipe readers
		// leave the record in the ring. Only UNHANDLED falls through to the general formats.
		if (ret != TRACE_TYPE_UNHANDLED)
			return ret;
	}
	// Message-only output applies to the three printk-like types. Other records go on to the
	// formats below even with both options set.
	if ((opts & TRACE_ITER_PRINTK) && (opts & TRACE_ITER_PRINTK_MSGONLY)) {
		if (entry->type == TRACE_BPUTS)
			return trace_print_bputs_msg(iter);
		if (entry->type == TRACE_BPRINT)
			return trace_print_bprintk_msg(iter);
		if (entry->type == TRACE_PRINT)
			return trace_print_printk_msg(iter);
	}
	// May be null for an unregistered type, so each format below has its own fallback.
	struct trace_event *event = trace_output_find_event(entry->type);
	if (opts & TRACE_ITER_BIN) {
		if (opts & TRACE_ITER_CONTEXT_INFO) {
			trace_seq_putmem(s, &entry->pid, sizeof(entry->pid));
			trace_seq_putmem(s, &iter->cpu, sizeof(iter->cpu));
			trace_seq_putmem(s, &iter->ts, sizeof(iter->ts));
			if (trace_seq_has_overflowed(s))
				return TRACE_TYPE_PARTIAL_LINE;
		}
		// Binary output adds no separator or newline, and a type without a binary printer
		// contributes just the context fields, if those are on.
		return event && event->funcs->binary ? event->funcs->binary(iter, 0, event) : TRACE_TYPE_HANDLED;
	}
	if (opts & TRACE_ITER_HEX) {
		if (opts & TRACE_ITER_CONTEXT_INFO) {
			trace_seq_putmem_hex(s, &entry->pid, sizeof(entry->pid));
			trace_seq_putmem_hex(s, &iter->cpu, sizeof(iter->cpu));
			trace_seq_putmem_hex(s, &iter->ts, sizeof(iter->ts));
			if (trace_seq_has_overflowed(s))
				return TRACE_TYPE_PARTIAL_LINE;
		}
		if (event && event->funcs->hex) {
			enum print_line_t ret = event->funcs->hex(iter, 0, event);
			// HANDLED means that the fields are written but the line is still open, so the newline
			// is added below. Other results return without it.
			if (ret != TRACE_TYPE_HANDLED)
				return ret;
		}
		trace_seq_putc(s, '\n');
		return trace_handle_return(s);
	}
	if (opts & TRACE_ITER_RAW) {
		if (opts & TRACE_ITER_CONTEXT_INFO) {
			trace_seq_printf(s, "%d %d %llu ", entry->pid, iter->cpu, (unsigned long long)iter->ts);
			if (trace_seq_has_overflowed(s))
				return TRACE_TYPE_PARTIAL_LINE;
		}
		if (event && event->funcs->raw)
			return event->funcs->raw(iter, 0, event);
		trace_seq_printf(s, "%d ?\n", entry->type);
		return trace_handle_return(s);
	}
	trace_annotate_cpu_start(iter);
	if (opts & TRACE_ITER_CONTEXT_INFO) {
		if (iter->iter_flags & TRACE_FILE_LAT_FMT)
			trace_print_latency_context(iter);
		else
			trace_print_entry_context(iter);
		if (trace_seq_has_overflowed(s))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	// A registered type has to supply a trace printer: it is called directly, whereas binary, hex
	// and raw are optional. Just the symbol-format bits of the options are passed on.
	if (event)
		return event->funcs->trace(iter, (int)(opts & TRACE_ITER_SYM_MASK), event);
	trace_seq_printf(s, "Unknown type %d\n", entry->type);
	return trace_handle_return(s);
}

namespace {

// Counts what can be read and what was written. A CPU with 100 entries and 40 overruns adds 100 to
// entries and 140 to total. With 30 skipped it adds 70 to both, and its overruns are left out.
void buffer_counts(struct trace_buffer *buf, unsigned long *total, unsigned long *entries)
{
	*total = *entries = 0;
	if (!buf->ring)
		return;
	unsigned int cpu;
	for_each_cpu(cpu, &buffer_cpu_mask) {
		unsigned long count = ring_buffer_entries_cpu(buf->ring, (int)cpu);
		if (buf->cpu_state[cpu].skipped) {
			count -= buf->cpu_state[cpu].skipped;
			*total += count;
		} else {
			*total += count + ring_buffer_overrun_cpu(buf->ring, (int)cpu);
		}
		*entries += count;
	}
}

} // namespace

void trace_print_buffer_counts(struct trace_buffer *buf, struct seq_file *m)
{
	unsigned long total, entries;
	buffer_counts(buf, &total, &entries);
	seq_printf(m, "# entries-in-buffer/entries-written: %lu/%lu   #P:%d\n", entries, total, num_online_cpus());
	seq_puts(m, "#\n");
}

void trace_print_latency_header(struct seq_file *m, struct trace_iterator *iter)
{
	struct trace_buffer *buf = iter->trace_buffer;
	struct trace_cpu_state *d = &buf->cpu_state[buf->max_cpu];
	unsigned long total, entries;
	buffer_counts(buf, &total, &entries);
	seq_printf(m, "# %s latency trace v1.1.5 on %s\n", iter->trace ? iter->trace->name : "nop",
		   init_uts_ns.name.release);
	seq_puts(m, "# --------------------------------------------------------------------\n");
	// The stored latency is divided by 1000 for the microsecond figure, so 2345000 prints as 2345
	// us. VP, KP, SP and HP are printed as fixed zeros.
	seq_printf(m, "# latency: %lu us, #%lu/%lu, CPU#%d | (M:%s VP:%d, KP:%d, SP:%d HP:%d", d->latency / 1000, entries,
		   total, buf->max_cpu, "preempt", 0, 0, 0, 0);
	seq_printf(m, " #P:%d)\n", num_online_cpus());
	seq_puts(m, "#    -----------------\n");
	seq_printf(m, "#    | task: %.16s-%d (uid:%d nice:%ld policy:%ld rt_prio:%ld)\n", d->comm, d->pid,
		   (int)__kuid_val(d->uid), d->nice, d->policy, d->rt_priority);
	seq_puts(m, "#    -----------------\n");
	// The start and end lines appear only when a critical section was recorded. They are built in
	// tmp_seq because iter->seq may still hold text of a record.
	if (d->crit_begin) {
		struct trace_seq *s = &iter->tmp_seq;
		trace_seq_init(s);
		trace_seq_puts(s, "#  => started at: ");
		trace_print_ip_sym(s, d->crit_begin, iter->tr->option_bits & TRACE_ITER_SYM_MASK);
		trace_seq_puts(s, "\n#  => ended at:   ");
		trace_print_ip_sym(s, d->crit_end, iter->tr->option_bits & TRACE_ITER_SYM_MASK);
		trace_seq_puts(s, "\n#\n");
		seq_write(m, s->buffer, (size_t)trace_seq_used(s));
	}
	seq_puts(m, "#\n");
}

namespace {

void print_lat_help(struct seq_file *m)
{
	seq_puts(m, "#                    _------=> CPU#            \n"
		    "#                   / _-----=> irqs-off        \n"
		    "#                  | / _----=> need-resched    \n"
		    "#                  || / _---=> hardirq/softirq \n"
		    "#                  ||| / _--=> preempt-depth   \n"
		    "#                  |||| /     delay            \n"
		    "#  cmd     pid     ||||| time  |   caller      \n"
		    "#     \\   /        |||||  \\    |   /         \n");
}

void print_plain_header(struct seq_file *m, bool tgid)
{
	seq_printf(m, "#           TASK-PID    %s CPU#     TIMESTAMP  FUNCTION\n", tgid ? "   TGID   " : "");
	seq_printf(m, "#              | |      %s   |         |         |\n", tgid ? "     |    " : "");
}

void print_irq_header(struct seq_file *m, bool tgid)
{
	// Used as the precision of "%.*s": 12 prints the whole pad or TGID column, and 2 prints just
	// its first two blanks. One set of format strings thus keeps the columns aligned in both
	// layouts.
	int p = tgid ? 12 : 2;
	const char *pad = "            ";
	seq_printf(m, "#                            %.*s  _-----=> irqs-off\n", p, pad);
	seq_printf(m, "#                            %.*s / _----=> need-resched\n", p, pad);
	seq_printf(m, "#                            %.*s| / _---=> hardirq/softirq\n", p, pad);
	seq_printf(m, "#                            %.*s|| / _--=> preempt-depth\n", p, pad);
	seq_printf(m, "#                            %.*s||| /     delay\n", p, pad);
	seq_printf(m, "#           TASK-PID  %.*s CPU#  ||||   TIMESTAMP  FUNCTION\n", p, "     TGID   ");
	seq_printf(m, "#              | |    %.*s   |   ||||      |         |\n", p, "       |    ");
}

} // namespace

void trace_print_default_header(struct seq_file *m)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	struct trace_array *tr = iter->tr;
	u32 opts = tr->option_bits;
	if (!(opts & TRACE_ITER_CONTEXT_INFO))
		return;
	if (iter->iter_flags & TRACE_FILE_LAT_FMT) {
		// An empty latency trace gets no header, since the header describes a recorded maximum.
		if (trace_iter_empty(iter))
			return;
		trace_print_latency_header(m, iter);
		if (!(opts & TRACE_ITER_VERBOSE))
			print_lat_help(m);
		return;
	}
	if (opts & TRACE_ITER_VERBOSE)
		return;
	trace_print_buffer_counts(iter->trace_buffer, m);
	bool tgid = opts & TRACE_ITER_RECORD_TGID;
	if (opts & TRACE_ITER_IRQ_INFO)
		print_irq_header(m, tgid);
	else
		print_plain_header(m, tgid);
}

/* "trace": a snapshot read that stops recording while it is open. */
namespace {

struct trace_file_private {
	// Must stay the first member, because the seq_file's private pointer is cast straight to
	// trace_iterator.
	struct trace_iterator iter;
	// The reader's own copy of the tracer, so iter->trace stays the same pointer when another
	// tracer becomes active. trace_file_start refreshes the contents.
	struct tracer tracer_copy;
};

// Position 0 is the header, and the record with idx n is reached from position n. A call with *pos
// 0 therefore loads idx 0 and leaves *pos at 1.
void *trace_file_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	// Text that did not fit must first be shown again through start, because moving on would lose
	// it.
	WARN_ON_ONCE(iter->leftover);
	loff_t i = *pos;
	(*pos)++;
	// The iterator cannot step backwards; an earlier position is reached through the reset in
	// trace_file_start.
	if (iter->idx > i)
		return nullptr;
	void *ent = iter;
	if (iter->idx < 0)
		ent = trace_next_entry_advance(iter);
	while (ent && iter->idx < i)
		ent = trace_next_entry_advance(iter);
	iter->pos = *pos;
	return ent;
}

// Resumes at *pos in one of three ways: rewind and replay after a seek, return to the current
// record, or repeat text that did not fit. The locks taken at the end are released in
// trace_file_stop, which must therefore run even when null is returned.
void *trace_file_start(struct seq_file *m, loff_t *pos)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	struct trace_array *tr = iter->tr;
	mutex_lock(&tracer_lock);
	// Compares the name pointers, not the text, to notice that another tracer has become active
	// since the last refresh.
	if (iter->trace && tr->active_tracer && iter->trace->name != tr->active_tracer->name)
		*iter->trace = *tr->active_tracer;
	mutex_unlock(&tracer_lock);
	void *p = nullptr;
	if (*pos != iter->pos) {
		// Without a current record, trace_file_show prints the header, which is what position 0
		// must produce.
		iter->ent = nullptr;
		iter->cpu = 0;
		iter->idx = -1;
		if (iter->cpu_file == RING_BUFFER_ALL_CPUS) {
			unsigned int cpu;
			for_each_cpu(cpu, &buffer_cpu_mask)
				trace_iter_reset_cpu(iter, (int)cpu);
		} else {
			trace_iter_reset_cpu(iter, iter->cpu_file);
		}
		iter->leftover = 0;
		loff_t l = 0;
		// Replays from the beginning. For *pos 5 this makes five steps and ends on the record with
		// idx 4.
		for (p = iter; p && l < *pos; p = trace_file_next(m, p, &l))
			;
	} else if (!iter->leftover) {
		// The previous call to next already loaded this record, so asking for *pos - 1 returns it
		// without advancing. At *pos 1 with idx 0 the wanted index is 0 and neither advance runs.
		loff_t l = *pos - 1;
		p = trace_file_next(m, iter, &l);
	} else {
		p = iter;
	}
	mutex_lock(&trace_event_rwsem);
	access_lock(iter->cpu_file);
	return p;
}

void trace_file_stop(struct seq_file *m, void *p)
{
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	access_unlock(iter->cpu_file);
	mutex_unlock(&trace_event_rwsem);
}

int trace_file_show(struct seq_file *m, void *v)
{
	struct trace_iterator *iter = (struct trace_iterator *)v;
	if (!iter->ent) {
		seq_printf(m, "# tracer: %s\n", iter->trace->name);
		seq_puts(m, "#\n");
		if (iter->trace->header_hook)
			iter->trace->header_hook(m);
		else
			trace_print_default_header(m);
		return 0;
	}
	// With leftover set, iter->seq still holds the finished line. Formatting again would append
	// the record a second time.
	if (!iter->leftover) {
		trace_print_line(iter);
	}
	// Nonzero when the seq_file had no room. The next start then returns the same iterator and
	// this text is offered again.
	iter->leftover = trace_print_seq(m, &iter->seq);
	return 0;
}

const struct seq_operations trace_seq_ops = { trace_file_start, trace_file_stop, trace_file_next, trace_file_show };

// Builds the snapshot under tracer_lock: copy the tracer, stop recording, then set up one private
// iterator for each CPU to be read. Recording is started again in trace_file_release, so a
// successful return must be paired with that call.
int trace_file_iter_create(struct inode *inode, struct file *filp, struct trace_array *tr)
{
	if (!trace_core_ready)
		return -ENODEV;
	auto *priv = (struct trace_file_private *)__seq_open_private(filp, &trace_seq_ops, sizeof(struct trace_file_private));
	if (!priv)
		return -ENOMEM;
	struct trace_iterator *iter = &priv->iter;
	iter->buffer_iter = (struct ring_buffer_iter **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
	if (!iter->buffer_iter) {
		seq_release_private(inode, filp);
		return -ENOMEM;
	}
	mutex_lock(&tracer_lock);
	priv->tracer_copy = *tr->active_tracer;
	iter->trace = &priv->tracer_copy;
	cpumask_clear(&iter->started);
	iter->tr = tr;
	iter->trace_buffer = &tr->trace_buf;
	iter->snapshot = false;
	// Matches no real position, so the first trace_file_start takes the rewind path and sets idx
	// to -1.
	iter->pos = -1;
	iter->cpu_file = inode_cpu(inode);
	mutex_init(&iter->mutex);
	if (iter->trace->open)
		iter->trace->open(iter);
	struct ring_buffer *ring = tr->trace_buf.ring;
	// After an overrun the CPUs' buffers can begin at different times, which makes the markers of
	// trace_annotate_cpu_start useful.
	if (ring && ring_buffer_overruns(ring))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	if (trace_array_clock_in_ns(tr))
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
	trace_array_stop(tr);
	if (ring) {
		unsigned int cpu;
		if (iter->cpu_file == RING_BUFFER_ALL_CPUS) {
			// Every CPU is prepared first, then one sync covers them all, and only then are the
			// iterators started. Starting inside this loop would need a sync for each CPU.
			for_each_cpu(cpu, &buffer_cpu_mask)
				iter->buffer_iter[cpu] = ring_buffer_read_prepare(ring, (int)cpu, GFP_KERNEL);
			ring_buffer_read_prepare_sync();
			for_each_cpu(cpu, &buffer_cpu_mask) {
				if (iter->buffer_iter[cpu])
					ring_buffer_read_start(iter->buffer_iter[cpu]);
				// Called even without an iterator, because it also clears the CPU's skipped count.
				trace_iter_reset_cpu(iter, (int)cpu);
			}
		} else {
			cpu = (unsigned int)iter->cpu_file;
			iter->buffer_iter[cpu] = ring_buffer_read_prepare(ring, (int)cpu, GFP_KERNEL);
			ring_buffer_read_prepare_sync();
			if (iter->buffer_iter[cpu])
				ring_buffer_read_start(iter->buffer_iter[cpu]);
			trace_iter_reset_cpu(iter, (int)cpu);
		}
	}
	mutex_unlock(&tracer_lock);
	return 0;
}

// A successful trace_open_check leaves a reference on the trace array. It is dropped below on
// failure and otherwise in trace_file_release.
int trace_file_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = inode_array(inode);
	int ret = trace_open_check(tr);
	if (ret)
		return ret;
	int cpu = inode_cpu(inode);
	// Truncating on open is how a user clears the trace. It comes before the iterator is built, so
	// an open for both reading and writing sees the emptied buffer.
	if ((filp->f_mode & FMODE_WRITE) && (filp->f_flags & O_TRUNC)) {
		if (cpu == RING_BUFFER_ALL_CPUS)
			trace_buffer_reset_online(&tr->trace_buf);
		else
			trace_buffer_reset_cpu(&tr->trace_buf, cpu);
	}
	if (filp->f_mode & FMODE_READ) {
		ret = trace_file_iter_create(inode, filp, tr);
		if (!ret && (tr->option_bits & TRACE_ITER_LATENCY_FMT))
			((struct trace_iterator *)((struct seq_file *)filp->private_data)->private_)->iter_flags |=
				TRACE_FILE_LAT_FMT;
	}
	if (ret)
		trace_array_put_ref(tr);
	return ret;
}

int trace_file_release(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = inode_array(inode);
	// A write-only open built no seq_file and did not stop recording, so the reference is all
	// there is to give back.
	if (!(filp->f_mode & FMODE_READ)) {
		trace_array_put_ref(tr);
		return 0;
	}
	struct seq_file *m = (struct seq_file *)filp->private_data;
	struct trace_iterator *iter = (struct trace_iterator *)m->private_;
	mutex_lock(&tracer_lock);
	// The private iterators are finished before recording starts again below.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (iter->buffer_iter[cpu])
			ring_buffer_read_finish(iter->buffer_iter[cpu]);
	if (iter->trace && iter->trace->close)
		iter->trace->close(iter);
	if (trace_core_ready)
		trace_array_start(tr);
	mutex_unlock(&tracer_lock);
	trace_array_put_ref(tr);
	kfree(iter->buffer_iter);
	return seq_release_private(inode, filp);
}

// Accepts and discards the data, since clearing already happened at open. Claiming the full count
// keeps a writer from trying again.
ssize_t trace_file_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos) { return (ssize_t)cnt; }

loff_t trace_file_lseek(struct file *filp, loff_t offset, int whence)
{
	// seq_lseek needs the seq_file that only a readable open has. A write-only file just goes back
	// to offset 0.
	if (filp->f_mode & FMODE_READ)
		return seq_lseek(filp, offset, whence);
	filp->f_pos = 0;
	return 0;
}

} // namespace

const struct file_operations trace_file_fops = {
	.llseek = trace_file_lseek,
	.read = seq_read,
	.write = trace_file_write,
	.open = trace_file_open,
	.release = trace_file_release,
};

/* "trace_pipe": a consuming, blocking read. */
namespace {

// Sets up a live reader: no private iterators are made, so peeks go to the ring itself and
// recording continues. The iterator is zeroed, and its zero pos tells trace_pipe_wait that nothing
// has been read yet.
int trace_pipe_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = inode_array(inode);
	int ret = trace_open_check(tr);
	if (ret)
		return ret;
	mutex_lock(&tracer_lock);
	auto *iter = (struct trace_iterator *)kzalloc(sizeof(struct trace_iterator), GFP_KERNEL);
	if (!iter) {
		mutex_unlock(&tracer_lock);
		trace_array_put_ref(tr);
		return -ENOMEM;
	}
	trace_seq_init(&iter->seq);
	// Points at the active tracer itself, not at a copy. The readers count raised below is lowered
	// through this same pointer on release, so it balances even if another tracer has become
	// active.
	iter->trace = tr->active_tracer;
	cpumask_setall(&iter->started);
	if (tr->option_bits & TRACE_ITER_LATENCY_FMT)
		iter->iter_flags |= TRACE_FILE_LAT_FMT;
	if (trace_array_clock_in_ns(tr))
		iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
	iter->tr = tr;
	iter->trace_buffer = &tr->trace_buf;
	iter->cpu_file = inode_cpu(inode);
	mutex_init(&iter->mutex);
	filp->private_data = iter;
	if (iter->trace->open_pipe)
		iter->trace->open_pipe(iter);
	nonseekable_open(inode, filp);
	tr->active_tracer->readers++;
	mutex_unlock(&tracer_lock);
	return 0;
}

int trace_pipe_release(struct inode *inode, struct file *filp)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	struct trace_array *tr = iter->tr;
	mutex_lock(&tracer_lock);
	iter->trace->readers--;
	if (iter->trace->close_pipe)
		iter->trace->close_pipe(iter);
	mutex_unlock(&tracer_lock);
	kfree(iter);
	trace_array_put_ref(tr);
	return 0;
}

// Call with iter->mutex held; it is dropped during the sleep and held again on return. The result
// is negative on error or when a non-blocking reader finds nothing, and 1 otherwise. Since 1 can
// also mean the end of a stopped trace, the caller checks for emptiness again.
int trace_pipe_wait(struct file *filp)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	while (trace_iter_empty(iter)) {
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		// A reader that already got something sees the end once recording is off.
		if (!trace_array_is_recording(iter->tr) && iter->pos)
			break;
		mutex_unlock(&iter->mutex);
		int ret = iter->buffer_iter ? 0 : ring_buffer_wait(iter_ring(iter), iter->cpu_file, 0);
		mutex_lock(&iter->mutex);
		if (ret)
			return ret;
	}
	return 1;
}

// Wipes everything from seq to the end of the structure. Fields that must survive between reads,
// such as tr, cpu_file and mutex, have to be declared before seq.
void iter_clear_from_seq(struct trace_iterator *iter)
{
	memset((char *)iter + offsetof(struct trace_iterator, seq), 0,
	       sizeof(struct trace_iterator) - offsetof(struct trace_iterator, seq));
}

ssize_t trace_pipe_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	ssize_t sret;
	mutex_lock(&iter->mutex);
	// Text left over from an earlier read goes out first. -EBUSY means that there was none and new
	// records must be formatted.
	sret = trace_seq_to_user(&iter->seq, ubuf, cnt);
	if (sret != -EBUSY)
		goto out;
	trace_seq_init(&iter->seq);
	if (iter->trace->read) {
		sret = iter->trace->read(iter, filp, ubuf, cnt, ppos);
		if (sret)
			goto out;
	}
waitagain:
	sret = trace_pipe_wait(filp);
	if (sret <= 0)
		goto out;
	// The wait ended because recording is off and this reader has already had data, so 0 reports
	// end of file.
	if (trace_iter_empty(iter)) {
		sret = 0;
		goto out;
	}
	// Keeps one call's target below a page: with 4096-byte pages a request for 8192 becomes 4095.
	if (cnt >= PAGE_SIZE)
		cnt = PAGE_SIZE - 1;
	iter_clear_from_seq(iter);
	cpumask_clear(&iter->started);
	trace_seq_init(&iter->seq);
	// Nonzero marks that this reader has got as far as reading records, which lets trace_pipe_wait
	// end once recording stops.
	iter->pos = -1;
	mutex_lock(&trace_event_rwsem);
	// Held from peek to consume, so another reader of this CPU cannot take the record while it is
	// being printed.
	access_lock(iter->cpu_file);
	while (trace_next_entry_advance(iter)) {
		int save_len = iter->seq.seq.len;
		enum print_line_t ret = trace_print_line(iter);
		if (ret == TRACE_TYPE_PARTIAL_LINE) {
			if (save_len == 0) {
				// A record too big for a page is replaced, not retried for ever.
				trace_seq_init(&iter->seq);
				trace_seq_puts(&iter->seq, "[LINE TOO BIG]\n");
				trace_iter_consume(iter);
			} else {
				// Drops the half-written line. The record was not consumed, so the next read
				// prints it from the start.
				iter->seq.seq.len = (unsigned int)save_len;
			}
			break;
		}
		if (ret != TRACE_TYPE_NO_CONSUME)
			trace_iter_consume(iter);
		// Whole lines are added, so the seq may exceed the request. With cnt 100 and 60-byte lines
		// the loop stops at 120; 100 bytes go out now and the remaining 20 at the start of the
		// next read.
		if (trace_seq_used(&iter->seq) >= (int)cnt)
			break;
		if (iter->seq.full) {
			WARN_ONCE(1, "full flag set for trace type %d", iter->ent->type);
			iter->seq.full = 0;
		}
	}
	access_unlock(iter->cpu_file);
	mutex_unlock(&trace_event_rwsem);
	sret = trace_seq_to_user(&iter->seq, ubuf, cnt);
	// Reset only when everything has been copied out; otherwise the rest must stay for the next
	// call.
	if (iter->seq.seq.readpos >= trace_seq_used(&iter->seq))
		trace_seq_init(&iter->seq);
	// The records produced no text. Returning 0 would look like end of file, so the reader waits
	// for more.
	if (sret == -EBUSY)
		goto waitagain;
out:
	mutex_unlock(&iter->mutex);
	return sret;
}

void trace_pipe_spd_release(struct splice_pipe_desc *spd, unsigned int i) { __free_page(spd->pages[i]); }

// Whole lines into the seq for one page: a line that overflows the seq or does not fit in
// what is left of the request is rolled back and ends the page. Returns what is left.
size_t fill_pipe_page(size_t rem, struct trace_iterator *iter)
{
	// Expects iter->ent to be loaded already. With 100 bytes left and two 60-byte lines, the first
	// is consumed and leaves 40; the second does not fit, is rolled back and stays in the ring.
	for (;;) {
		unsigned int save_len = (unsigned int)iter->seq.seq.len;
		enum print_line_t ret = trace_print_line(iter);
		// The request still has room here, so the unchanged remainder is returned and the caller
		// prints this record again on a fresh page.
		if (trace_seq_has_overflowed(&iter->seq)) {
			iter->seq.seq.len = save_len;
			iter->seq.full = 0;
			break;
		}
		size_t count = (size_t)trace_seq_used(&iter->seq) - save_len;
		if (rem < count) {
			// Zero ends the caller's page loop. iter->ent is kept, so the next splice begins with
			// this record.
			rem = 0;
			iter->seq.seq.len = save_len;
			break;
		}
		if (ret != TRACE_TYPE_NO_CONSUME)
			trace_iter_consume(iter);
		rem -= count;
		if (!trace_next_entry_advance(iter)) {
			rem = 0;
			// Makes the next splice look for a new record instead of reusing one that has been
			// consumed.
			iter->ent = nullptr;
			break;
		}
	}
	return rem;
}

// Fills pages with formatted text and passes them to the pipe. Running out of pages ends the loop
// early, and the pages filled so far are still delivered.
ssize_t trace_pipe_splice(struct file *filp, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			  unsigned int flags)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	struct page *pages_def[kSplicePagesText];
	struct partial_page partial_def[kSplicePagesText];
	struct splice_pipe_desc spd = { pages_def, partial_def, 0, kSplicePagesText, &nosteal_pipe_buf_ops,
					trace_pipe_spd_release };
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;
	ssize_t ret;
	mutex_lock(&iter->mutex);
	if (iter->trace->splice_pipe) {
		ret = iter->trace->splice_pipe(iter, filp, ppos, pipe, len, flags);
		if (ret)
			goto out_err;
	}
	ret = trace_pipe_wait(filp);
	if (ret <= 0)
		goto out_err;
	// A record that did not fit in the previous splice is still current, and advancing again is
	// skipped.
	if (!iter->ent && !trace_next_entry_advance(iter)) {
		ret = -EFAULT;
		goto out_err;
	}
	mutex_lock(&trace_event_rwsem);
	access_lock(iter->cpu_file);
	{
		unsigned int i;
		for (i = 0; i < spd.nr_pages_max && len; i++) {
			spd.pages[i] = alloc_page(GFP_KERNEL);
			if (!spd.pages[i])
				break;
			size_t rem = fill_pipe_page(len, iter);
			int used = trace_seq_used(&iter->seq);
			// The text is copied because the single seq is emptied and reused for the next page.
			memcpy(page_address(spd.pages[i]), iter->seq.buffer, (size_t)used);
			spd.partial[i].offset = 0;
			spd.partial[i].len = (unsigned int)used;
			trace_seq_init(&iter->seq);
			len = rem;
		}
		spd.nr_pages = (int)i;
	}
	access_unlock(iter->cpu_file);
	mutex_unlock(&trace_event_rwsem);
	mutex_unlock(&iter->mutex);
	// Done after the locks are released, so waiting on the pipe does not hold up other trace
	// readers.
	ret = spd.nr_pages ? splice_to_pipe(pipe, &spd) : 0;
	splice_shrink_spd(&spd);
	return ret;
out_err:
	mutex_unlock(&iter->mutex);
	splice_shrink_spd(&spd);
	return ret;
}

__poll_t trace_pipe_poll(struct file *filp, struct poll_table_struct *pt)
{
	struct trace_iterator *iter = (struct trace_iterator *)filp->private_data;
	// Reports readable at once for a reader with private iterators or when the blocking option is
	// set; the wait then happens in the read itself.
	if (iter->buffer_iter || (iter->tr->option_bits & TRACE_ITER_BLOCK))
		return EPOLLIN | EPOLLRDNORM;
	return ring_buffer_poll_wait(iter_ring(iter), iter->cpu_file, filp, pt);
}

} // namespace

const struct file_operations trace_pipe_fops = {
	.llseek = no_llseek,
	.read = trace_pipe_read,
	.poll = trace_pipe_poll,
	.open = trace_pipe_open,
	.release = trace_pipe_release,
	.splice_read = trace_pipe_splice,
};

/* "trace_pipe_raw": whole ring-buffer pages of one CPU. */
namespace {

struct raw_pipe_reader {
	struct trace_iterator iter;
	// A page kept between reads. It is allocated on first use and freed at release.
	void *spare;
	// Remembers which CPU the page was allocated for, because freeing it takes that number.
	int spare_cpu;
	// Offset of the next unread byte in spare. PAGE_SIZE or more means that the page is used up
	// and a new one must be fetched.
	unsigned int read;
};

int raw_pipe_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = inode_array(inode);
	int ret = trace_open_check(tr);
	if (ret)
		return ret;
	auto *r = (struct raw_pipe_reader *)kzalloc(sizeof(struct raw_pipe_reader), GFP_KERNEL);
	if (!r) {
		trace_array_put_ref(tr);
		return -ENOMEM;
	}
	mutex_lock(&tracer_lock);
	r->iter.tr = tr;
	r->iter.cpu_file = inode_cpu(inode);
	r->iter.trace = tr->active_tracer;
	r->iter.trace_buffer = &tr->trace_buf;
	r->spare = nullptr;
	// Beyond any page size, so the first read fetches a page instead of copying from an empty one.
	r->read = ~0U;
	tr->active_tracer->readers++;
	filp->private_data = r;
	mutex_unlock(&tracer_lock);
	return nonseekable_open(inode, filp);
}

// Serves bytes from the spare page and fetches another when it is used up. With 4096-byte pages
// and reads of 1000, four reads return 1000 each, the fifth returns the last 96, and the next one
// fetches a page.
ssize_t raw_pipe_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct raw_pipe_reader *r = (struct raw_pipe_reader *)filp->private_data;
	struct trace_iterator *iter = &r->iter;
	struct ring_buffer *ring = iter_ring(iter);
	if (!count)
		return 0;
	if (!r->spare) {
		void *page = ring_buffer_alloc_read_page(ring, iter->cpu_file);
		// Allocation can fail with an error pointer or with null, and both are checked before the
		// page is stored.
		if (IS_ERR(page))
			return PTR_ERR(page);
		if (!page)
			return -ENOMEM;
		r->spare = page;
		r->spare_cpu = iter->cpu_file;
	}
	if (r->read >= PAGE_SIZE) {
		for (;;) {
			access_lock(iter->cpu_file);
			// The page is passed by address because the ring may exchange it for one of its own,
			// so copies of the old pointer must not be used afterwards.
			int ret = ring_buffer_read_page(ring, &r->spare, count, iter->cpu_file, 0);
			access_unlock(iter->cpu_file);
			if (ret >= 0) {
				r->read = 0;
				break;
			}
			// Events exist but could not be delivered for this request, so waiting for more data
			// would not help.
			if (!trace_iter_empty(iter))
				return 0;
			if (filp->f_flags & O_NONBLOCK)
				return -EAGAIN;
			ret = ring_buffer_wait(ring, iter->cpu_file, 0);
			if (ret)
				return ret;
		}
	}
	size_t size = PAGE_SIZE - r->read;
	if (size > count)
		size = count;
	size_t left = copy_to_user(ubuf, (char *)r->spare + r->read, size);
	// Fails only when not a single byte was copied. After a partial copy the bytes that arrived
	// are counted and the next read goes on behind them.
	if (left == size)
		return -EFAULT;
	size -= left;
	*ppos += (loff_t)size;
	r->read += (unsigned int)size;
	return (ssize_t)size;
}

int raw_pipe_release(struct inode *inode, struct file *filp)
{
	struct raw_pipe_reader *r = (struct raw_pipe_reader *)filp->private_data;
	struct trace_array *tr = r->iter.tr;
	mutex_lock(&tracer_lock);
	r->iter.trace->readers--;
	mutex_unlock(&tracer_lock);
	trace_array_put_ref(tr);
	if (r->spare)
		ring_buffer_free_read_page(iter_ring(&r->iter), r->spare_cpu, r->spare);
	kfree(r);
	return 0;
}

// A spliced ring page: the pipe holds it by reference until its reader lets go.
struct raw_page_ref {
	struct ring_buffer *ring;
	void *page;
	int cpu;
	// Starts at 1 for the pipe buffer that receives the page; each duplicate made through
	// raw_page_ref_get adds one.
	refcount_t refcount;
};

// The last holder gives the page back to the ring it came from and frees the tracking record, so
// ref must not be used after this call.
void raw_page_ref_drop(struct raw_page_ref *ref)
{
	if (!refcount_dec_and_test(&ref->refcount))
		return;
	ring_buffer_free_read_page(ref->ring, ref->cpu, ref->page);
	kfree(ref);
}

void raw_page_ref_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	raw_page_ref_drop((struct raw_page_ref *)buf->private_);
	buf->private_ = 0;
}

bool raw_page_ref_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct raw_page_ref *ref = (struct raw_page_ref *)buf->private_;
	// Past half the count the pipe copies instead of taking one more reference.
	if (refcount_read(&ref->refcount) > INT_MAX / 2)
		return false;
	refcount_inc(&ref->refcount);
	return true;
}

// Refuses to give the page away, since it has to return to the ring through raw_page_ref_drop.
int raw_page_ref_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { return 1; }

const struct pipe_buf_operations raw_page_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = raw_page_ref_release,
	.steal = raw_page_ref_steal,
	.get = raw_page_ref_get,
};

// Drops the reference of a page that was prepared for the pipe but not handed over.
void raw_page_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
	raw_page_ref_drop((struct raw_page_ref *)spd->partial[i].private_);
	spd->partial[i].private_ = 0;
}

constexpr unsigned int kSplicePages = 16;

// Moves whole ring pages into the pipe without copying their contents. It collects as many as the
// descriptor and len allow, and waits only when it has none at all.
ssize_t raw_pipe_splice(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags)
{
	struct raw_pipe_reader *r = (struct raw_pipe_reader *)file->private_data;
	struct trace_iterator *iter = &r->iter;
	struct ring_buffer *ring = iter_ring(iter);
	int cpu = iter->cpu_file;
	if (*ppos & (PAGE_SIZE - 1))
		return -EINVAL;
	// The length is rounded down to whole pages: with 4096-byte pages 10000 becomes 8192, and
	// anything under 4096 is rejected.
	if (len & (PAGE_SIZE - 1)) {
		if (len < PAGE_SIZE)
			return -EINVAL;
		len &= ~(size_t)(PAGE_SIZE - 1);
	}
	struct page *pages_def[kSplicePages];
	struct partial_page partial_def[kSplicePages];
	struct splice_pipe_desc spd = { pages_def, partial_def, 0, kSplicePages, &raw_page_buf_ops,
					raw_page_spd_release };
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;
	ssize_t ret = 0;
	for (;;) {
		access_lock(cpu);
		unsigned long entries = ring_buffer_entries_cpu(ring, cpu);
		int i;
		for (i = 0; i < (int)spd.nr_pages_max && len && entries; i++, len -= PAGE_SIZE) {
			auto *ref = (struct raw_page_ref *)kzalloc(sizeof(struct raw_page_ref), GFP_KERNEL);
			if (!ref) {
				ret = -ENOMEM;
				break;
			}
			refcount_set(&ref->refcount, 1);
			ref->ring = ring;
			ref->cpu = cpu;
			// Every slot gets its own page, because the page leaves with the pipe and cannot be
			// reused for the next slot.
			ref->page = ring_buffer_alloc_read_page(ring, cpu);
			if (IS_ERR_OR_NULL(ref->page)) {
				ret = ref->page ? PTR_ERR(ref->page) : -ENOMEM;
				kfree(ref);
				break;
			}
			// Only whole pages go to the pipe.
			if (ring_buffer_read_page(ring, &ref->page, len, cpu, 1) < 0) {
				ring_buffer_free_read_page(ring, cpu, ref->page);
				kfree(ref);
				break;
			}
			spd.pages[i] = virt_to_page(ref->page);
			spd.partial[i].offset = 0;
			spd.partial[i].len = PAGE_SIZE;
			spd.partial[i].private_ = (unsigned long)ref;
			// Counts finished slots only, so an allocation failure later in the loop still
			// delivers the pages already collected.
			spd.nr_pages++;
			*ppos += PAGE_SIZE;
			// Read again because one page can take many events out of the ring.
			entries = ring_buffer_entries_cpu(ring, cpu);
		}
		access_unlock(cpu);
		// Collected pages come before a stored error: ret is looked at only when nothing could be
		// gathered.
		if (spd.nr_pages)
			break;
		if (ret)
			goto out;
		ret = -EAGAIN;
		if ((file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK))
			goto out;
		// Waits with the array's wake_percent, where raw_pipe_read passes 0. The access lock is
		// already released, so other readers can proceed meanwhile.
		ret = ring_buffer_wait(ring, cpu, iter->tr->wake_percent);
		if (ret)
			goto out;
	}
	ret = splice_to_pipe(pipe, &spd);
out:
	splice_shrink_spd(&spd);
	return ret;
}

__poll_t raw_pipe_poll(struct file *filp, struct poll_table_struct *pt)
{
	struct raw_pipe_reader *r = (struct raw_pipe_reader *)filp->private_data;
	if (r->iter.tr->option_bits & TRACE_ITER_BLOCK)
		return EPOLLIN | EPOLLRDNORM;
	return ring_buffer_poll_wait(iter_ring(&r->iter), r->iter.cpu_file, filp, pt);
}

} // namespace

const struct file_operations raw_pipe_fops = {
	.llseek = no_llseek,
	.read = raw_pipe_read,
	.poll = raw_pipe_poll,
	.open = raw_pipe_open,
	.release = raw_pipe_release,
	.splice_read = raw_pipe_splice,
};

/* "stats" of one CPU. */
namespace {

// Builds the whole report on every call and lets simple_read_from_buffer copy the part at *ppos. A
// report read in several small pieces can therefore mix numbers from different moments.
ssize_t stats_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct inode *inode = filp->f_inode;
	struct trace_array *tr = inode_array(inode);
	int cpu = inode_cpu(inode);
	struct ring_buffer *ring = tr->trace_buf.ring;
	auto *s = (struct trace_seq *)kmalloc(sizeof(struct trace_seq), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	trace_seq_printf(s, "entries: %ld\n", (long)ring_buffer_entries_cpu(ring, cpu));
	trace_seq_printf(s, "overrun: %ld\n", (long)ring_buffer_overrun_cpu(ring, cpu));
	trace_seq_printf(s, "commit overrun: %ld\n", (long)ring_buffer_commit_overrun_cpu(ring, cpu));
	trace_seq_printf(s, "bytes: %ld\n", (long)ring_buffer_bytes_cpu(ring, cpu));
	u64 oldest = ring_buffer_oldest_event_ts(ring, cpu);
	u64 now = ring_buffer_time_stamp(ring, cpu);
	if (trace_array_clock_in_ns(tr)) {
		// Adding 500 rounds nanoseconds to the nearest microsecond. 1234567890 becomes 1234568 us,
		// printed as 1.234568 with the seconds padded to five places.
		u64 us = (oldest + 500) / 1000;
		trace_seq_printf(s, "oldest event ts: %5llu.%06lu\n", (unsigned long long)(us / 1000000),
				 (unsigned long)(us % 1000000));
		us = (now + 500) / 1000;
		trace_seq_printf(s, "now ts: %5llu.%06lu\n", (unsigned long long)(us / 1000000),
				 (unsigned long)(us % 1000000));
	} else {
		// Other clocks do not count in nanoseconds, so the raw value is printed without a
		// conversion to seconds.
		trace_seq_printf(s, "oldest event ts: %llu\n", (unsigned long long)oldest);
		trace_seq_printf(s, "now ts: %llu\n", (unsigned long long)now);
	}
	trace_seq_printf(s, "dropped events: %ld\n", (long)ring_buffer_dropped_events_cpu(ring, cpu));
	trace_seq_printf(s, "read events: %ld\n", (long)ring_buffer_read_events_cpu(ring, cpu));
	ssize_t ret = simple_read_from_buffer(ubuf, count, ppos, s->buffer, (size_t)trace_seq_used(s));
	kfree(s);
	return ret;
}

} // namespace

const struct file_operations trace_stats_fops = {
	.llseek = generic_file_llseek,
	.read = stats_read,
	.open = trace_open_generic_ref,
	.release = trace_release_generic_ref,
};
