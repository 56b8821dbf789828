/* The trace core: trace arrays and their buffers, the tracers, the reader's iterator, the
 * record writers (events, trace_printk, the markers) and the saved task names. */
#ifndef OMBRI_TRACE_H
#define OMBRI_TRACE_H

#include <ombri/trace_events.h>
#include <ombri/cpumask.h>
#include <ombri/mutex.h>
#include <ombri/spinlock_types.h>
#include <ombri/uidgid.h>

struct trace_array;
struct tracer;
struct pid_filter;
struct task_struct;
struct seq_file;
struct file;
struct pipe_inode_info;
struct dentry;
struct ctl_table;
struct pt_regs;

/* One CPU's share of an array's buffer. No tracer of this build writes the latency fields;
 * the latency header prints them as they are (zeros). */
struct trace_cpu_state {
	atomic_t disabled;
	unsigned long size_bytes;
	unsigned long latency;
	unsigned long crit_begin;
	unsigned long crit_end;
	unsigned long crit_seq;
	long nice;
	long policy;
	long rt_priority;
	unsigned long skipped;
	u64 preempt_stamp;
	int pid;
	kuid_t uid;
	char comm[16];
	bool ignore_pid;
};

struct trace_buffer {
	struct trace_array *owner;
	struct ring_buffer *ring;
	struct trace_cpu_state *cpu_state; /* one per possible CPU */
	u64 start_time;                    /* ring clock at the last reset */
	int max_cpu;
};

struct tracer_option {
	const char *name;
	u32 bit;
};

struct tracer_option_set {
	u32 value;
	struct tracer_option *entries; /* ended by an entry without a name */
	struct tracer *owner;
};

struct tracer_option_file {
	struct tracer_option *option;
	struct tracer_option_set *set;
	struct trace_array *tr;
	struct dentry *entry;
};

struct tracer_opt_set_slot {
	struct tracer *tracer;
	struct tracer_option_file *files;
};

struct trace_error_record;

struct trace_array {
	struct list_head link;
	const char *name;
	struct trace_buffer trace_buf;
	raw_spinlock_t switch_lock;
	int record_off;
	int stop_depth;
	int clock_index;
	int tracer_opt_set_count;
	struct tracer_opt_set_slot *tracer_opt_sets;
	bool needs_reset;
	int wake_percent;
	unsigned int err_count;
	struct tracer *active_tracer;
	u32 option_bits;
	unsigned char option_index[32];
	u32 array_flags;
	spinlock_t stop_lock;
	struct list_head err_list;
	struct dentry *dir;
	struct dentry *options_dir;
	struct dentry *cpu_dir;
	struct dentry *events_dir;
	struct list_head subsystem_list;
	struct list_head event_file_list;
	struct trace_event_file *marker_event_file;
	struct cpumask cpu_filter_mask;
	int refs;
	int abs_ts_users;
	struct pid_filter *filtered_pids; /* the events' pid set, when one is set */
};

#define TRACE_ARRAY_FL_GLOBAL (1U << 0)

