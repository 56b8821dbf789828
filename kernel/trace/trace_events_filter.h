/* Event filters: the compiled program of an expression over one event's fields, attached to
 * an event file, to a system's events at once, or to a trigger as its condition. */
#pragma once

#include "trace_events_internal.h"

#define MAX_FILTER_STR_VAL 256

struct filter_term;
typedef int (*filter_eval_fn)(struct filter_term *term, void *rec);

struct filter_pattern {
	char text[MAX_FILTER_STR_VAL];
	int len;
	int field_len; /* fixed-size string fields: their size */
	int (*match)(const char *str, struct filter_pattern *pattern, int len);
};

/* One comparison of the program. */
struct filter_term {
	filter_eval_fn evaluate;
	u64 value;
	struct filter_pattern pattern;
	struct ftrace_event_field *field;
	int offset;
	int negate;
	int op;
};

/* A step without a term is a result: its target is the verdict. Otherwise the branch to the
 * step after target is taken when the term's result equals branch_on. */
struct filter_step {
	int target;
	int branch_on;
	struct filter_term *term;
};

struct event_filter {
	struct filter_step *prog; /* published for the probes; none until compiled */
	char *text;		  /* the expression and its error report, if kept */
};

/* The outcome of one compilation: an index into filter_error_texts (a negative value is an
 * error number) and the position it points at. */
struct filter_error {
	int code;
	int pos;
};

__BEGIN_DECLS
extern const char *const filter_error_texts[];
int filter_match_preds(struct event_filter *filter, void *rec);
void event_filter_free(struct event_filter *filter);
/* *out must be none; on failure it may still hold a filter without program to free. */
int event_filter_create(struct trace_array *tr, struct trace_event_call *call, const char *text, bool keep_text,
			struct event_filter **out);
int event_filter_apply(struct trace_event_file *file, char *text); /* trace_event_mutex */
int subsystem_filter_apply(struct trace_subsystem_dir *dir, char *text);
void event_filter_print(struct trace_event_file *file, struct trace_seq *s); /* trace_event_mutex */
void subsystem_filter_print(struct trace_system_info *system, struct trace_seq *s);
__END_DECLS
