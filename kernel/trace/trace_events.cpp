// The trace-event framework: field descriptions, the format text, registration of an
// event's probe on its tracepoint, and the reservation its write path starts with.
#include <ombri/trace.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/preempt.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Describes the fields of event records, prints them as the format text, and attaches probes to
// tracepoints. Descriptors go to the front of an event's list, and three users rely on that order:
// the format text walks it backwards, trace_event_get_offsets takes the head as the last field,
// and lookups meet the newest first. Fields that do not belong to one event sit on two shared
// lists, which lookups try after the event's own. The write path uses only
// trace_event_buffer_reserve, which applies the pid filter and then reserves the record.
const char *trace_event_name(struct trace_event_call *call)
{
	if (call->flags & TRACE_EVENT_FL_TRACEPOINT)
		return call->tp ? call->tp->name : NULL;
	return call->name;
}

namespace {

bool type_contains(const char *type, const char *word)
{
	size_t n = strlen(word);
	for (; *type; type++)
		if (!strncmp(type, word, n))
			return true;
	return false;
}

} // namespace

// The __data_loc test comes first because "__data_loc char[]" also has a bracket and would pass as
// static. "char[16]" is a static string, "const char *" a pointer string, and "u32[4]" falls
// through to FILTER_OTHER.
int filter_field_type_of(const char *type)
{
	if (type_contains(type, "__data_loc") && type_contains(type, "char"))
		return FILTER_DYN_STRING;
	if (strchr(type, '[') && type_contains(type, "char"))
		return FILTER_STATIC_STRING;
	if (!strcmp(type, "char *") || !strcmp(type, "const char *"))
		return FILTER_PTR_STRING;
	return FILTER_OTHER;
}

struct list_head *trace_get_fields(struct trace_event_call *call)
{
	if (!call->class_->get_fields)
		return &call->class_->fields;
	return call->class_->get_fields(call);
}

LIST_HEAD(event_common_fields);
LIST_HEAD(event_generic_fields);

namespace {

// The type and name pointers are kept, not copied, so the strings must outlive the descriptor.
int define_field_on(struct list_head *head, const char *type, const char *name, int offset, int size,
		    int is_signed, int filter_type)
{
	struct ftrace_event_field *field = (struct ftrace_event_field *)kzalloc(sizeof(*field), GFP_KERNEL);
	if (!field)
		return -ENOMEM;
	field->name = name;
	field->type = type;
	// FILTER_OTHER from the caller means "work it out from the type"; any other value is kept.
	field->filter_type = filter_type == FILTER_OTHER ? filter_field_type_of(type) : filter_type;
	field->offset = offset;
	field->size = size;
	field->is_signed = is_signed;
	// Newest first: the format text walks the list backwards, in definition order.
	list_add(&field->link, head);
	return 0;
}

struct ftrace_event_field *field_in(struct list_head *head, const char *name)
{
	struct ftrace_event_field *field;
	list_for_each_entry(field, head, link)
		if (!strcmp(field->name, name))
			return field;
	return NULL;
}

} // namespace

int trace_define_field(struct trace_event_call *call, const char *type, const char *name, int offset,
		       int size, int is_signed, int filter_type)
{
	if (WARN_ON(!call->class_))
		return 0;
	return define_field_on(trace_get_fields(call), type, name, offset, size, is_signed, filter_type);
}

// Offset and size are 0 because these fields are not in the record; the filter type says where the
// value comes from. It must be explicit for comm, as "char *" would otherwise become
// FILTER_PTR_STRING.
int trace_define_generic_fields(void)
{
	static const struct {
		const char *type, *name;
		int is_signed, filter_type;
	} generic[] = {
		{ "int", "CPU", 1, FILTER_CPU },      { "int", "cpu", 1, FILTER_CPU },
		{ "int", "common_cpu", 1, FILTER_CPU }, { "char *", "COMM", 0, FILTER_COMM },
		{ "char *", "comm", 0, FILTER_COMM },
	};
	for (const auto &g : generic) {
		int ret = define_field_on(&event_generic_fields, g.type, g.name, 0, 0, g.is_signed, g.filter_type);
		if (ret)
			return ret;
	}
	return 0;
}

// The table covers the first 8 bytes of a record: 2 + 1 + 1 + 4. trace_event_print_format repeats
// the same numbers, so a change to struct trace_entry needs both updated.
int trace_define_common_fields(void)
{
	static const struct {
		const char *type, *name;
		int offset, size, is_signed;
	} common[] = {
		{ "unsigned short", "common_type", 0, 2, 0 },
		{ "unsigned char", "common_flags", 2, 1, 0 },
		{ "unsigned char", "common_preempt_count", 3, 1, 0 },
		{ "int", "common_pid", 4, 4, 1 },
	};
	static_assert(__builtin_offsetof(struct trace_entry, preempt_count) == 3, "common fields");
	for (const auto &c : common) {
		int ret = define_field_on(&event_common_fields, c.type, c.name, c.offset, c.size, c.is_signed,
					  FILTER_OTHER);
		if (ret)
			return ret;
	}
	return 0;
}

