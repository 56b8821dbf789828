/* Trace events: typed records that subsystems emit at tracepoints, the descriptors that
 * describe them to user space, and the registry of record types and their output routines.
 * Events are defined with the macros of <ombri/trace_event_define.h>. */
#ifndef OMBRI_TRACE_EVENTS_H
#define OMBRI_TRACE_EVENTS_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/ring_buffer.h>
#include <ombri/trace_seq.h>
#include <ombri/tracepoint.h>

/* The header of every record of every event. */
struct trace_entry {
	unsigned short type;
	unsigned char flags;
	unsigned char preempt_count;
	int pid;
};
static_assert(sizeof(struct trace_entry) == 8, "record header layout");
static_assert(__builtin_offsetof(struct trace_entry, pid) == 4, "record header layout");

/* Type numbers: 1..17 are the trace core's own records, dynamic ones start at 18. */
#define TRACE_EVENT_TYPE_MAX 65535
enum trace_type {
	TRACE_FN = 1,
	TRACE_CTX = 2,
	TRACE_WAKE = 3,
	TRACE_STACK = 4,
	TRACE_PRINT = 5,
	TRACE_BPRINT = 6,
	TRACE_MMIO_RW = 7,
	TRACE_MMIO_MAP = 8,
	TRACE_BRANCH = 9,
	TRACE_GRAPH_RET = 10,
	TRACE_GRAPH_ENT = 11,
	TRACE_USER_STACK = 12,
	TRACE_BPUTS = 14,
	TRACE_HWLAT = 15,
	TRACE_RAW_DATA = 16,
	__TRACE_LAST_TYPE = 17,
};

enum print_line_t {
	TRACE_TYPE_PARTIAL_LINE = 0,
	TRACE_TYPE_HANDLED = 1,
	TRACE_TYPE_UNHANDLED = 2,
	TRACE_TYPE_NO_CONSUME = 3,
};

struct trace_iterator;
struct trace_event;
typedef enum print_line_t (*trace_print_func)(struct trace_iterator *iter, int flags, struct trace_event *event);

struct trace_event_functions {
	trace_print_func trace;
	trace_print_func raw;
	trace_print_func hex;
	trace_print_func binary;
};

struct trace_event {
	struct hlist_node node;
	struct list_head list;
	int type;
	struct trace_event_functions *funcs;
};

enum {
	FILTER_OTHER = 0,
	FILTER_STATIC_STRING,
	FILTER_DYN_STRING,
	FILTER_PTR_STRING,
	FILTER_TRACE_FN,
	FILTER_COMM,
	FILTER_CPU,
};

struct ftrace_event_field {
	struct list_head link;
	const char *name;
	const char *type;
	int filter_type;
	int offset;
	int size;
	int is_signed;
};

enum trace_reg {
	TRACE_REG_REGISTER,
	TRACE_REG_UNREGISTER,
	TRACE_REG_PERF_REGISTER,
	TRACE_REG_PERF_UNREGISTER,
	TRACE_REG_PERF_OPEN,
	TRACE_REG_PERF_CLOSE,
	TRACE_REG_PERF_ADD,
	TRACE_REG_PERF_DEL,
};

struct trace_event_call;

struct trace_event_class {
	const char *system;
	void *probe;
	void *perf_probe;
	int (*reg)(struct trace_event_call *event, enum trace_reg type, void *data);
	int (*define_fields)(struct trace_event_call *call);
	struct list_head *(*get_fields)(struct trace_event_call *call);
	struct list_head fields;
	int (*raw_init)(struct trace_event_call *call);
};

#define TRACE_EVENT_FL_FILTERED 0x1
#define TRACE_EVENT_FL_CAP_ANY 0x2
#define TRACE_EVENT_FL_NO_SET_FILTER 0x4
#define TRACE_EVENT_FL_IGNORE_ENABLE 0x8
#define TRACE_EVENT_FL_TRACEPOINT 0x10
#define TRACE_EVENT_FL_KPROBE 0x20
#define TRACE_EVENT_FL_UPROBE 0x40

struct event_filter;
struct module;

