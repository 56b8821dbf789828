// The output routines of the trace core's own records, and their registration.
#include <ombri/trace_output.h>
#include <ombri/bug.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include "trace_entries.h"

namespace {

// A mismatch means a record reached the wrong routine; it is shown anyway, since the
// layout check is all the warning can add. The caller names the record type itself: a
// template argument would drop the typedef's 4-byte alignment, and records sit at 4-byte
// boundaries in the ring.
struct trace_entry *trace_assign_type(struct trace_iterator *iter, int type)
{
	WARN_ON_ONCE(iter->ent->type != type);
	return iter->ent;
}

// The end of the current record, for the records whose last array runs to it.
const char *record_end(struct trace_iterator *iter)
{
	return (const char *)iter->ent + iter->ent_size;
}

template <typename T>
void put_hex_field(struct trace_seq *s, T field)
{
	trace_seq_putmem_hex(s, &field, sizeof(field));
}

template <typename T>
void put_raw_field(struct trace_seq *s, T field)
{
	trace_seq_putmem(s, &field, sizeof(field));
}

// Writers store an index into this string, not the raw task state.
char task_state_char(unsigned char state)
{
	constexpr char letters[] = "RSDTtXZPI";
	return state < sizeof(letters) - 1 ? letters[state] : '?';
}

/* Function entry. */
enum print_line_t trace_fn_trace(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_function *field = (trace_event_rec_function *)trace_assign_type(iter, TRACE_FN);
	struct trace_seq *s = &iter->seq;
	trace_print_ip_sym(s, field->ip, (unsigned long)flags);
	if ((flags & TRACE_ITER_PRINT_PARENT) && field->parent_ip) {
		trace_seq_puts(s, " <-");
		trace_print_ip_sym(s, field->parent_ip, (unsigned long)flags);
	}
	trace_seq_putc(s, '\n');
	return trace_handle_return(s);
}

enum print_line_t trace_fn_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_function *field = (trace_event_rec_function *)trace_assign_type(iter, TRACE_FN);
	trace_seq_printf(&iter->seq, "%lx %lx\n", field->ip, field->parent_ip);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_fn_hex(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_function *field = (trace_event_rec_function *)trace_assign_type(iter, TRACE_FN);
	put_hex_field(&iter->seq, field->ip);
	put_hex_field(&iter->seq, field->parent_ip);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_fn_bin(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_function *field = (trace_event_rec_function *)trace_assign_type(iter, TRACE_FN);
	put_raw_field(&iter->seq, field->ip);
	put_raw_field(&iter->seq, field->parent_ip);
	return trace_handle_return(&iter->seq);
}

/* Context switches and wake-ups: one layout, told apart by the delimiter. */
typedef trace_event_rec_context_switch ctx_rec;

enum print_line_t trace_ctxwake_print(struct trace_iterator *iter, const char *delim)
{
	auto *field = (ctx_rec *)iter->ent;
	char comm[TASK_COMM_LEN];
	cmdline_lookup((int)field->next_pid, comm);
	trace_seq_printf(&iter->seq, " %7d:%3d:%c %s [%03d] %7d:%3d:%c %s\n", (int)field->prev_pid,
			 field->prev_prio, task_state_char(field->prev_state), delim, (int)field->next_cpu,
			 (int)field->next_pid, field->next_prio, task_state_char(field->next_state), comm);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_ctxwake_raw(struct trace_iterator *iter, char S)
{
	auto *field = (ctx_rec *)iter->ent;
	if (!S)
		S = task_state_char(field->prev_state);
	trace_seq_printf(&iter->seq, "%d %d %c %d %d %d %c\n", (int)field->prev_pid, field->prev_prio, S,
			 (int)field->next_cpu, (int)field->next_pid, field->next_prio,
			 task_state_char(field->next_state));
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_ctxwake_hex(struct trace_iterator *iter, char S)
{
	auto *field = (ctx_rec *)iter->ent;
	struct trace_seq *s = &iter->seq;
	if (!S)
		S = task_state_char(field->prev_state);
	int T = task_state_char(field->next_state);
	put_hex_field(s, (int)field->prev_pid);
	put_hex_field(s, field->prev_prio);
	put_hex_field(s, S);
	put_hex_field(s, (int)field->next_cpu);
	put_hex_field(s, (int)field->next_pid);
	put_hex_field(s, field->next_prio);
	put_hex_field(s, T);
	return trace_handle_return(s);
}

enum print_line_t trace_ctxwake_bin(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	auto *field = (ctx_rec *)iter->ent;
	struct trace_seq *s = &iter->seq;
	put_raw_field(s, (int)field->prev_pid);
	put_raw_field(s, field->prev_prio);
	put_raw_field(s, field->prev_state);
	put_raw_field(s, (int)field->next_cpu);
	put_raw_field(s, (int)field->next_pid);
	put_raw_field(s, field->next_prio);
	put_raw_field(s, field->next_state);
	return trace_handle_return(s);
}

enum print_line_t trace_ctx_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	return trace_ctxwake_print(iter, "==>");
}

enum print_line_t trace_wake_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	return trace_ctxwake_print(iter, "  +");
}

enum print_line_t trace_ctx_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	return trace_ctxwake_raw(iter, 0);
}

enum print_line_t trace_wake_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	return trace_ctxwake_raw(iter, '+');
}

