/* Host tests of trace event layouts: each field's type text, offset, size and signedness as
 * the event's "format" file shows them. */
#ifndef NET_CORE_TESTS_TRACE_FORMATS_H
#define NET_CORE_TESTS_TRACE_FORMATS_H

#include <gtest/gtest.h>

#include <ombri/trace.h>
#include <ombri/trace_events.h>

namespace trace_formats {

struct field_row {
	struct trace_event_call *call;
	const char *name, *type;
	int offset, size, is_signed;
};

inline void ready(struct trace_event_call *call)
{
	if (!call->event.type)
		ASSERT_EQ(trace_event_raw_init(call), 0);
	if (list_empty(trace_get_fields(call)))
		ASSERT_EQ(call->class_->define_fields(call), 0);
}

template <size_t N> void expect_fields(const field_row (&rows)[N])
{
	for (const auto &f : rows) {
		ready(f.call);
		struct ftrace_event_field *field = event_field_find(f.call, f.name);
		ASSERT_NE(field, nullptr) << f.call->name << " " << f.name;
		EXPECT_STREQ(field->type, f.type) << f.call->name << " " << f.name;
		EXPECT_EQ(field->offset, f.offset) << f.call->name << " " << f.name;
		EXPECT_EQ(field->size, f.size) << f.call->name << " " << f.name;
		EXPECT_EQ(field->is_signed, f.is_signed) << f.call->name << " " << f.name;
	}
}

} // namespace trace_formats

#endif