struct trace_event_call {
	struct list_head list;
	struct trace_event_class *class_;
	union {
		const char *name;
		struct tracepoint *tp;
	};
	struct trace_event event;
	char *print_fmt; /* rewritten in place by event_eval_maps_apply */
	struct event_filter *filter;
	struct module *mod;
	void *data;
	int flags;
	int perf_refcount;
	void *perf_events;
	void *prog_array;
	int (*perf_perm)(struct trace_event_call *call, void *p_event);
};

/* Bit numbers of trace_event_file flags. */
enum {
	EVENT_FILE_FL_ENABLED_BIT,
	EVENT_FILE_FL_RECORDED_CMD_BIT,
	EVENT_FILE_FL_RECORDED_TGID_BIT,
	EVENT_FILE_FL_FILTERED_BIT,
	EVENT_FILE_FL_NO_SET_FILTER_BIT,
	EVENT_FILE_FL_SOFT_MODE_BIT,
	EVENT_FILE_FL_SOFT_DISABLED_BIT,
	EVENT_FILE_FL_TRIGGER_MODE_BIT,
	EVENT_FILE_FL_TRIGGER_COND_BIT,
	EVENT_FILE_FL_PID_FILTER_BIT,
	EVENT_FILE_FL_WAS_ENABLED_BIT,
};
#define EVENT_FILE_FL_ENABLED (1UL << EVENT_FILE_FL_ENABLED_BIT)
#define EVENT_FILE_FL_RECORDED_CMD (1UL << EVENT_FILE_FL_RECORDED_CMD_BIT)
#define EVENT_FILE_FL_RECORDED_TGID (1UL << EVENT_FILE_FL_RECORDED_TGID_BIT)
#define EVENT_FILE_FL_FILTERED (1UL << EVENT_FILE_FL_FILTERED_BIT)
#define EVENT_FILE_FL_NO_SET_FILTER (1UL << EVENT_FILE_FL_NO_SET_FILTER_BIT)
#define EVENT_FILE_FL_SOFT_MODE (1UL << EVENT_FILE_FL_SOFT_MODE_BIT)
#define EVENT_FILE_FL_SOFT_DISABLED (1UL << EVENT_FILE_FL_SOFT_DISABLED_BIT)
#define EVENT_FILE_FL_TRIGGER_MODE (1UL << EVENT_FILE_FL_TRIGGER_MODE_BIT)
#define EVENT_FILE_FL_TRIGGER_COND (1UL << EVENT_FILE_FL_TRIGGER_COND_BIT)
#define EVENT_FILE_FL_PID_FILTER (1UL << EVENT_FILE_FL_PID_FILTER_BIT)
#define EVENT_FILE_FL_WAS_ENABLED (1UL << EVENT_FILE_FL_WAS_ENABLED_BIT)

struct trace_array;

struct trace_event_file {
	struct list_head list;
	struct trace_event_call *event_call;
	struct event_filter *filter;
	void *dir;
	struct trace_array *tr;
	void *system;
	struct list_head triggers;
	unsigned long flags;
	atomic_t sm_ref;
	atomic_t tm_ref;
};

/* One record write, on the writer's stack. */
struct trace_event_buffer {
	struct ring_buffer *buffer;
	struct ring_buffer_event *event;
	struct trace_event_file *trace_file;
	void *entry;
	unsigned long flags;
	int pc;
};

struct trace_eval_map {
	const char *system;
	const char *eval_string;
	unsigned long eval_value;
};

__BEGIN_DECLS
/* Event descriptors. */
const char *trace_event_name(struct trace_event_call *call);
int trace_define_field(struct trace_event_call *call, const char *type, const char *name, int offset,
		       int size, int is_signed, int filter_type);
struct list_head *trace_get_fields(struct trace_event_call *call);
/* The four fields of the record header and the five that exist only for filters. */
extern struct list_head event_common_fields;
extern struct list_head event_generic_fields;
int trace_define_common_fields(void);
int trace_define_generic_fields(void);
/* By name: the event's own fields, then the generic ones, then the common ones. */
struct ftrace_event_field *event_field_find(struct trace_event_call *call, const char *name);
/* Where the last defined field ends. */
int trace_event_get_offsets(struct trace_event_call *call);
int trace_event_raw_init(struct trace_event_call *call);
int trace_event_reg(struct trace_event_call *call, enum trace_reg type, void *data);
int filter_field_type_of(const char *type);
/* The text of an event's "format" file. */
void trace_event_print_format(struct trace_event_call *call, struct trace_seq *s);

