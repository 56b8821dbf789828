// Events defined through the scheme: their record layout, "format" text and write path,
// the core's own records, and the record-type registry.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "../../../lib/tests/console_text.h"
#include <ombri/errno.h>
#include <ombri/trace.h>

#define TRACE_EVENT_CREATE
#define TRACE_SYSTEM sched
#include <ombri/trace_event_define.h>

DECLARE_EVENT_CLASS(example_process_template,
	TP_PROTO(const char *comm, pid_t pid, int prio),
	TP_ARGS(comm, pid, prio),
	TP_STRUCT__entry(
		__array(char, comm, 16)
		__field(pid_t, pid)
		__field(int, prio)
	),
	TP_fast_assign(
		memcpy(__entry->comm, comm, 16);
		__entry->pid = pid;
		__entry->prio = prio;
	),
	TP_printk("comm=%s pid=%d prio=%d", __entry->comm, __entry->pid, __entry->prio));

DEFINE_EVENT(example_process_template, example_process_free,
	TP_PROTO(const char *comm, pid_t pid, int prio),
	TP_ARGS(comm, pid, prio));

// The locator takes bytes 8 to 11, so when is aligned up to 16 and site follows at 24. The quoted
// __entry->when in the format checks that rewriting skips text inside quotes.
TRACE_EVENT(sched_named,
	TP_PROTO(const char *name, unsigned long long when),
	TP_ARGS(name, when),
	TP_STRUCT__entry(
		__string(name, name)
		__field(unsigned long long, when)
		__field_ext(unsigned long, site, FILTER_TRACE_FN)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->when = when;
		__entry->site = 0;
	),
	TP_printk("name=%s when=%llu \"__entry->when\"", __get_str(name), __entry->when));

extern "C" struct trace_event_call event_function, event_funcgraph_exit, event_hwlat, event_raw_data,
	event_kernel_stack, event_branch, event_print;

