// What every kind of dynamic probe event shares: the value types and their printers, the
// fetch programs each argument compiles into, the parser of "<name>=<fetcharg>[:<type>]"
// with its error-log messages, the record layout and format text of the arguments, and the
// event objects a probe lives in. The kind of probe supplies the first-stage loads.
#pragma once

#include <ombri/list.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <ombri/trace_seq.h>
#include <ombri/types.h>

#define MAX_TRACE_ARGS 128
#define MAX_ARGSTR_LEN 63
#define MAX_ARRAY_LEN 64
#define MAX_ARG_NAME_LEN 32
#define MAX_STRING_SIZE 4096
#define MAX_EVENT_NAME_LEN 64
#define MAX_GROUP_NAME_LEN 63 /* and the "/" */
#define FETCH_INSN_MAX 16
#define MAX_STACK_INDEX 2048

/* Flags of the shared event part. */
#define TP_FLAG_TRACE 1
#define TP_FLAG_PROFILE 2

/* What the probe kind tells the argument parser. */
#define TPARG_FL_RETURN 1
#define TPARG_FL_KERNEL 2
#define TPARG_FL_FENTRY 4

/* A data location: length in the upper 16 bits, offset from the record start below. */
#define make_data_loc(len, offs) (((u32)(len) << 16) | ((u32)(offs)&0xffff))
#define get_loc_len(dl) ((u32)(dl) >> 16)
#define get_loc_offs(dl) ((u32)(dl)&0xffff)

typedef int (*print_type_func_t)(struct trace_seq *s, void *data, void *ent);

struct probe_fetch_type {
	const char *name;
	size_t size;
	int is_signed;
	print_type_func_t print;
	const char *fmt;
	const char *fmttype;
};

enum probe_fetch_op : u32 {
	PROBE_OP_NOP = 0,
	PROBE_OP_REG = 1,
	PROBE_OP_STACK = 2,
	PROBE_OP_STACK_POINTER = 3,
	PROBE_OP_RETVAL = 4,
	PROBE_OP_IMMEDIATE = 5,
	PROBE_OP_COMM = 6,
	PROBE_OP_ARG = 7,
	PROBE_OP_FILE_OFFSET = 8,
	PROBE_OP_DATA = 9,
	PROBE_OP_DEREF = 10,
	PROBE_OP_USER_DEREF = 11,
	PROBE_OP_STORE_RAW = 12,
	PROBE_OP_STORE_MEM = 13,
	PROBE_OP_STORE_USER_MEM = 14,
	PROBE_OP_STORE_STRING = 15,
	PROBE_OP_STORE_USER_STRING = 16,
	PROBE_OP_BITFIELD = 17,
	PROBE_OP_ARRAY = 18,
	PROBE_OP_END = 19,
	PROBE_OP_UNRESOLVED_SYMBOL = 20,
};

struct probe_fetch_insn {
	enum probe_fetch_op op;
	union {
		unsigned int param;
		struct {
			unsigned int size;
			int offset;
		};
		struct {
			unsigned char basesize;
			unsigned char lshift;
			unsigned char rshift;
		};
		unsigned long immediate;
		void *data;
	};
};
static_assert(sizeof(struct probe_fetch_insn) == 16, "a fetch instruction is 16 bytes");

struct probe_arg_spec {
	struct probe_fetch_insn *code;
	bool dynamic;
	unsigned int offset;
	unsigned int count;
	const char *name;
	const char *comm;
	char *fmt;
	const struct probe_fetch_type *type;
};

struct probe_file_link {
	struct trace_event_file *file;
	struct list_head list;
};

struct probe_event_shared {
	unsigned int flags;
	struct trace_event_class class_;
	struct trace_event_call call;
	struct trace_event_functions funcs;
	struct list_head files;
	struct list_head probes;
	unsigned long data[]; /* the kind's filter record, when asked for */
};

struct probe_event_def {
	struct list_head list;
	struct probe_event_shared *event;
	ssize_t size;
	unsigned int nr_args;
	struct probe_arg_spec args[];
};