/* The write path. */
void *trace_event_buffer_reserve(struct trace_event_buffer *fbuffer, struct trace_event_file *trace_file,
				 unsigned long len);
void trace_event_buffer_commit(struct trace_event_buffer *fbuffer, unsigned long len);
bool trace_event_ignore_this_pid(struct trace_event_file *trace_file);

/* The record-type registry. Writers of the registry, of the event lists of the instances
 * and of print formats hold trace_event_rwsem; readers take it through
 * trace_event_output_read_lock(). */
extern struct mutex trace_event_rwsem;
int register_trace_event(struct trace_event *event);
int unregister_trace_event(struct trace_event *event);
void trace_event_unhash(struct trace_event *event);
struct trace_event *trace_output_find_event(int type);
void trace_event_output_read_lock(void);
void trace_event_output_read_unlock(void);
enum print_line_t trace_output_default_print(struct trace_iterator *iter, int flags, struct trace_event *event);

/* Events and their files in the trace instances. The caller holds trace_event_mutex where
 * marked so. */
extern struct list_head event_call_list;
extern struct mutex trace_event_mutex;
int event_call_register(struct trace_event_call *call, struct module *mod);
struct trace_event_file *event_file_create(struct trace_event_call *call, struct trace_array *tr);
int event_file_enable_disable(struct trace_event_file *file, int enable, int soft_disable); /* mutex */
struct trace_event_file *event_file_find(struct trace_array *tr, const char *system, const char *event); /* mutex */
struct trace_event_file *event_file_find_enableable(struct trace_array *tr, const char *system,
						    const char *event); /* mutex */
int event_set_clr_matching(struct trace_array *tr, const char *match, const char *sub, const char *event,
			   int set); /* mutex */
int trace_set_clr_event(const char *system, const char *event, int set);
int trace_add_event_call(struct trace_event_call *call);	   /* mutex */
int trace_remove_event_call(struct trace_event_call *call); /* mutex */
void event_files_record_cmdline(bool enable);		   /* mutex */
void event_files_record_tgid(bool enable);		   /* mutex */
/* Module-state notifier: the events of a coming module join every instance, those of a
 * going one leave. */
struct notifier_block;
extern struct notifier_block trace_event_module_nb;
/* Early start-up: every event of the "_ftrace_events" section, and their files in the top
 * instance. */
int trace_event_init(void);
/* Puts the module notifier of the events on the module chain (a core initcall). */
int trace_module_events_init(void);

/* Triggers of an event file: those that fire before the record is committed run, and the
 * types of those that fire after it are returned for event_triggers_post_call. Without a
 * record every trigger fires. */
unsigned int event_triggers_call(struct trace_event_file *file, void *rec, struct ring_buffer_event *event);
void event_triggers_post_call(struct trace_event_file *file, unsigned int types);

/* Symbolic constants in print formats. */
void event_eval_maps_apply(struct trace_eval_map **map, int len);

/* The core's own record types, described as the "ftrace" system. */
extern struct trace_event_call *const __start__ftrace_events[] __attribute__((weak));
extern struct trace_event_call *const __stop__ftrace_events[] __attribute__((weak));
/* The constants that print formats name, for event_eval_maps_apply. */
extern struct trace_eval_map *const __start__ftrace_eval_map[] __attribute__((weak));
extern struct trace_eval_map *const __stop__ftrace_eval_map[] __attribute__((weak));
__END_DECLS

/* Trace events as perf event sources. A perf event of the tracepoint kind is attached to the
 * event whose type number is its config; the class's perf probe, attached once for all perf
 * users, builds each record in a per-CPU scratch buffer of the current nesting level and
 * hands it to the perf core. */
