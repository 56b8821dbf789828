// The runtime-PM return event in the image, where the symbol table names code addresses:
// rpm_return_int shows its return address as a symbol with its offset.
#include <ombri/ktest.h>
#include <ombri/string.h>
#include <ombri/trace.h>
#include <ombri/trace_output.h>
#include <trace/events/rpm.h>

// Builds one raw trace record by hand, with its fields at checked offsets, and passes it straight
// to the event's own print callback, so no tracepoint is fired. The address stored in it lies
// inside a known function, and the printed line must name that function. The record and the
// iterator are static and are cleared before use.
extern "C" struct trace_event_call event_rpm_return_int;

namespace {

struct trace_iterator power_iter;
alignas(8) unsigned char record[64];

int field_offset(const char *name)
{
	struct ftrace_event_field *field = event_field_find(&event_rpm_return_int, name);
	return field ? field->offset : -1;
}

void return_address_as_symbol(struct ktest *t)
{
	struct trace_event_call *call = &event_rpm_return_int;
	// The offset lookups below find nothing until the fields are defined, so they are defined here
	// if the list is still empty.
	if (list_empty(trace_get_fields(call)))
		KTEST_EXPECT_EQ(t, call->class_->define_fields(call), 0);
	int name = field_offset("name"), ip = field_offset("ip"), ret = field_offset("ret");
	KTEST_EXPECT(t, name == 8 && ip == 16 && ret == 24);
	// The copies below use these offsets as plain indexes into record, and -1 stands for a field
	// that was not found.
	if (name != 8 || ip != 16 || ret != 24)
		return;
	memset(record, 0, sizeof(record));
	struct trace_entry *ent = (struct trace_entry *)record;
	ent->type = (unsigned short)call->event.type;
	const char dev[] = "demo1";
	// The locator holds the string's size in its high half and its offset in the low half: 6 bytes
	// at 32 give 0x60020.
	u32 loc = (u32)(sizeof(dev) << 16) | 32;
	memcpy(record + name, &loc, 4);
	memcpy(record + 32, dev, sizeof(dev));
	unsigned long where = (unsigned long)&trace_core_create_files + 4;
	memcpy(record + ip, &where, sizeof(where));
	int r = -16;
	memcpy(record + ret, &r, sizeof(r));

	memset(&power_iter, 0, sizeof(power_iter));
	power_iter.tr = &global_trace_array;
	power_iter.ent = ent;
	power_iter.ent_size = (int)sizeof(record);
	struct trace_event *event = &call->event;
	KTEST_EXPECT_EQ(t, event->funcs->trace(&power_iter, 0, event), TRACE_TYPE_HANDLED);
	power_iter.seq.buffer[trace_seq_used(&power_iter.seq)] = '\0';
	const char *text = power_iter.seq.buffer;
	// The expected text stops before the function's size, which depends on the build.
	const char want[] = "rpm_return_int: trace_core_create_files+0x4/0x";
	KTEST_EXPECT(t, !strncmp(text, want, sizeof(want) - 1));
	KTEST_EXPECT(t, strstr(text, ":demo1 ret=-16\n") != NULL);
	if (strncmp(text, want, sizeof(want) - 1))
		pr_info("power events: %s", text);
}

const struct ktest_case power_events_cases[] = {
	KTEST_CASE(return_address_as_symbol),
	{},
};

} // namespace

KTEST_SUITE(power_events, power_events_cases);