/* The parse errors; their index is what the error log records. */
enum probe_error : int {
	TP_ERR_FILE_NOT_FOUND, TP_ERR_NO_REGULAR_FILE, TP_ERR_BAD_REFCNT, TP_ERR_REFCNT_OPEN_BRACE,
	TP_ERR_BAD_REFCNT_SUFFIX, TP_ERR_BAD_UPROBE_OFFS, TP_ERR_MAXACT_NO_KPROBE, TP_ERR_BAD_MAXACT,
	TP_ERR_MAXACT_TOO_BIG, TP_ERR_BAD_PROBE_ADDR, TP_ERR_BAD_RETPROBE, TP_ERR_NO_GROUP_NAME,
	TP_ERR_GROUP_TOO_LONG, TP_ERR_BAD_GROUP_NAME, TP_ERR_NO_EVENT_NAME, TP_ERR_EVENT_TOO_LONG,
	TP_ERR_BAD_EVENT_NAME, TP_ERR_USED_EVENT_NAME, TP_ERR_RETVAL_ON_PROBE, TP_ERR_BAD_STACK_NUM,
	TP_ERR_BAD_ARG_NUM, TP_ERR_BAD_VAR, TP_ERR_BAD_REG_NAME, TP_ERR_BAD_MEM_ADDR,
	TP_ERR_BAD_IMM, TP_ERR_IMMSTR_NO_CLOSE, TP_ERR_FILE_ON_KPROBE, TP_ERR_BAD_FILE_OFFS,
	TP_ERR_SYM_ON_UPROBE, TP_ERR_TOO_MANY_OPS, TP_ERR_DEREF_NEED_BRACE, TP_ERR_BAD_DEREF_OFFS,
	TP_ERR_DEREF_OPEN_BRACE, TP_ERR_COMM_CANT_DEREF, TP_ERR_BAD_FETCH_ARG, TP_ERR_ARRAY_NO_CLOSE,
	TP_ERR_BAD_ARRAY_SUFFIX, TP_ERR_BAD_ARRAY_NUM, TP_ERR_ARRAY_TOO_BIG, TP_ERR_BAD_TYPE,
	TP_ERR_BAD_STRING, TP_ERR_BAD_BITFIELD, TP_ERR_ARG_NAME_TOO_LONG, TP_ERR_NO_ARG_NAME,
	TP_ERR_BAD_ARG_NAME, TP_ERR_USED_ARG_NAME, TP_ERR_ARG_TOO_LONG, TP_ERR_NO_ARG_BODY,
	TP_ERR_BAD_INSN_BNDRY, TP_ERR_FAIL_REG_PROBE, TP_ERR_DIFF_PROBE_TYPE, TP_ERR_DIFF_ARG_TYPE,
	TP_ERR_SAME_PROBE, TP_ERR_COUNT
};

/* The first-stage loads and the memory reads of one kind of probe, for running programs. */
struct probe_fetch_ops {
	/* The value the first instruction loads; -EILSEQ for an operation the kind lacks. */
	int (*load)(struct probe_fetch_insn *code, void *ctx, unsigned long *val);
	/* size bytes at addr: 0 or an error. */
	int (*read)(void *dst, unsigned long addr, size_t size);
	/* The length of the string at addr with its terminator, or an error. */
	long (*strsize)(unsigned long addr);
	/* Copies at most max bytes (terminator included) of the string at addr: the bytes
	 * stored with the terminator, or an error. */
	long (*strcpy)(char *dst, unsigned long addr, long max);
};

__BEGIN_DECLS
extern const char *const probe_error_texts[TP_ERR_COUNT + 1];

void probe_log_init(const char *subsystem, int argc, const char **argv);
void probe_log_set_index(int index);
void probe_log_err(int offset, int err_type);
void probe_log_clear(void);

int probe_parse_event_name(const char **pevent, const char **pgroup, char *buf, int offset);
int probe_parse_arg(struct probe_event_def *tp, int i, const char *arg, unsigned int flags);
void probe_arg_free(struct probe_arg_spec *arg);
int probe_define_arg_fields(struct trace_event_call *event_call, size_t offset, struct probe_event_def *tp);
int probe_set_print_fmt(struct probe_event_def *tp, bool is_return);
bool probe_is_reserved_name(const char *name);

int probe_init(struct probe_event_def *tp, const char *event, const char *group, bool with_filter);
void probe_cleanup(struct probe_event_def *tp);
void probe_unlink(struct probe_event_def *tp);
int probe_append(struct probe_event_def *tp, struct probe_event_def *to);
int probe_register_event_call(struct probe_event_def *tp);
int probe_add_file(struct probe_event_def *tp, struct trace_event_file *file);
struct probe_file_link *probe_get_file_link(struct probe_event_def *tp, struct trace_event_file *file);
int probe_remove_file(struct probe_event_def *tp, struct trace_event_file *file);
int probe_compare_arg_types(struct probe_event_def *a, struct probe_event_def *b);
bool probe_match_command_args(struct probe_event_def *tp, int argc, const char **argv);
int probe_print_args(struct trace_seq *s, struct probe_arg_spec *args, int nr_args, u8 *data, void *field);

/* Running the programs: the dynamic bytes the string arguments need, then every argument
 * stored into data (the argument area, dynamic data behind it, at most dsize bytes of it);
 * base is where the argument area sits in the record, since data locations count from the
 * record start. */
int probe_get_data_size(struct probe_event_def *tp, const struct probe_fetch_ops *ops, void *ctx);
void probe_store_args(struct probe_event_def *tp, const struct probe_fetch_ops *ops, void *ctx, u8 *data,
		      int base, int dsize);
__END_DECLS

static inline struct trace_event_call *probe_event_call(struct probe_event_def *tp) { return &tp->event->call; }
static inline const char *probe_name(struct probe_event_def *tp) { return tp->event->call.name; }
static inline const char *probe_group_name(struct probe_event_def *tp) { return tp->event->class_.system; }
static inline bool probe_test_flag(struct probe_event_def *tp, unsigned int flag)
{
	return tp->event->flags & flag;
}
static inline bool probe_is_enabled(struct probe_event_def *tp)
{
	return probe_test_flag(tp, TP_FLAG_TRACE | TP_FLAG_PROFILE);
}
static inline struct probe_event_def *probe_primary(struct probe_event_shared *ev)
{
	return list_first_entry_or_null(&ev->probes, struct probe_event_def, list);
}
static inline struct probe_event_def *probe_primary_from_call(struct trace_event_call *call)
{
	return probe_primary(container_of(call, struct probe_event_shared, call));
}