#define PERF_MAX_TRACE_SIZE 2048
#define PERF_TRACE_NR_CONTEXTS 4
struct perf_event;
struct pt_regs;
struct task_struct;
__BEGIN_DECLS
/* Trace events with at least one perf event; the scratch buffers exist while it is above 0. */
extern int perf_trace_buf_users;
int perf_trace_init(struct perf_event *event);
void perf_trace_destroy(struct perf_event *event);
int perf_trace_add(struct perf_event *event, int flags);
void perf_trace_del(struct perf_event *event, int flags);
int perf_uprobe_init(struct perf_event *event, unsigned long ref_ctr_offset, bool is_retprobe);
void perf_uprobe_destroy(struct perf_event *event);
bool perf_trace_is_function_event(struct trace_event_call *call);
/* This CPU's list of the perf events listening on the event. */
struct list_head *perf_trace_event_list(struct trace_event_call *call);
void *perf_trace_buf_alloc(int size, struct pt_regs **regs, int *rctxp);
void perf_trace_buf_update(void *record, u16 type);
void perf_fetch_caller_regs(struct pt_regs *regs);
int ftrace_profile_set_filter(struct perf_event *event, int event_id, const char *filter_str);
void ftrace_profile_free_filter(struct perf_event *event);
/* The perf core's side: BPF programs first, then every listening perf event. */
void perf_trace_run_bpf_submit(void *raw_data, int size, int rctx, struct trace_event_call *call, u64 count,
			       struct pt_regs *regs, struct list_head *head, struct task_struct *task);
void perf_tp_event(u16 event_type, u64 count, void *record, int entry_size, struct pt_regs *regs,
		   struct list_head *head, int rctx, struct task_struct *task);
__END_DECLS

/* BPF programs on trace events. An event opened through perf runs its programs (at most
 * BPF_TRACE_MAX_PROGS) before its perf events; every tracepoint is also a raw tracepoint,
 * whose programs get the tracepoint's arguments as u64 words. */
#define BPF_TRACE_MAX_PROGS 64
struct bpf_prog;
/* One raw tracepoint: its hook, the typed stub that calls bpf_trace_run<num_args>, and how
 * many bytes behind its first argument a writable program may touch. */
struct bpf_raw_event_map {
	struct tracepoint *tp;
	void *bpf_func;
	u32 num_args;
	u32 writable_size;
} __attribute__((aligned(32)));
static_assert(sizeof(struct bpf_raw_event_map) == 32, "raw tracepoint maps are 32-byte slots");
__BEGIN_DECLS
unsigned int trace_call_bpf(struct trace_event_call *call, void *ctx);
int perf_event_attach_bpf_prog(struct perf_event *event, struct bpf_prog *prog);
void perf_event_detach_bpf_prog(struct perf_event *event);
int perf_event_query_prog_array(struct perf_event *event, void __user *info);
struct bpf_raw_event_map *bpf_get_raw_tracepoint(const char *name);
void bpf_put_raw_tracepoint(struct bpf_raw_event_map *btp);
int bpf_probe_register(struct bpf_raw_event_map *btp, struct bpf_prog *prog);
int bpf_probe_unregister(struct bpf_raw_event_map *btp, struct bpf_prog *prog);
int bpf_event_init(void);
/* Start-up: every CPU's work item that sends the signals programs ask for. */
int send_signal_irq_work_init(void);
void bpf_trace_run1(struct bpf_prog *prog, u64 a1);
void bpf_trace_run2(struct bpf_prog *prog, u64 a1, u64 a2);
void bpf_trace_run3(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3);
void bpf_trace_run4(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3, u64 a4);
void bpf_trace_run5(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
void bpf_trace_run6(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6);
void bpf_trace_run7(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7);
void bpf_trace_run8(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8);
void bpf_trace_run9(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8,
		    u64 a9);
void bpf_trace_run10(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8,
		     u64 a9, u64 a10);
void bpf_trace_run11(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8,
		     u64 a9, u64 a10, u64 a11);
void bpf_trace_run12(struct bpf_prog *prog, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8,
		     u64 a9, u64 a10, u64 a11, u64 a12);
__END_DECLS

static inline bool trace_trigger_soft_disabled(struct trace_event_file *file)
{
	unsigned long eflags = READ_ONCE(file->flags);
	if (!(eflags & EVENT_FILE_FL_TRIGGER_COND)) {
		if (eflags & EVENT_FILE_FL_TRIGGER_MODE)
			event_triggers_call(file, NULL, NULL);
	} else {
		return false;
	}
	if (eflags & EVENT_FILE_FL_SOFT_DISABLED)
		return true;
	if (eflags & EVENT_FILE_FL_PID_FILTER)
		return trace_event_ignore_this_pid(file);
	return false;
}

#endif