enum print_line_t trace_ctx_hex(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	return trace_ctxwake_hex(iter, 0);
}

enum print_line_t trace_wake_hex(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	return trace_ctxwake_hex(iter, '+');
}

/* Kernel stack: as many addresses as the record holds, up to an all-ones end mark. */
enum print_line_t trace_stack_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_kernel_stack *field = (trace_event_rec_kernel_stack *)trace_assign_type(iter, TRACE_STACK);
	struct trace_seq *s = &iter->seq;
	trace_seq_puts(s, "<stack trace>\n");
	const char *end = record_end(iter);
	for (unsigned long *p = field->caller; (const char *)(p + 1) <= end && *p != ~0UL; p++) {
		if (trace_seq_has_overflowed(s))
			break;
		trace_seq_puts(s, " => ");
		trace_print_ip_sym(s, *p, (unsigned long)flags);
		trace_seq_putc(s, '\n');
	}
	return trace_handle_return(s);
}

/* User stack. The file-and-offset form needs the task's memory map; until tasks can be
 * looked up by id there is none, and every address prints in the plain form. */
void seq_print_user_ip(struct trace_seq *s, unsigned long ip)
{
	if (trace_seq_has_overflowed(s))
		return;
	trace_seq_printf(s, " <%016lx>", ip);
}

enum print_line_t trace_user_stack_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_user_stack *field = (trace_event_rec_user_stack *)trace_assign_type(iter, TRACE_USER_STACK);
	struct trace_seq *s = &iter->seq;
	trace_seq_puts(s, "<user stack trace>\n");
	for (unsigned long ip : field->caller) {
		if (!ip || trace_seq_has_overflowed(s))
			break;
		trace_seq_puts(s, " => ");
		seq_print_user_ip(s, ip);
		trace_seq_putc(s, '\n');
	}
	return trace_handle_return(s);
}

/* trace_puts, trace_printk and trace_marker text. */
enum print_line_t trace_bputs_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_bputs *field = (trace_event_rec_bputs *)trace_assign_type(iter, TRACE_BPUTS);
	trace_print_ip_sym(&iter->seq, field->ip, (unsigned long)flags);
	trace_seq_puts(&iter->seq, ": ");
	trace_seq_puts(&iter->seq, field->str);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_bputs_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_bputs *field = (trace_event_rec_bputs *)trace_assign_type(iter, TRACE_BPUTS);
	trace_seq_printf(&iter->seq, ": %lx : ", field->ip);
	trace_seq_puts(&iter->seq, field->str);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_bprint_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_bprint *field = (trace_event_rec_bprint *)trace_assign_type(iter, TRACE_BPRINT);
	trace_print_ip_sym(&iter->seq, field->ip, (unsigned long)flags);
	trace_seq_puts(&iter->seq, ": ");
	trace_seq_bprintf(&iter->seq, field->fmt, field->buf);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_bprint_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_bprint *field = (trace_event_rec_bprint *)trace_assign_type(iter, TRACE_BPRINT);
	trace_seq_printf(&iter->seq, ": %lx : ", field->ip);
	trace_seq_bprintf(&iter->seq, field->fmt, field->buf);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_print_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_print *field = (trace_event_rec_print *)trace_assign_type(iter, TRACE_PRINT);
	trace_print_ip_sym(&iter->seq, field->ip, (unsigned long)flags);
	trace_seq_printf(&iter->seq, ": %s", field->buf);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_print_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_print *field = (trace_event_rec_print *)trace_assign_type(iter, TRACE_PRINT);
	trace_seq_printf(&iter->seq, "# %lx %s", field->ip, field->buf);
	return trace_handle_return(&iter->seq);
}