// An event's own field hides a generic or common one of the same name.
struct ftrace_event_field *event_field_find(struct trace_event_call *call, const char *name)
{
	struct ftrace_event_field *field = field_in(trace_get_fields(call), name);
	if (!field)
		field = field_in(&event_generic_fields, name);
	if (!field)
		field = field_in(&event_common_fields, name);
	return field;
}

int trace_event_get_offsets(struct trace_event_call *call)
{
	struct list_head *head = trace_get_fields(call);
	if (list_empty(head))
		return 0;
	struct ftrace_event_field *tail = list_first_entry(head, struct ftrace_event_field, link);
	// The end of the field defined last: offset 16 and size 4 give 20, without tail padding. This
	// is the record's end only if fields are defined in rising offset order.
	return tail->offset + tail->size;
}

int trace_event_raw_init(struct trace_event_call *call)
{
	// A type number of 0 means that registration failed.
	if (!register_trace_event(&call->event))
		return -ENODEV;
	return 0;
}

// The data pointer sets the two uses apart: tracing passes the file, so each instance has its own
// registration, while perf passes the call, one for all its users. Unregistering must give the
// same pointer.
int trace_event_reg(struct trace_event_call *call, enum trace_reg type, void *data)
{
	WARN_ON(!(call->flags & TRACE_EVENT_FL_TRACEPOINT));
	switch (type) {
	case TRACE_REG_REGISTER:
		return tracepoint_probe_register(call->tp, call->class_->probe, data);
	case TRACE_REG_UNREGISTER:
		tracepoint_probe_unregister(call->tp, call->class_->probe, data);
		return 0;
	case TRACE_REG_PERF_REGISTER:
		// Classes get a perf probe with the perf core; until then perf cannot attach.
		if (!call->class_->perf_probe)
			return -EOPNOTSUPP;
		return tracepoint_probe_register(call->tp, call->class_->perf_probe, call);
	case TRACE_REG_PERF_UNREGISTER:
		if (call->class_->perf_probe)
			tracepoint_probe_unregister(call->tp, call->class_->perf_probe, call);
		return 0;
	// For TRACE_REG_PERF_ADD this 0 tells perf_trace_add to put the perf event on its own per-CPU
	// list.
	default:
		return 0;
	}
}

namespace {

// Moves the array part behind the name, as in a C declaration: type "char[16]" and name "comm"
// print as "char comm[16]". A __data_loc type is left whole, since its brackets are part of the
// type.
void print_field(struct trace_seq *s, const char *type, const char *name, int offset, int size, int is_signed)
{
	const char *bracket = strchr(type, '[');
	if (bracket && strncmp(type, "__data_loc", 10))
		trace_seq_printf(s, "\tfield:%.*s %s%s;\toffset:%u;\tsize:%u;\tsigned:%d;\n", (int)(bracket - type),
				 type, name, bracket, offset, size, !!is_signed);
	else
		trace_seq_printf(s, "\tfield:%s %s;\toffset:%u;\tsize:%u;\tsigned:%d;\n", type, name, offset, size,
				 !!is_signed);
}

} // namespace

void trace_event_print_format(struct trace_event_call *call, struct trace_seq *s)
{
	trace_seq_printf(s, "name: %s\n", trace_event_name(call));
	trace_seq_printf(s, "ID: %d\n", call->event.type);
	trace_seq_puts(s, "format:\n");
	print_field(s, "unsigned short", "common_type", 0, 2, 0);
	print_field(s, "unsigned char", "common_flags", 2, 1, 0);
	print_field(s, "unsigned char", "common_preempt_count", 3, 1, 0);
	print_field(s, "int", "common_pid", 4, 4, 1);
	trace_seq_putc(s, '\n');
	struct list_head *head = trace_get_fields(call);
	for (struct list_head *p = head->prev; p != head; p = p->prev) {
		struct ftrace_event_field *field = list_entry(p, struct ftrace_event_field, link);
		print_field(s, field->type, field->name, field->offset, field->size, field->is_signed);
	}
	trace_seq_printf(s, "\nprint fmt: %s\n", call->print_fmt);
}

// NULL means that there is nothing to write, either by the pid filter or because no space was
// reserved. Otherwise the caller fills the returned entry, and fbuffer keeps what is needed to
// finish the record.
void *trace_event_buffer_reserve(struct trace_event_buffer *fbuffer, struct trace_event_file *trace_file,
				 unsigned long len)
{
	if ((trace_file->flags & EVENT_FILE_FL_PID_FILTER) && trace_event_ignore_this_pid(trace_file))
		return NULL;
	local_save_flags(fbuffer->flags);
	// The preemption depth without the level the tracepoint's own dispatch added.
	int depth = (int)(preempt_count() & 0xff);
	// A count of 3 is stored as 2; the test keeps 0 from becoming -1.
	fbuffer->pc = depth ? depth - 1 : 0;
	fbuffer->trace_file = trace_file;
	fbuffer->event = trace_event_buffer_lock_reserve(&fbuffer->buffer, trace_file,
							 trace_file->event_call->event.type, len, fbuffer->flags,
							 fbuffer->pc);
	if (!fbuffer->event)
		return NULL;
	fbuffer->entry = ring_buffer_event_data(fbuffer->event);
	return fbuffer->entry;
}