namespace {

// A non-zero type means the event already has its number. Registering it again would be refused,
// so tests that may run after another one, or alone, go through here.
int init_once(struct trace_event_call *call)
{
	return call->event.type ? 0 : trace_event_raw_init(call);
}

// 8 bytes of common header, 16 of comm and 4 each for pid and prio make 32.
static_assert(sizeof(struct trace_event_raw_example_process_template) == 32, "worked example: 32 bytes");

std::string format_of(struct trace_event_call *call)
{
	// The buffer is reused by every call, so it is cleared first to keep an earlier event's text
	// out.
	static struct trace_seq s;
	memset(&s, 0, sizeof(s));
	// Fields are defined once for the class; defining them again would list each of them twice.
	if (list_empty(trace_get_fields(call)))
		EXPECT_EQ(call->class_->define_fields(call), 0);
	trace_event_print_format(call, &s);
	EXPECT_FALSE(trace_seq_has_overflowed(&s));
	return std::string(s.buffer, trace_seq_used(&s));
}

// The header shared by the records: 2 + 1 + 1 + 4 bytes, so an event's own fields start at offset
// 8. The empty line separates the two groups in the text.
const char kCommon[] =
	"\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
	"\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
	"\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
	"\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
	"\n";

TEST(TraceEvent, FormatTextOfAnEventDefinedThroughTheScheme)
{
	// Needs an event without a number yet, so it does not go through init_once. The check for id +
	// 1 further down also relies on nothing else registering in between.
	ASSERT_EQ(trace_event_raw_init(&event_example_process_free), 0);
	int id = event_example_process_free.event.type;
	EXPECT_GE(id, 18);
	EXPECT_EQ(format_of(&event_example_process_free),
		  "name: example_process_free\n"
		  "ID: " + std::to_string(id) + "\n"
		  "format:\n" + std::string(kCommon) +
		  "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
		  "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n"
		  "\tfield:int prio;\toffset:28;\tsize:4;\tsigned:1;\n"
		  "\n"
		  "print fmt: \"comm=%s pid=%d prio=%d\", REC->comm, REC->pid, REC->prio\n");
	EXPECT_STREQ(event_class_example_process_template.system, "sched");

	// Dynamic strings show their locator; quoted text in the format is left alone.
	ASSERT_EQ(trace_event_raw_init(&event_sched_named), 0);
	EXPECT_EQ(event_sched_named.event.type, id + 1);
	std::string f = format_of(&event_sched_named);
	EXPECT_NE(f.find("\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:0;\n"), std::string::npos) << f;
	EXPECT_NE(f.find("\tfield:unsigned long long when;\toffset:16;\tsize:8;\tsigned:0;\n"), std::string::npos);
	EXPECT_NE(f.find("print fmt: \"name=%s when=%llu \\\"__entry->when\\\"\", __get_str(name), REC->when\n"),
		  std::string::npos) << f;
	struct list_head *fields = trace_get_fields(&event_sched_named);
	// New fields go to the front of the list, so next is the last one defined and prev the first;
	// the format text above still comes out in definition order.
	struct ftrace_event_field *site = list_entry(fields->next, struct ftrace_event_field, link);
	EXPECT_STREQ(site->name, "site");
	EXPECT_EQ(site->filter_type, FILTER_TRACE_FN);
	struct ftrace_event_field *name = list_entry(fields->prev, struct ftrace_event_field, link);
	EXPECT_EQ(name->filter_type, FILTER_DYN_STRING);
}

TEST(TraceEvent, FieldLookupSearchesTheEventThenGenericThenCommonFields)
{
	ASSERT_EQ(init_once(&event_example_process_free), 0);
	if (list_empty(trace_get_fields(&event_example_process_free)))
		ASSERT_EQ(event_example_process_free.class_->define_fields(&event_example_process_free), 0);
	ASSERT_EQ(trace_define_generic_fields(), 0);
	ASSERT_EQ(trace_define_common_fields(), 0);
	// Generic fields such as COMM and cpu have no place in the record, hence offset and size 0,
	// and are told apart by filter type. common_pid is in the header and keeps its real offset.
	struct {
		const char *name;
		const char *type;
		int offset, size, filter_type;
	} cases[] = {
		{ "pid", "pid_t", 24, 4, FILTER_OTHER },
		{ "comm", "char[16]", 8, 16, FILTER_STATIC_STRING }, // the event's own comm hides the generic one
		{ "COMM", "char *", 0, 0, FILTER_COMM },
		{ "cpu", "int", 0, 0, FILTER_CPU },
		{ "common_cpu", "int", 0, 0, FILTER_CPU },
		{ "common_pid", "int", 4, 4, FILTER_OTHER },
		{ "common_preempt_count", "unsigned char", 3, 1, FILTER_OTHER },
	};
	for (auto &c : cases) {
		struct ftrace_event_field *f = event_field_find(&event_example_process_free, c.name);
		ASSERT_NE(f, nullptr) << c.name;
		EXPECT_STREQ(f->type, c.type) << c.name;
		EXPECT_EQ(f->offset, c.offset) << c.name;
		EXPECT_EQ(f->size, c.size) << c.name;
		EXPECT_EQ(f->filter_type, c.filter_type) << c.name;
	}
	// Names match whole and with case: neither another spelling of pid nor the bare prefix of the
	// common fields finds anything.
	EXPECT_EQ(event_field_find(&event_example_process_free, "Pid"), nullptr);
	EXPECT_EQ(event_field_find(&event_example_process_free, "common"), nullptr);
	EXPECT_EQ(trace_event_get_offsets(&event_example_process_free), 32);
}

// Gives each test its own ring and an event file that writes to it. The file lives in the fixture
// and is the probe's data while registered, so a test must unregister it before it ends, and must
// set event_call before it registers.
struct EventWrite : testing::Test {
	struct trace_array tr = {};
	struct trace_event_file file = {};
	void SetUp() override
	{
		tr.trace_buf.ring = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		ASSERT_NE(tr.trace_buf.ring, nullptr);
		file.tr = &tr;
	}
	void TearDown() override { ring_buffer_free(tr.trace_buf.ring); }
	// Takes the oldest record out of CPU 0's buffer, so each call moves on by one; null when the
	// buffer is empty.
	void *next_record()
	{
		struct ring_buffer_event *e = ring_buffer_consume(tr.trace_buf.ring, 0, nullptr, nullptr);
		return e ? ring_buffer_event_data(e) : nullptr;
	}
};

TEST_F(EventWrite, EnabledEventRecordsThroughItsTracepoint)
{
	ASSERT_EQ(init_once(&event_example_process_free), 0);
	file.event_call = &event_example_process_free;
	trace_example_process_free("before", 1, 1);
	ASSERT_EQ(event_example_process_free.class_->reg(&event_example_process_free, TRACE_REG_REGISTER, &file), 0);
	EXPECT_TRUE(trace_example_process_free_enabled());
	// The assignment copies 16 bytes whatever the name's length, so the literal is filled up with
	// NULs to that size.
	trace_example_process_free("bash\0\0\0\0\0\0\0\0\0\0\0", 42, 120);
	// A file whose event is soft-disabled drops its records.
	file.flags |= EVENT_FILE_FL_SOFT_DISABLED;
	trace_example_process_free("dropped", 2, 2);
	file.flags = 0;
	// The trace probe has to go first, so that the perf probe alone is found in slot 0 below.
	event_example_process_free.class_->reg(&event_example_process_free, TRACE_REG_UNREGISTER, &file);
	EXPECT_FALSE(trace_example_process_free_enabled());
	// Perf attaches the class's perf probe, with the event as its data, and takes it off.
	ASSERT_NE(event_example_process_free.class_->perf_probe, nullptr);
	EXPECT_EQ(trace_event_reg(&event_example_process_free, TRACE_REG_PERF_REGISTER, &file), 0);
	EXPECT_TRUE(trace_example_process_free_enabled());
	struct tracepoint_func *f = event_example_process_free.tp->funcs;
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f[0].func, event_example_process_free.class_->perf_probe);
	EXPECT_EQ(f[0].data, &event_example_process_free);
	EXPECT_EQ(trace_event_reg(&event_example_process_free, TRACE_REG_PERF_UNREGISTER, &file), 0);
	EXPECT_FALSE(trace_example_process_free_enabled());