/* Hardware-latency samples. */
enum print_line_t trace_hwlat_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_hwlat *field = (trace_event_rec_hwlat *)trace_assign_type(iter, TRACE_HWLAT);
	struct trace_seq *s = &iter->seq;
	trace_seq_printf(s, "#%-5u inner/outer(us): %4llu/%-5llu ts:%lld.%09ld", field->seqnum,
			 (unsigned long long)field->duration, (unsigned long long)field->outer_duration,
			 (long long)field->tv_sec, field->tv_nsec);
	if (field->nmi_count)
		trace_seq_printf(s, " nmi-count:%u", field->nmi_count);
	trace_seq_putc(s, '\n');
	return trace_handle_return(s);
}

enum print_line_t trace_hwlat_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_hwlat *field = (trace_event_rec_hwlat *)trace_assign_type(iter, TRACE_HWLAT);
	trace_seq_printf(&iter->seq, "%llu %lld %lld %09ld %u\n", (unsigned long long)field->duration,
			 (long long)field->outer_duration, (long long)field->tv_sec, field->tv_nsec, field->seqnum);
	return trace_handle_return(&iter->seq);
}

/* Raw data: the bytes after the id, up to the end of the record. */
enum print_line_t trace_raw_data(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_event_rec_raw_data *field = (trace_event_rec_raw_data *)trace_assign_type(iter, TRACE_RAW_DATA);
	struct trace_seq *s = &iter->seq;
	trace_seq_printf(s, "# %x buf:", field->id);
	for (const char *b = field->buf; b < record_end(iter); b++)
		trace_seq_printf(s, " %02x", (unsigned char)*b);
	trace_seq_putc(s, '\n');
	return trace_handle_return(s);
}

struct trace_event_functions trace_fn_funcs = { trace_fn_trace, trace_fn_raw, trace_fn_hex, trace_fn_bin };
struct trace_event_functions trace_ctx_funcs = { trace_ctx_print, trace_ctx_raw, trace_ctx_hex, trace_ctxwake_bin };
struct trace_event_functions trace_wake_funcs = { trace_wake_print, trace_wake_raw, trace_wake_hex,
						  trace_ctxwake_bin };
struct trace_event_functions trace_stack_funcs = { trace_stack_print, NULL, NULL, NULL };
struct trace_event_functions trace_user_stack_funcs = { trace_user_stack_print, NULL, NULL, NULL };
struct trace_event_functions trace_bputs_funcs = { trace_bputs_print, trace_bputs_raw, NULL, NULL };
struct trace_event_functions trace_bprint_funcs = { trace_bprint_print, trace_bprint_raw, NULL, NULL };
struct trace_event_functions trace_print_funcs = { trace_print_print, trace_print_raw, NULL, NULL };
struct trace_event_functions trace_hwlat_funcs = { trace_hwlat_print, trace_hwlat_raw, NULL, NULL };
struct trace_event_functions trace_raw_data_funcs = { trace_raw_data, trace_raw_data, NULL, NULL };

struct trace_event trace_fn_event = { {}, {}, TRACE_FN, &trace_fn_funcs };
struct trace_event trace_ctx_event = { {}, {}, TRACE_CTX, &trace_ctx_funcs };
struct trace_event trace_wake_event = { {}, {}, TRACE_WAKE, &trace_wake_funcs };
struct trace_event trace_stack_event = { {}, {}, TRACE_STACK, &trace_stack_funcs };
struct trace_event trace_user_stack_event = { {}, {}, TRACE_USER_STACK, &trace_user_stack_funcs };
struct trace_event trace_bputs_event = { {}, {}, TRACE_BPUTS, &trace_bputs_funcs };
struct trace_event trace_bprint_event = { {}, {}, TRACE_BPRINT, &trace_bprint_funcs };
struct trace_event trace_print_event = { {}, {}, TRACE_PRINT, &trace_print_funcs };
struct trace_event trace_hwlat_event = { {}, {}, TRACE_HWLAT, &trace_hwlat_funcs };
struct trace_event trace_raw_data_event = { {}, {}, TRACE_RAW_DATA, &trace_raw_data_funcs };

struct trace_event *const events[] = {
	&trace_fn_event,    &trace_ctx_event,	 &trace_wake_event,  &trace_stack_event,    &trace_user_stack_event,
	&trace_bputs_event, &trace_bprint_event, &trace_print_event, &trace_hwlat_event, &trace_raw_data_event,
};

} // namespace

int init_events(void)
{
	for (struct trace_event *event : events) {
		int ret = register_trace_event(event);
		if (!ret) {
			pr_warn("event %d failed to register\n", event->type);
			WARN_ON(1);
		}
	}
	return 0;
}