/* Core option bits of trace_array.option_bits, by name in trace_option_names. */
enum trace_option_bit {
	TRACE_OPT_PRINT_PARENT,
	TRACE_OPT_SYM_OFFSET,
	TRACE_OPT_SYM_ADDR,
	TRACE_OPT_VERBOSE,
	TRACE_OPT_RAW,
	TRACE_OPT_HEX,
	TRACE_OPT_BIN,
	TRACE_OPT_BLOCK,
	TRACE_OPT_PRINTK,
	TRACE_OPT_ANNOTATE,
	TRACE_OPT_USERSTACKTRACE,
	TRACE_OPT_SYM_USEROBJ,
	TRACE_OPT_PRINTK_MSGONLY,
	TRACE_OPT_CONTEXT_INFO,
	TRACE_OPT_LATENCY_FMT,
	TRACE_OPT_RECORD_CMD,
	TRACE_OPT_RECORD_TGID,
	TRACE_OPT_OVERWRITE,
	TRACE_OPT_STOP_ON_FREE,
	TRACE_OPT_IRQ_INFO,
	TRACE_OPT_MARKERS,
	TRACE_OPT_EVENT_FORK,
	TRACE_OPT_STACKTRACE,
	TRACE_OPT_COUNT,
};
#define TRACE_ITER_PRINT_PARENT (1U << TRACE_OPT_PRINT_PARENT)
#define TRACE_ITER_SYM_OFFSET (1U << TRACE_OPT_SYM_OFFSET)
#define TRACE_ITER_SYM_ADDR (1U << TRACE_OPT_SYM_ADDR)
#define TRACE_ITER_VERBOSE (1U << TRACE_OPT_VERBOSE)
#define TRACE_ITER_RAW (1U << TRACE_OPT_RAW)
#define TRACE_ITER_HEX (1U << TRACE_OPT_HEX)
#define TRACE_ITER_BIN (1U << TRACE_OPT_BIN)
#define TRACE_ITER_BLOCK (1U << TRACE_OPT_BLOCK)
#define TRACE_ITER_PRINTK (1U << TRACE_OPT_PRINTK)
#define TRACE_ITER_ANNOTATE (1U << TRACE_OPT_ANNOTATE)
#define TRACE_ITER_USERSTACKTRACE (1U << TRACE_OPT_USERSTACKTRACE)
#define TRACE_ITER_SYM_USEROBJ (1U << TRACE_OPT_SYM_USEROBJ)
#define TRACE_ITER_PRINTK_MSGONLY (1U << TRACE_OPT_PRINTK_MSGONLY)
#define TRACE_ITER_CONTEXT_INFO (1U << TRACE_OPT_CONTEXT_INFO)
#define TRACE_ITER_LATENCY_FMT (1U << TRACE_OPT_LATENCY_FMT)
#define TRACE_ITER_RECORD_CMD (1U << TRACE_OPT_RECORD_CMD)
#define TRACE_ITER_RECORD_TGID (1U << TRACE_OPT_RECORD_TGID)
#define TRACE_ITER_OVERWRITE (1U << TRACE_OPT_OVERWRITE)
#define TRACE_ITER_STOP_ON_FREE (1U << TRACE_OPT_STOP_ON_FREE)
#define TRACE_ITER_IRQ_INFO (1U << TRACE_OPT_IRQ_INFO)
#define TRACE_ITER_MARKERS (1U << TRACE_OPT_MARKERS)
#define TRACE_ITER_EVENT_FORK (1U << TRACE_OPT_EVENT_FORK)
#define TRACE_ITER_STACKTRACE (1U << TRACE_OPT_STACKTRACE)
#define TRACE_ITER_SYM_MASK (TRACE_ITER_PRINT_PARENT | TRACE_ITER_SYM_OFFSET | TRACE_ITER_SYM_ADDR)
/* Options that only the global array has files for. */
#define TRACE_TOP_LEVEL_ONLY_FLAGS (TRACE_ITER_PRINTK | TRACE_ITER_PRINTK_MSGONLY | TRACE_ITER_RECORD_CMD)
#define TRACE_DEFAULT_FLAGS 0x1AA301U

/* trace_iterator.iter_flags */
#define TRACE_FILE_LAT_FMT 1
#define TRACE_FILE_ANNOTATE 2
#define TRACE_FILE_TIME_IN_NS 4

#define RING_BUFFER_ALL_CPUS -1

/* One reader's state. Everything from seq on is cleared between the records of a read. */
struct trace_iterator {
	struct trace_array *tr;
	struct tracer *trace;
	struct trace_buffer *trace_buffer;
	void *private_;
	int cpu_file;
	struct mutex mutex;
	struct ring_buffer_iter **buffer_iter;
	int iter_flags;
	bool snapshot;
	struct trace_seq tmp_seq;
	struct cpumask started;
	struct trace_seq seq;
	struct trace_entry *ent;
	unsigned long lost_events;
	int leftover;
	int ent_size;
	int cpu;
	u64 ts;
	loff_t pos;
	long idx;
};

struct tracer {
	const char *name;
	int (*init)(struct trace_array *tr);
	void (*reset)(struct trace_array *tr);
	void (*start)(struct trace_array *tr);
	void (*stop)(struct trace_array *tr);
	int (*on_threshold)(struct trace_array *tr);
	void (*open)(struct trace_iterator *iter);
	void (*open_pipe)(struct trace_iterator *iter);
	void (*close)(struct trace_iterator *iter);
	void (*close_pipe)(struct trace_iterator *iter);
	ssize_t (*read)(struct trace_iterator *iter, struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos);
	ssize_t (*splice_pipe)(struct trace_iterator *iter, struct file *filp, loff_t *ppos,
			       struct pipe_inode_info *pipe, size_t len, unsigned int flags);
	void (*header_hook)(struct seq_file *m);
	enum print_line_t (*line_hook)(struct trace_iterator *iter);
	int (*option_hook)(struct trace_array *tr, u32 old_flags, u32 bit, int set);
	int (*option_check)(struct trace_array *tr, u32 mask, int set);
	struct tracer *next;
	struct tracer_option_set *options;
	int users;
	int readers;
	bool for_instances;
	bool not_at_boot;
};