	auto *rec = (trace_event_rec_example_process_template *)next_record();
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(rec->ent.type, event_example_process_free.event.type);
	EXPECT_STREQ(rec->comm, "bash");
	EXPECT_EQ(rec->pid, 42);
	EXPECT_EQ(rec->prio, 120);
	EXPECT_EQ(next_record(), nullptr);
}

TEST_F(EventWrite, DynamicStringsGetLocatorsAndNullBecomesText)
{
	ASSERT_EQ(init_once(&event_sched_named), 0);
	file.event_call = &event_sched_named;
	ASSERT_EQ(trace_event_reg(&event_sched_named, TRACE_REG_REGISTER, &file), 0);
	trace_sched_named("kworker/0:1", 7);
	trace_sched_named(nullptr, 8);
	trace_event_reg(&event_sched_named, TRACE_REG_UNREGISTER, &file);

	const char *want[] = { "kworker/0:1", "(null)" };
	for (const char *w : want) {
		auto *rec = (trace_event_rec_sched_named *)next_record();
		ASSERT_NE(rec, nullptr);
		// The low 16 bits give the string's offset from the start of the record, the high 16 its
		// length with the NUL. For "(null)" at offset 32 that is 7 << 16 | 32, or 0x70020.
		u32 loc = rec->__data_loc_name;
		EXPECT_EQ(loc & 0xffff, sizeof(struct trace_event_raw_sched_named));
		EXPECT_EQ(loc >> 16, strlen(w) + 1);
		EXPECT_STREQ((const char *)rec + (loc & 0xffff), w);
	}
}

TEST(CoreEntries, FormatsOfTheCoreRecords)
{
	EXPECT_EQ(format_of(&event_function),
		  "name: function\nID: 1\nformat:\n" + std::string(kCommon) +
		  "\tfield:unsigned long ip;\toffset:8;\tsize:8;\tsigned:0;\n"
		  "\tfield:unsigned long parent_ip;\toffset:16;\tsize:8;\tsigned:0;\n"
		  "\nprint fmt: \" %ps <-- %ps\", (void *)REC->ip, (void *)REC->parent_ip\n");
	EXPECT_EQ(event_function.flags, TRACE_EVENT_FL_IGNORE_ENABLE);
	// The first list entry is the last field defined, here parent_ip.
	EXPECT_EQ(list_entry(trace_get_fields(&event_function)->next, struct ftrace_event_field, link)->filter_type,
		  FILTER_TRACE_FN);

	std::string exit = format_of(&event_funcgraph_exit);
	// The lines follow the order of definition, not of offsets: overrun at 16 comes after rettime
	// at 32.
	EXPECT_NE(exit.find("\tfield:unsigned long func;\toffset:8;\tsize:8;\tsigned:0;\n"
			    "\tfield:unsigned long long calltime;\toffset:24;\tsize:8;\tsigned:0;\n"
			    "\tfield:unsigned long long rettime;\toffset:32;\tsize:8;\tsigned:0;\n"
			    "\tfield:unsigned long overrun;\toffset:16;\tsize:8;\tsigned:0;\n"
			    "\tfield:int depth;\toffset:40;\tsize:4;\tsigned:1;\n"),
		  std::string::npos) << exit;

	std::string hwlat = format_of(&event_hwlat);
	EXPECT_NE(hwlat.find("\tfield:s64 tv_sec;\toffset:32;\tsize:8;\tsigned:1;\n"
			     "\tfield:long tv_nsec;\toffset:40;\tsize:8;\tsigned:1;\n"
			     "\tfield:unsigned int nmi_count;\toffset:48;\tsize:4;\tsigned:0;\n"),
		  std::string::npos) << hwlat;
	EXPECT_NE(hwlat.find("print fmt: \"cnt:%u\\tts:%010llu.%010lu\\tinner:%llu\\touter:%llu\\tnmi-ts:%llu\\tnmi-count:%u\\n\", "
			     "REC->seqnum, REC->tv_sec, REC->tv_nsec, REC->duration, REC->outer_duration, "
			     "REC->nmi_total_ts, REC->nmi_count\n"),
		  std::string::npos) << hwlat;

	std::string raw = format_of(&event_raw_data);
	EXPECT_NE(raw.find("\tfield:char buf[];\toffset:12;\tsize:0;\tsigned:0;\n"), std::string::npos) << raw;
	EXPECT_NE(raw.find("print fmt: \"id:%04x %08x\", REC->id, (int)REC->buf[0]\n"), std::string::npos);

	std::string stack = format_of(&event_kernel_stack);
	EXPECT_NE(stack.find("\tfield:unsigned long caller[8];\toffset:16;\tsize:64;\tsigned:0;\n"), std::string::npos);
	EXPECT_NE(stack.find("print fmt: \"\\t=> %ps\\n\" \"\\t=> %ps\\n\""), std::string::npos) << stack;

	std::string branch = format_of(&event_branch);
	// The brackets keep the length as written, while size is its value. With byte alignment the
	// fields follow without gaps: 12 + 31 = 43, and 43 + 21 = 64.
	EXPECT_NE(branch.find("\tfield:char func[30+1];\toffset:12;\tsize:31;\tsigned:0;\n"
			      "\tfield:char file[20+1];\toffset:43;\tsize:21;\tsigned:0;\n"
			      "\tfield:char correct;\toffset:64;\tsize:1;\tsigned:0;\n"),
		  std::string::npos) << branch;
	EXPECT_NE(branch.find("REC->constant ? \" CONSTANT\" : \"\"\n"), std::string::npos) << branch;

	// The section lists them; only "print" has a registration operation.
	int core = 0;
	for (auto *const *p = __start__ftrace_events; p < __stop__ftrace_events; p++) {
		if (!strcmp((*p)->class_->system, "ftrace")) {
			core++;
			// Compares two truth values, so it fails both when print lacks a registration and when
			// another core event has one.
			EXPECT_EQ((*p)->class_->reg != nullptr, *p == &event_print) << trace_event_name(*p);
		}
	}
	EXPECT_EQ(core, 15);
}

