/* The trace core: trace instances and their buffers, the reader's iterator, and the record
 * writer that events use.
 *
 * PLACEHOLDER until the trace core lands (that work replaces this header and
 * kernel/trace/trace_placeholder.cpp): an instance is its ring buffer, its option word and
 * its event files; the writer reserves, fills the record header and commits, without
 * filters, triggers or the per-CPU buffered-event pages (whose users are only counted);
 * the command-name cache knows no task yet, so names print as unknown; the look-ahead of
 * the latency columns peeks the iterator's CPU only; a dump to the console prints the top
 * instance's records with their context and format, and nothing of the other instances. */
#ifndef OMBRI_TRACE_H
#define OMBRI_TRACE_H

#include <ombri/trace_events.h>
#include <ombri/mutex.h>

struct trace_array;

struct trace_buffer {
	struct trace_array *owner;
	struct ring_buffer *ring;
	u64 start_time; /* ring clock at the last reset */
};

struct trace_array {
	struct list_head link;
	const char *name;
	struct trace_buffer trace_buf;
	bool needs_reset;
	u32 option_bits;
	struct list_head event_file_list;
	void *filtered_pids; /* the event pid filter's set, when one is set */
};

/* Option bits of trace_array.option_bits. */
#define TRACE_ITER_PRINT_PARENT (1U << 0)
#define TRACE_ITER_SYM_OFFSET (1U << 1)
#define TRACE_ITER_SYM_ADDR (1U << 2)
#define TRACE_ITER_VERBOSE (1U << 3)
#define TRACE_ITER_SYM_USEROBJ (1U << 11)
#define TRACE_ITER_RECORD_CMD (1U << 15)
#define TRACE_ITER_RECORD_TGID (1U << 16)
#define TRACE_ITER_IRQ_INFO (1U << 19)

/* trace_iterator.iter_flags */
#define TRACE_FILE_LAT_FMT 1
#define TRACE_FILE_ANNOTATE 2
#define TRACE_FILE_TIME_IN_NS 4

struct trace_iterator {
	struct trace_array *tr;
	struct trace_seq tmp_seq;
	struct trace_seq seq;
	int cpu_file;
	int iter_flags;
	struct trace_entry *ent;
	unsigned long lost_events;
	int leftover;
	int ent_size;
	int cpu;
	u64 ts;
	loff_t pos;
	long idx;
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
extern struct trace_array global_trace_array;
extern struct list_head trace_array_list;
extern struct mutex tracer_lock;

struct trace_array *top_trace_array(void);
void trace_reset_pending_arrays(void);

struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned long flags, int pc);
enum print_line_t trace_handle_return(struct trace_seq *s);
void trace_buffered_events_get(void);
void trace_buffered_events_put(void);

/* The command-name and thread-group caches. */
void cmdline_lookup(int pid, char comm[]);
int tgid_find(int pid);
void cmdline_recorder_start(void);
void cmdline_recorder_stop(void);
void tgid_recorder_start(void);
void tgid_recorder_stop(void);

/* Recording stops in the top instance; ftrace_dump prints its records to the console,
 * consuming them, for every CPU (DUMP_ALL) or the calling CPU's only (DUMP_ORIG). It is
 * made for a machine in trouble: it takes no sleeping lock, and a second dump running at
 * the same time returns at once. */
enum ftrace_dump_mode { DUMP_NONE, DUMP_ALL, DUMP_ORIG };
void tracing_off(void);
void ftrace_dump(enum ftrace_dump_mode oops_dump_mode);

/* The next record of the iterator, without stepping to it. */
struct trace_entry *trace_merge_next(struct trace_iterator *iter, int *ent_cpu, unsigned long *missing_events,
				     u64 *ent_ts);
__END_DECLS

#endif