/* Record header flag bits. */
#define TRACE_FLAG_IRQS_OFF 0x01
#define TRACE_FLAG_IRQS_NOSUPPORT 0x02
#define TRACE_FLAG_NEED_RESCHED 0x04
#define TRACE_FLAG_HARDIRQ 0x08
#define TRACE_FLAG_SOFTIRQ 0x10
#define TRACE_FLAG_PREEMPT_RESCHED 0x20
#define TRACE_FLAG_NMI 0x40

#define TRACE_RECORD_CMDLINE (1U << 0)
#define TRACE_RECORD_TGID (1U << 1)

/* The largest payload the per-CPU buffered event page takes. */
#define TRACE_BUFFERED_EVENT_MAX 4087

enum ftrace_dump_mode { DUMP_NONE, DUMP_ALL, DUMP_ORIG };

struct trace_export {
	struct trace_export *next;
	void (*write)(struct trace_export *export_, const void *data, unsigned int size);
};

__BEGIN_DECLS
extern struct trace_array global_trace_array;
extern struct list_head trace_array_list;
extern struct mutex tracer_lock;
extern const char *const trace_option_names[TRACE_OPT_COUNT + 1];
extern bool trace_core_ready;
extern bool tracer_registering;
extern bool tracer_selftests_off;
extern bool buffers_expanded;
extern unsigned long default_buffer_bytes;
extern struct cpumask buffer_cpu_mask;
extern struct ring_buffer *trigger_scratch_buffer;
extern unsigned long threshold_ns;
extern struct tracer nop_tracer;
extern struct tracer *tracer_list;
extern bool tracer_options_ready;
extern enum ftrace_dump_mode ftrace_dump_on_oops;
extern int __disable_trace_on_warning;
extern int tracepoint_printk;
extern char boot_event_list[4096];
extern int *tgid_table;
extern long tgid_table_max;

/* Recording switches: never sleep, callable from any context. */
void tracing_on(void);
void tracing_off(void);
int tracing_is_on(void);
void trace_array_record_on(struct trace_array *tr);
void trace_array_record_off(struct trace_array *tr);
bool trace_array_is_recording(struct trace_array *tr);
void disable_trace_on_warning(void);

/* Stops nest; readers of "trace" stop recording while they read. */
void tracing_stop(void);
void tracing_start(void);
void trace_array_stop(struct trace_array *tr);
void trace_array_start(struct trace_array *tr);

void trace_buffer_reset_online(struct trace_buffer *buf);
void trace_buffer_reset_cpu(struct trace_buffer *buf, int cpu);
void trace_reset_pending_arrays(void);

int trace_array_get_ref(struct trace_array *tr);
void trace_array_put_ref(struct trace_array *tr);
int trace_open_check(struct trace_array *tr);
struct trace_array *top_trace_array(void);

int trace_array_alloc_buffer(struct trace_array *tr, unsigned long size);
void trace_array_free_buffer(struct trace_array *tr);
int trace_array_resize(struct trace_array *tr, unsigned long size, int cpu);
int trace_array_resize_locked(struct trace_array *tr, unsigned long size, int cpu);
int trace_expand_buffers(void);

int trace_array_set_clock(struct trace_array *tr, const char *name);
bool trace_array_clock_in_ns(struct trace_array *tr);
int trace_array_use_abs_ts(struct trace_array *tr, bool on);

int trace_option_set(struct trace_array *tr, u32 mask, int enabled);
int trace_options_apply(struct trace_array *tr, char *text);

void tracing_snapshot(void);
void tracing_snapshot_alloc(void);
void tracing_snapshot_cond(struct trace_array *tr, void *cond_data);
int tracing_alloc_snapshot(void);
void *tracing_cond_snapshot_data(struct trace_array *tr);
int tracing_snapshot_cond_enable(struct trace_array *tr, void *cond_data, int (*update)(struct trace_array *, void *));
int tracing_snapshot_cond_disable(struct trace_array *tr);