TEST(TraceOutput, RegistryNumbersAndDefaults)
{
	// Static because the registry keeps pointers to these events after the test has ended.
	static struct trace_event_functions only_trace = {};
	static struct trace_event a = {}, b = {};
	a.funcs = &only_trace;
	int first = register_trace_event(&a);
	ASSERT_GE(first, 18);
	EXPECT_EQ(trace_output_find_event(first), &a);
	// Registration fills the empty handlers in the shared table itself, so b, c and fixed get the
	// defaults through it too.
	EXPECT_EQ(only_trace.raw, trace_output_default_print);
	b.funcs = &only_trace;
	EXPECT_EQ(register_trace_event(&b), first + 1);
	unregister_trace_event(&b);
	EXPECT_EQ(trace_output_find_event(first + 1), nullptr);
	// Registering an event twice is refused and leaves the list it is on intact.
	testing::internal::CaptureStderr();
	// 0 is the refusal value here, since no valid type number is 0.
	EXPECT_EQ(register_trace_event(&a), 0);
	testing::internal::GetCapturedStderr();
	// A released number is not handed out again while new ones remain.
	static struct trace_event c = {};
	c.funcs = &only_trace;
	EXPECT_EQ(register_trace_event(&c), first + 2);

	static struct trace_event fixed = {};
	fixed.funcs = &only_trace;
	// A caller may ask for its own number only below the range handed out automatically, which
	// starts at 18, so 18 itself is refused.
	fixed.type = 18;
	testing::internal::CaptureStderr();
	EXPECT_EQ(register_trace_event(&fixed), 0);
	EXPECT_NE(console_text::without_prefixes(testing::internal::GetCapturedStderr()).find("Need to add type to trace\n"),
		  std::string::npos);
	fixed.type = TRACE_FN;
	// A fixed number in the core's range is accepted while it is free; the second call finds it
	// taken and is refused.
	EXPECT_EQ(register_trace_event(&fixed), TRACE_FN);
	EXPECT_EQ(register_trace_event(&fixed), 0);

	static struct trace_iterator iter;
	struct trace_entry ent = { 77, 0, 0, 0 };
	iter.ent = &ent;
	// The default printer takes the number from the entry, not from the event passed in, hence 77
	// in the text.
	EXPECT_EQ(only_trace.hex(&iter, 0, &a), TRACE_TYPE_HANDLED);
	EXPECT_EQ(std::string(iter.seq.buffer, trace_seq_used(&iter.seq)), "type: 77\n");
}

} // namespace