/* Tracers. */
int trace_register_tracer(struct tracer *t);
int trace_array_set_tracer(struct trace_array *tr, const char *name);
int tracer_start_on(struct tracer *t, struct trace_array *tr);
void tracer_options_create(struct trace_array *tr, struct tracer *t);
int tracer_option_apply(struct trace_array *tr, struct tracer_option_set *set, struct tracer_option *opt, int clear);
int tracer_set_flag_stub(struct trace_array *tr, u32 old_flags, u32 bit, int set);
void trace_boot_options_apply(void);
int trace_core_alloc(void);
void trace_core_events_register(void);
void early_trace_init(void);
void trace_init(void);
int trace_core_create_files(void);
int trace_boot_tracer_check(void);
int trace_printk_module_notify_init(void);
int trace_printk_formats_init(void);
void trace_array_create_files(struct trace_array *tr, struct dentry *dir);
struct dentry *trace_create_file_checked(const char *name, umode_t mode, struct dentry *parent, void *data,
					 const struct file_operations *fops);

/* Boot options, as the command-line parser calls them (the text after "="). */
int trace_boot_ftrace_setup(char *str);
int trace_boot_dump_on_oops_setup(char *str);
int trace_boot_traceoff_on_warning_setup(char *str);
int trace_boot_alloc_snapshot_setup(char *str);
int trace_boot_options_setup(char *str);
int trace_boot_clock_setup(char *str);
int trace_boot_tp_printk_setup(char *str);
int trace_boot_buf_size_setup(char *str);
int trace_boot_thresh_setup(char *str);
int trace_boot_event_setup(char *str);

/* One dump at a time, to the console, consuming the global array's records. It takes no
 * sleeping lock: it runs on a machine in trouble. */
void ftrace_dump(enum ftrace_dump_mode oops_dump_mode);

/* Readers. */
struct trace_entry *trace_merge_next(struct trace_iterator *iter, int *ent_cpu, unsigned long *missing_events,
				     u64 *ent_ts);
struct trace_iterator *trace_next_entry_advance(struct trace_iterator *iter);
void trace_iter_consume(struct trace_iterator *iter);
bool trace_iter_empty(struct trace_iterator *iter);
void trace_iter_reset_cpu(struct trace_iterator *iter, int cpu);
enum print_line_t trace_print_line(struct trace_iterator *iter);
enum print_line_t trace_handle_return(struct trace_seq *s);
void trace_print_default_header(struct seq_file *m);
void trace_print_latency_header(struct seq_file *m, struct trace_iterator *iter);
void trace_print_buffer_counts(struct trace_buffer *buf, struct seq_file *m);
void trace_annotate_cpu_start(struct trace_iterator *iter);
enum print_line_t trace_print_bputs_msg(struct trace_iterator *iter);
enum print_line_t trace_print_bprintk_msg(struct trace_iterator *iter);
enum print_line_t trace_print_printk_msg(struct trace_iterator *iter);
extern const struct file_operations trace_file_fops, trace_pipe_fops, raw_pipe_fops, trace_stats_fops;
void trace_access_locks_init(void);

/* Record writers. */
void tracing_generic_entry_update(struct trace_entry *entry, unsigned short type, unsigned long flags, int pc);
struct ring_buffer_event *trace_record_reserve(struct ring_buffer *ring, int type, unsigned long len,
					       unsigned long flags, int pc);
void trace_record_commit(struct ring_buffer *ring, struct ring_buffer_event *event);
void trace_record_discard(struct ring_buffer *ring, struct ring_buffer_event *event);
void trace_record_commit_stack(struct trace_array *tr, struct ring_buffer *ring, struct ring_buffer_event *event,
			       unsigned long flags, int pc, struct pt_regs *regs);
struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned long flags, int pc);
void trace_event_buffer_commit(struct trace_event_buffer *fbuffer, unsigned long len);
void trace_buffered_events_get(void);
void trace_buffered_events_put(void);
int register_ftrace_export(struct trace_export *export_);
int unregister_ftrace_export(struct trace_export *export_);
void trace_function_record(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned long flags,
			   int pc);
void trace_stack_record(struct ring_buffer *ring, unsigned long flags, int skip, int pc, struct pt_regs *regs);
void trace_dump_stack(int skip);
int tracepoint_printk_sysctl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* trace_printk and the markers. */
int __trace_puts(unsigned long ip, const char *str, int size);
int __trace_bputs(unsigned long ip, const char *str);
int trace_vbprintk(unsigned long ip, const char *fmt, va_list args);
int trace_vprintk(unsigned long ip, const char *fmt, va_list args);
int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...) __printf(3, 4);
void trace_printk_init_buffers(void);
void printk_cmdline_start(void);
extern bool printk_buffers_ready;
ssize_t trace_marker_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos);
ssize_t trace_marker_raw_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos);
extern const struct file_operations saved_cmdlines_fops, saved_cmdlines_size_fops, saved_tgids_fops;

/* The saved command names and thread-group ids. */
int trace_cmdlines_alloc(unsigned int slots);
void tracing_record_taskinfo(struct task_struct *task, int flags);
void tracing_record_taskinfo_sched_switch(struct task_struct *prev, struct task_struct *next, int flags);
void tracing_record_cmdline(struct task_struct *task);
void cmdline_lookup(int pid, char comm[]);
int tgid_find(int pid);
int trace_tgid_table_alloc(void);
void cmdline_recorder_start(void);
void cmdline_recorder_stop(void);
void tgid_recorder_start(void);
void tgid_recorder_stop(void);
void trace_printk_set_enabled(bool on);
int __trace_bprintk(unsigned long ip, const char *fmt, ...);
int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list ap);
int __trace_printk(unsigned long ip, const char *fmt, ...) __printf(2, 3);
int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list ap);

/* Statistics providers: one file each in "trace_stat", entries sorted by compare. */
struct tracer_stat {
	const char *name;
	void *(*first)(struct tracer_stat *trace);
	void *(*next)(void *prev, int idx);
	int (*compare)(const void *p1, const void *p2);
	int (*show)(struct seq_file *s, void *p);
	void (*release)(void *stat);
	int (*headers)(struct seq_file *s);
};
int stat_tracer_register(struct tracer_stat *trace);
void stat_tracer_unregister(struct tracer_stat *trace);

/* The letters of a block request's operation and flags, at most 7 and a NUL. */
void blk_fill_rwbs(char *rwbs, unsigned int op, int bytes);

/* The error log of an array and the line reader of the dynamic-event files. */
void trace_log_error(struct trace_array *tr, const char *loc, const char *cmd, const char **errs, u8 type, u8 pos);
unsigned int trace_error_pos(const char *cmd, const char *str);
ssize_t trace_run_command_lines(struct file *file, const char __user *buffer, size_t count, loff_t *ppos,
				int (*create)(int argc, char **argv));
int trace_run_command_line(const char *buf, int (*create)(int argc, char **argv));

/* A set of pids an array's events are limited to. Published sets are read under the
 * tracepoints' RCU protection; a writer builds a new set and swaps it in. */
struct pid_filter {
	int pid_max;	     /* pids must be below it */
	unsigned long *pids; /* one bit per pid */
};
void pid_filter_free(struct pid_filter *filter);
bool pid_filter_has(struct pid_filter *filter, pid_t pid);
bool pid_filter_ignores_task(struct pid_filter *filter, struct task_struct *task);
/* With a parent, a fork: the child joins when the parent is listed. Without, an exit. */
void pid_filter_fork_exit(struct pid_filter *filter, struct task_struct *parent, struct task_struct *task);
void *pid_filter_seq_start(struct pid_filter *filter, loff_t *pos);
void *pid_filter_seq_next(struct pid_filter *filter, void *cursor, loff_t *pos);
int pid_filter_seq_show(struct seq_file *m, void *cursor);
/* Every pid of old (or none) and those of the text: the bytes consumed or an error, with
 * *result set to the new set, or to none when it would be empty. */
ssize_t pid_filter_write(struct pid_filter *old, struct pid_filter **result, const char __user *ubuf, size_t cnt);

/* Splits user text into white-space separated words, one per call; a word cut by the end of
 * a write goes on in the next call (at a non-zero position). */
struct trace_word_parser {
	bool cont;
	char *buffer;
	unsigned int idx;
	unsigned int size;
};
int trace_word_parser_init(struct trace_word_parser *parser, unsigned int size);
void trace_word_parser_free(struct trace_word_parser *parser);
ssize_t trace_word_parser_read(struct trace_word_parser *parser, const char __user *ubuf, size_t cnt, loff_t *ppos);

/* Shared by the trace core's own files. */
int trace_open_generic(struct inode *inode, struct file *filp);
int trace_open_generic_ref(struct inode *inode, struct file *filp);
int trace_release_generic_ref(struct inode *inode, struct file *filp);
int trace_user_ulong(const char __user *ubuf, size_t cnt, unsigned long *val);
bool trace_taskinfo_pending_take(void);
void trace_taskinfo_pending_clear(void);
void trace_tp_printk_prepare(void);
__END_DECLS

#endif
