// Events in trace instances: the generated output routine, the enable and soft-disable
// states of an event file, lookups by system and event name, events added and removed at
// run time, and symbolic constants in print formats.
#include <gtest/gtest.h>
#include <cstring>
#include <initializer_list>
#include <string>

#include "../../../lib/tests/console_text.h"
#include <asm/host.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/module.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/trace_output.h>

#define TRACE_EVENT_CREATE
// Lookups in the tests pass this name as the string "demo". Both defines have to stand before the
// include below, whose macros read them.
#define TRACE_SYSTEM demo
#include <ombri/trace_event_define.h>

// One record with a string, plain fields, a fixed array, a sized array and a bitmask. The caller
// must pass at least three lens values and ntag bytes of tag, because ntag sets both the space
// reserved and the length copied. The mask 0x8000000005 has bits 0, 2 and 39 set, so a width of 40
// keeps them all, and it prints as two 32-bit words, high word first: 00000080,00000005.
TRACE_EVENT(demo_io,
	TP_PROTO(const char *dev, unsigned int op, unsigned long rwflags, const u16 *lens, const u8 *tag, int ntag),
	TP_ARGS(dev, op, rwflags, lens, tag, ntag),
	TP_STRUCT__entry(
		__string(dev, dev)
		__field(unsigned int, op)
		__field(unsigned long, rwflags)
		__array(u16, lens, 3)
		__dynamic_array(u8, tag, ntag)
		__bitmask(cpus, 40)
	),
	TP_fast_assign(
		__assign_str(dev, dev);
		__entry->op = op;
		__entry->rwflags = rwflags;
		memcpy(__entry->lens, lens, sizeof(__entry->lens));
		memcpy(__get_dynamic_array(tag), tag, ntag);
		unsigned long cpus = 0x8000000005UL;
		__assign_bitmask(cpus, &cpus, 40);
	),
	TP_printk("dev=%s op=%s flags=%s lens=%s tag=%s cpus=%s", __get_str(dev),
		  __print_symbolic(__entry->op, { 0, "READ" }, { 1, "WRITE" }),
		  __print_flags(__entry->rwflags, "|", { 1, "SYNC" }, { 2, "META" }),
		  __print_array(__entry->lens, 3, sizeof(u16)),
		  __print_hex(__get_dynamic_array(tag), __get_dynamic_array_len(tag)), __get_bitmask(cpus)));

// Holds the layout, assignment and default format that the two events below share; a change to a
// field here changes the records of both.
DECLARE_EVENT_CLASS(demo_task,
	TP_PROTO(int pid, int prio),
	TP_ARGS(pid, prio),
	TP_STRUCT__entry(
		__field(int, pid)
		__field(int, prio)
	),
	TP_fast_assign(
		__entry->pid = pid;
		__entry->prio = prio;
	),
	TP_printk("pid=%d prio=%d", __entry->pid, __entry->prio));

DEFINE_EVENT(demo_task, demo_task_start, TP_PROTO(int pid, int prio), TP_ARGS(pid, prio));

// Replaces the class format and nothing else: prio is still stored in the record, though the
// printed line leaves it out.
DEFINE_EVENT_PRINT(demo_task, demo_task_stop, TP_PROTO(int pid, int prio), TP_ARGS(pid, prio),
	TP_printk("task %d stopped", __entry->pid));

enum demo_op { DEMO_OP_FLUSH = 2 };
struct demo_pair {
	int a, b;
};
// The format text handed to user space holds the name DEMO_OP_FLUSH, which means nothing outside
// this program. This entry lets the name be replaced by 2 in that text.
TRACE_DEFINE_ENUM(DEMO_OP_FLUSH);
// Does the same for a size: the text sizeof(u64) becomes 8, while a cast written in front of it
// stays.
TRACE_DEFINE_SIZEOF(u64);

// The condition is tested before anything is recorded, so v=0 leaves no record, while v=5 stores
// the pair {5, -5} and prints b=-5.
TRACE_EVENT_CONDITION(demo_cond,
	TP_PROTO(int v),
	TP_ARGS(v),
	TP_CONDITION(v > 0),
	TP_STRUCT__entry(
		__field(int, v)
		__field_struct(struct demo_pair, pair)
	),
	TP_fast_assign(
		__entry->v = v;
		__entry->pair.a = v;
		__entry->pair.b = -v;
	),
	TP_printk("v=%d op=%d size=%d b=%d", __entry->v, DEMO_OP_FLUSH, (int)sizeof(u64), __entry->pair.b));

// Counts the hook calls in balance: 1 while demo_fn is enabled, back to 0 once it is disabled.
int demo_fn_users;
int demo_fn_reg(void)
{
	demo_fn_users++;
	return 0;
}
void demo_fn_unreg(void)
{
	demo_fn_users--;
}

TRACE_EVENT_FN(demo_fn,
	TP_PROTO(int v),
	TP_ARGS(v),
	TP_STRUCT__entry(__field(int, v)),
	TP_fast_assign(__entry->v = v;),
	TP_printk("v=%d", __entry->v),
	demo_fn_reg, demo_fn_unreg);

extern "C" struct trace_event_call event_function, event_print;

namespace {

// Shared by next_line and the refusal test; both zero it before use, since it carries the output
// text of the previous record.
struct trace_iterator iter;

unsigned int saved_nr_cpu_ids;
struct cpumask saved_online;

// Two instances: the top one and a named one, each with its ring buffer and event files,
// made once by the framework's start-up.
struct trace_array second = {
	.link = LIST_HEAD_INIT(second.link),
	.name = "second",
	.err_list = LIST_HEAD_INIT(second.err_list),
	.subsystem_list = LIST_HEAD_INIT(second.subsystem_list),
	.event_file_list = LIST_HEAD_INIT(second.event_file_list),
};

// Order matters here. The global instance is linked before trace_event_init runs, so it gets files
// for the compiled-in events. The second instance joins afterwards and therefore has files just
// for events added at run time, which the lookup and removal tests depend on.
struct Environment : testing::Environment {
	void SetUp() override
	{
		saved_nr_cpu_ids = nr_cpu_ids;
		saved_online = __cpu_online_mask;
		host_cpu_id = 0;
		// With a single CPU, every record lands in the buffer of CPU 0, the one that next_line
		// reads.
		nr_cpu_ids = 1;
		cpumask_set_cpu(0, &__cpu_online_mask);
		ASSERT_EQ(init_events(), 0);
		global_trace_array.trace_buf.ring = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		list_add_tail(&global_trace_array.link, &trace_array_list);
		ASSERT_EQ(trace_event_init(), 0);
		second.trace_buf.ring = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		// Added at the head of the list, which leaves the global instance at the tail.
		list_add(&second.link, &trace_array_list);
	}
	void TearDown() override
	{
		nr_cpu_ids = saved_nr_cpu_ids;
		__cpu_online_mask = saved_online;
	}
};
// GoogleTest takes ownership of the object and deletes it itself. Registration happens during
// static initialisation, so SetUp runs before the first test.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new Environment);

// Holds trace_event_mutex for a block, so that a failed assertion cannot leave it held.
struct EventMutex {
	EventMutex() { mutex_lock(&trace_event_mutex); }
	~EventMutex() { mutex_unlock(&trace_event_mutex); }
};

// Takes trace_event_mutex itself, so it must not be called with that mutex held; code already
// holding it calls event_file_find directly. The file stays valid after the unlock because the
// demo events are not removed by these tests.
struct trace_event_file *top_file(const char *event)
{
	mutex_lock(&trace_event_mutex);
	struct trace_event_file *file = event_file_find(&global_trace_array, "demo", event);
	mutex_unlock(&trace_event_mutex);
	return file;
}

// Runs fire with the named events of the top instance enabled, as their "enable" files would.
template <typename Fire>
void with_events_enabled(std::initializer_list<const char *> names, Fire fire)
{
	// The ASSERT macros return from the enclosing function, which is why this helper is void; when
	// one fails, fire does not run.
	for (const char *name : names) {
		struct trace_event_file *file = top_file(name);
		ASSERT_NE(file, nullptr) << name;
		ASSERT_EQ(event_file_enable_disable(file, 1, 0), 0) << name;
	}
	// Records outlive the disabling that follows, so callers read them with next_line after this
	// helper has returned.
	fire();
	for (const char *name : names)
		event_file_enable_disable(top_file(name), 0, 0);
}

// The line the reader prints for the next record of an instance.
std::string next_line(struct trace_array *tr)
{
	// Without clearing, the text of the previous line would still be in iter.seq and would come
	// out in front of the new one.
	memset(&iter, 0, sizeof(iter));
	// Consuming takes the record out of the buffer, so successive calls walk forward through the
	// records. An empty buffer yields an empty string, which callers use as the end mark.
	struct ring_buffer_event *e = ring_buffer_consume(tr->trace_buf.ring, 0, nullptr, nullptr);
	if (!e)
		return "";
	iter.tr = tr;
	iter.ent = (struct trace_entry *)ring_buffer_event_data(e);
	iter.ent_size = (int)ring_buffer_event_length(e);
	// Held from the lookup until the output routine has returned, so that the event found cannot
	// be unregistered while it is in use.
	trace_event_output_read_lock();
	struct trace_event *event = trace_output_find_event(iter.ent->type);
	// A type with no registered event counts as unhandled, so the check below fails instead of a
	// null pointer being followed.
	enum print_line_t ret = event ? event->funcs->trace(&iter, 0, event) : TRACE_TYPE_UNHANDLED;
	trace_event_output_read_unlock();
	EXPECT_EQ(ret, TRACE_TYPE_HANDLED);
	return std::string(iter.seq.buffer, trace_seq_used(&iter.seq));
}

TEST(GeneratedOutput, AnEventPrintsItsRecordThroughItsFormat)
{
	struct trace_event_file *file = top_file("demo_io");
	ASSERT_NE(file, nullptr);
	ASSERT_EQ(event_file_enable_disable(file, 1, 0), 0);
	const u16 lens[3] = { 0x200, 0x1000, 8 };
	const u8 tag[4] = { 0xde, 0xad, 0xbe, 0xef };
	trace_demo_io("sda", 1, 3, lens, tag, 4);
	// Takes the fallback paths. Op 7 has no symbol and prints as 0x7; flags 0x5 are SYNC plus an
	// unnamed bit, giving SYNC|0x4; a null device prints as (null); and with ntag 2 just the bytes
	// de ad are stored.
	trace_demo_io(nullptr, 7, 0x5, lens, tag, 2);
	ASSERT_EQ(event_file_enable_disable(file, 0, 0), 0);

	EXPECT_EQ(next_line(&global_trace_array),
		  "demo_io: dev=sda op=WRITE flags=SYNC|META lens={0x200,0x1000,0x8} tag=de ad be ef cpus=00000080,00000005\n");
	EXPECT_EQ(next_line(&global_trace_array),
		  "demo_io: dev=(null) op=0x7 flags=SYNC|0x4 lens={0x200,0x1000,0x8} tag=de ad cpus=00000080,00000005\n");
	// A third read finding nothing shows that each call made exactly one record.
	EXPECT_EQ(next_line(&global_trace_array), "");

	// What user space reads is the format as written, with REC-> for the record.
	EXPECT_STREQ(event_demo_io.print_fmt,
		     "\"dev=%s op=%s flags=%s lens=%s tag=%s cpus=%s\", __get_str(dev), "
		     "__print_symbolic(REC->op, { 0, \"READ\" }, { 1, \"WRITE\" }), "
		     "__print_flags(REC->rwflags, \"|\", { 1, \"SYNC\" }, { 2, \"META\" }), "
		     "__print_array(REC->lens, 3, sizeof(u16)), "
		     "__print_hex(__get_dynamic_array(tag), __get_dynamic_array_len(tag)), __get_bitmask(cpus)");
}

TEST(GeneratedOutput, ClassEventsAndOwnFormats)
{
	with_events_enabled({ "demo_task_start", "demo_task_stop" }, [] {
		trace_demo_task_start(42, 120);
		trace_demo_task_stop(42, 120);
	});
	EXPECT_EQ(next_line(&global_trace_array), "demo_task_start: pid=42 prio=120\n");
	EXPECT_EQ(next_line(&global_trace_array), "demo_task_stop: task 42 stopped\n");
	EXPECT_STREQ(event_demo_task_stop.print_fmt, "\"task %d stopped\", REC->pid");
	// The events share a class but need distinct type numbers, because the reader picks the output
	// routine, and so the format, by type.
	EXPECT_NE(event_demo_task_start.event.type, event_demo_task_stop.event.type);

	// A record that reaches another event's routine is refused.
	memset(&iter, 0, sizeof(iter));
	// A bare header carrying the type of demo_task_start is enough here, since the other events'
	// routines must refuse it on its type before reading any fields.
	struct trace_entry ent = { (unsigned short)event_demo_task_start.event.type, 0, 0, 0 };
	iter.ent = &ent;
	// Keeps whatever the refusals print out of the test log; the captured text is dropped
	// unchecked.
	testing::internal::CaptureStderr();
	EXPECT_EQ(event_demo_task_stop.event.funcs->trace(&iter, 0, &event_demo_task_stop.event), TRACE_TYPE_UNHANDLED);
	EXPECT_EQ(event_demo_io.event.funcs->trace(&iter, 0, &event_demo_io.event), TRACE_TYPE_UNHANDLED);
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(trace_seq_used(&iter.seq), 0);
}

TEST(GeneratedOutput, ConditionsRegistrationHooksAndConstants)
{
	with_events_enabled({ "demo_cond", "demo_fn" }, [] {
		EXPECT_EQ(demo_fn_users, 1);
		// Fails the condition, so the first line read back below must be the one for v=5.
		trace_demo_cond(0);
		trace_demo_cond(5);
		trace_demo_fn(9);
	});
	EXPECT_EQ(demo_fn_users, 0);
	// The printed line already shows op=2 and size=8, because the compiler evaluated those
	// expressions. It is the text in print_fmt that still holds the names until the maps are
	// applied below.
	EXPECT_EQ(next_line(&global_trace_array), "demo_cond: v=5 op=2 size=8 b=-5\n");
	EXPECT_EQ(next_line(&global_trace_array), "demo_fn: v=9\n");

	// Fields are described when the event's directory is made; here by hand.
	ASSERT_EQ(event_demo_cond.class_->define_fields(&event_demo_cond), 0);
	struct ftrace_event_field *pair = event_field_find(&event_demo_cond, "pair");
	ASSERT_NE(pair, nullptr);
	EXPECT_STREQ(pair->type, "struct demo_pair");
	// Two ints make 8 bytes.
	EXPECT_EQ(pair->size, 8);
	EXPECT_EQ(pair->is_signed, 0);

	// The constants of the system, as the trace core hands them over at start-up.
	EXPECT_STREQ(event_demo_cond.print_fmt,
		     "\"v=%d op=%d size=%d b=%d\", REC->v, DEMO_OP_FLUSH, (int)sizeof(u64), REC->pair.b");
	// The two symbols bound an array of pointers, so their difference is the number of entries:
	// one from TRACE_DEFINE_ENUM and one from TRACE_DEFINE_SIZEOF.
	int n = (int)(__stop__ftrace_eval_map - __start__ftrace_eval_map);
	ASSERT_EQ(n, 2);
	// Compares addresses, not text. A map applies to an event when both point at the same system
	// string, as the last EvalMaps case shows.
	EXPECT_EQ(__start__ftrace_eval_map[0]->system, event_class_demo_cond.system);
	// Rewrites the format text in place, so the check for the unreplaced names has to come first.
	event_eval_maps_apply((struct trace_eval_map **)__start__ftrace_eval_map, n);
	EXPECT_STREQ(event_demo_cond.print_fmt, "\"v=%d op=%d size=%d b=%d\", REC->v, 2, (int)8, REC->pair.b");
}

/* The enable states. */
int probes_on(struct tracepoint *tp)
{
	int n = 0;
	// The probe array ends at an entry with a null func; a tracepoint without probes may have no
	// array at all, which counts as 0.
	for (struct tracepoint_func *f = tp->funcs; f && f->func; f++)
		n++;
	return n;
}

// What the event's "enable" file shows.
std::string enable_text(struct trace_event_file *file)
{
	// The digit tells whether records are made, the star whether soft mode is on. A file that is
	// enabled, in soft mode and soft-disabled gives "0*": its probe is attached but its records
	// are dropped.
	unsigned long f = file->flags;
	std::string t = (f & EVENT_FILE_FL_ENABLED) && !(f & EVENT_FILE_FL_SOFT_DISABLED) ? "1" : "0";
	if (f & EVENT_FILE_FL_SOFT_MODE)
		t += "*";
	return t;
}

// One call to event_file_enable_disable and the state expected right after it. A null shows marks
// an unused slot.
struct Step {
	int enable, soft;
	const char *shows;
	int probes;
};

// Plain enabling is a switch, while soft enabling counts its users. In the second case two soft
// users arrive and a plain enable turns "0*" into "1*". The star survives the first soft user
// leaving and goes with the second, but the probe stays until the plain disable.
TEST(EnableStates, TransitionsAndSoftUserCounting)
{
	struct trace_event_file *file = top_file("demo_task_start");
	ASSERT_NE(file, nullptr);
	struct tracepoint *tp = &__tracepoint_demo_task_start;
	struct {
		const char *what;
		Step steps[6];
	} cases[] = {
		{ "enabling twice leaves one probe; one disable removes it",
		  { { 1, 0, "1", 1 }, { 1, 0, "1", 1 }, { 0, 0, "0", 0 } } },
		{ "two soft users, a plain enable, then the soft users go: still recording",
		  { { 1, 1, "0*", 1 }, { 1, 1, "0*", 1 }, { 1, 0, "1*", 1 }, { 0, 1, "1*", 1 }, { 0, 1, "1", 1 },
		    { 0, 0, "0", 0 } } },
		{ "a plain disable leaves soft users attached and soft-disabled",
		  { { 1, 1, "0*", 1 }, { 0, 0, "0*", 1 }, { 0, 1, "0", 0 } } },
		{ "the last soft user of a soft-only file removes the probe",
		  { { 1, 1, "0*", 1 }, { 1, 1, "0*", 1 }, { 0, 1, "0*", 1 }, { 0, 1, "0", 0 } } },
		{ "other values change nothing", { { 2, 0, "0", 0 }, { -1, 1, "0", 0 } } },
	};
	for (auto &c : cases) {
		for (const Step &st : c.steps) {
			// Cases with fewer than six steps leave the remaining slots zeroed, so the first null
			// text ends the case.
			if (!st.shows)
				break;
			EXPECT_EQ(event_file_enable_disable(file, st.enable, st.soft), 0);
			EXPECT_EQ(enable_text(file), st.shows) << c.what << ": " << st.enable << "," << st.soft;
			EXPECT_EQ(probes_on(tp), st.probes) << c.what;
			// The count of soft users must be positive exactly when the star is shown.
			EXPECT_EQ(atomic_read(&file->sm_ref) > 0, enable_text(file).back() == '*') << c.what;
		}
		// The cases share one file, so each has to end with everything off for the next to start
		// from a known state.
		EXPECT_EQ(file->flags & (EVENT_FILE_FL_ENABLED | EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED), 0u);
	}
	// This flag survives disabling: it records that the event was once on and may have left
	// records behind.
	EXPECT_TRUE(file->flags & EVENT_FILE_FL_WAS_ENABLED);
}

TEST(EnableStates, SoftDisabledFilesDropRecordsAndPlainEnableResumes)
{
	struct trace_event_file *file = top_file("demo_task_start");
	// Drains records left by earlier tests, which would otherwise be taken for the ones made here.
	while (next_line(&global_trace_array) != "")
		;
	event_file_enable_disable(file, 1, 1);
	trace_demo_task_start(1, 1);
	EXPECT_EQ(next_line(&global_trace_array), "");
	// The soft user is still attached; a plain enable on top of it lifts the soft disable, so the
	// next record is kept.
	event_file_enable_disable(file, 1, 0);
	trace_demo_task_start(2, 2);
	EXPECT_EQ(next_line(&global_trace_array), "demo_task_start: pid=2 prio=2\n");
	// Both users have to leave, the soft one and the plain one, before the file is fully off.
	event_file_enable_disable(file, 0, 1);
	event_file_enable_disable(file, 0, 0);
	EXPECT_EQ(enable_text(file), "0");
}

TEST(EnableStates, CommandRecordingFollowsTheInstanceOption)
{
	struct trace_event_file *file = top_file("demo_task_start");
	u32 saved = global_trace_array.option_bits;
	// Set before the file is enabled, because enabling is the step that looks at the options and
	// marks the file as recording names and thread group ids.
	global_trace_array.option_bits = TRACE_ITER_RECORD_CMD | TRACE_ITER_RECORD_TGID;
	event_file_enable_disable(file, 1, 0);
	EXPECT_TRUE(file->flags & EVENT_FILE_FL_RECORDED_CMD);
	EXPECT_TRUE(file->flags & EVENT_FILE_FL_RECORDED_TGID);
	mutex_lock(&trace_event_mutex);
	event_files_record_tgid(false);
	mutex_unlock(&trace_event_mutex);
	EXPECT_FALSE(file->flags & EVENT_FILE_FL_RECORDED_TGID);
	event_file_enable_disable(file, 0, 0);
	EXPECT_FALSE(file->flags & EVENT_FILE_FL_RECORDED_CMD);
	global_trace_array.option_bits = saved;
}

/* A registration operation that can be told to fail. */
int failing_reg_result;
int counted_regs;
// Stands in for attaching a probe. A register request either fails with the chosen error, leaving
// the count alone, or adds one; an unregister request takes one away; other requests succeed
// without effect. Both the dyn and the module class use it, so counted_regs must be back at 0 once
// their events are off.
int counting_reg(struct trace_event_call *call, enum trace_reg type, void *data)
{
	if (type == TRACE_REG_REGISTER) {
		if (failing_reg_result)
			return failing_reg_result;
		counted_regs++;
	} else if (type == TRACE_REG_UNREGISTER) {
		counted_regs--;
	}
	return 0;
}

int raw_init_result;
int demo_raw_init(struct trace_event_call *call)
{
	// A forced error returns before the real initialisation, so the event gets no type number and
	// is not registered for output.
	return raw_init_result ? raw_init_result : trace_event_raw_init(call);
}

struct trace_event_functions dyn_funcs = {};
// The initialisers are positional and must follow the member order of the struct. The list head
// points at itself, as an empty list must.
struct trace_event_class dyn_class = {
	"dyn", NULL, NULL, counting_reg, NULL, NULL, LIST_HEAD_INIT(dyn_class.fields), demo_raw_init,
};
char dyn_fmt[] = "\"x=%d\", REC->x";
// The type starts at 0, which asks registration to assign a number.
struct trace_event_call dyn_call = {
	LIST_HEAD_INIT(dyn_call.list), &dyn_class, { .name = "dyn_probe" }, { {}, {}, 0, &dyn_funcs }, dyn_fmt,
};

// The same descriptor is added again by later tests: a removed event gives its number back.
int remove_dyn()
{
	// Call with trace_event_mutex held. The type is zeroed on success alone: after a refusal the
	// event is still registered and must keep its number.
	int ret = trace_remove_event_call(&dyn_call);
	if (!ret)
		dyn_call.event.type = 0;
	return ret;
}

TEST(EnableStates, AFailingRegistrationLeavesTheEventOff)
{
	mutex_lock(&trace_event_mutex);
	ASSERT_EQ(trace_add_event_call(&dyn_call), 0);
	mutex_unlock(&trace_event_mutex);
	struct trace_event_file *file = event_file_find(&global_trace_array, "dyn", "dyn_probe");
	ASSERT_NE(file, nullptr);
	// Set after the event has been added, so that the failure hits the enabling and not the
	// adding.
	failing_reg_result = -ENOMEM;
	// Asks for command recording too, so the flag check below also shows that a failed enable does
	// not leave RECORDED_CMD set.
	global_trace_array.option_bits |= TRACE_ITER_RECORD_CMD;
	testing::internal::CaptureStderr();
	EXPECT_EQ(event_file_enable_disable(file, 1, 0), -ENOMEM);
	EXPECT_NE(console_text::without_prefixes(testing::internal::GetCapturedStderr())
			  .find("event trace: Could not enable event dyn_probe\n"),
		  std::string::npos);
	EXPECT_EQ(file->flags & (EVENT_FILE_FL_ENABLED | EVENT_FILE_FL_RECORDED_CMD | EVENT_FILE_FL_WAS_ENABLED), 0u);
	// The error and the option are shared with later tests and have to be undone here.
	failing_reg_result = 0;
	global_trace_array.option_bits &= ~TRACE_ITER_RECORD_CMD;
	mutex_lock(&trace_event_mutex);
	EXPECT_EQ(remove_dyn(), 0);
	mutex_unlock(&trace_event_mutex);
}

/* Lookups. */
TEST(Lookups, BySystemAndEventName)
{
	// Declared outside the block because it is used after the guard is gone. The block ends the
	// guard's hold before the trace_set_clr_event calls, which are made without the mutex.
	struct trace_event_file *io;
	{
	EventMutex held;
	io = event_file_find(&global_trace_array, "demo", "demo_io");
	ASSERT_NE(io, nullptr);
	EXPECT_EQ(io->event_call, &event_demo_io);
	EXPECT_EQ(io->tr, &global_trace_array);
	// System and event name both have to match; neither the right event under another system nor
	// the system's name given as an event finds anything.
	EXPECT_EQ(event_file_find(&global_trace_array, "sched", "demo_io"), nullptr);
	EXPECT_EQ(event_file_find(&global_trace_array, "demo", "demo"), nullptr);
	// The core's records are found, but cannot be enabled.
	struct trace_event_file *fn = event_file_find(&global_trace_array, "ftrace", "function");
	ASSERT_NE(fn, nullptr);
	EXPECT_EQ(fn->event_call, &event_function);
	EXPECT_EQ(event_file_find_enableable(&global_trace_array, "ftrace", "function"), nullptr);
	EXPECT_EQ(event_file_find_enableable(&global_trace_array, "ftrace", "print"), nullptr);
	EXPECT_EQ(event_file_find_enableable(&global_trace_array, "demo", "demo_io"), io);
	// An instance has files of its own only for events added after it.
	EXPECT_EQ(event_file_find(&second, "demo", "demo_io"), nullptr);

	// The match string is compared with system and event names alike, while sub and event each
	// narrow one of them. A request that reaches no event that can be enabled gives -EINVAL, as
	// "function" does although a file of that name exists.
	struct {
		const char *match, *sub, *event;
		int ret;
		const char *enabled[3];
	} cases[] = {
		{ "demo", NULL, NULL, 0, { "demo_io", "demo_task_start", "demo_task_stop" } },
		{ "demo_io", NULL, NULL, 0, { "demo_io" } },
		{ NULL, "demo", "demo_task_stop", 0, { "demo_task_stop" } },
		{ NULL, NULL, "demo_task_start", 0, { "demo_task_start" } },
		{ NULL, "nosuchsystem", NULL, -EINVAL, {} },
		{ "function", NULL, NULL, -EINVAL, {} },
	};
	const char *all[] = { "demo_io", "demo_task_start", "demo_task_stop" };
	for (auto &c : cases) {
		EXPECT_EQ(event_set_clr_matching(&global_trace_array, c.match, c.sub, c.event, 1), c.ret);
		for (const char *name : all) {
			bool want = false;
			// Unused slots of enabled are null and are skipped before the comparison.
			for (const char *e : c.enabled)
				want |= e && !strcmp(e, name);
			struct trace_event_file *f = event_file_find(&global_trace_array, "demo", name);
			EXPECT_EQ(!!(f->flags & EVENT_FILE_FL_ENABLED), want) << name;
		}
		// Turns the whole system off again, so events enabled by one case are not counted in the
		// next.
		event_set_clr_matching(&global_trace_array, "demo", NULL, NULL, 0);
	}
	}

	EXPECT_EQ(trace_set_clr_event("demo", "demo_io", 1), 0);
	EXPECT_TRUE(io->flags & EVENT_FILE_FL_ENABLED);
	// A null event name stands for the whole system, so this also switches off demo_io, enabled
	// just above.
	EXPECT_EQ(trace_set_clr_event("demo", NULL, 0), 0);
	EXPECT_FALSE(io->flags & EVENT_FILE_FL_ENABLED);
	EXPECT_EQ(trace_set_clr_event("nosuch", NULL, 1), -EINVAL);
}

/* Events that come and go at run time. */
TEST(RuntimeEvents, RegistrationOutcomes)
{
	// An event may decline with -ENOSYS without any message, while another error is logged. Either
	// way it must leave neither a file nor an entry in the event list.
	struct {
		int raw_init;
		int ret;
		const char *message;
	} cases[] = {
		{ -ENOSYS, -ENOSYS, NULL },
		{ -EINVAL, -EINVAL, "Could not initialize trace events/dyn_probe\n" },
	};
	for (auto &c : cases) {
		raw_init_result = c.raw_init;
		testing::internal::CaptureStderr();
		mutex_lock(&trace_event_mutex);
		EXPECT_EQ(trace_add_event_call(&dyn_call), c.ret);
		mutex_unlock(&trace_event_mutex);
		std::string log = console_text::without_prefixes(testing::internal::GetCapturedStderr());
		if (c.message)
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
		else
			EXPECT_EQ(log, "");
		EXPECT_EQ(event_file_find(&global_trace_array, "dyn", "dyn_probe"), nullptr);
		struct trace_event_call *call;
		list_for_each_entry(call, &event_call_list, list)
			EXPECT_NE(call, &dyn_call);
	}
	// Later tests add the same event and would fail if the forced error remained.
	raw_init_result = 0;
}

TEST(RuntimeEvents, RemovalIsRefusedWhileEnabledAndMarksInstancesForClearing)
{
	mutex_lock(&trace_event_mutex);
	EXPECT_EQ(trace_add_event_call(&dyn_call), 0);
	// Saved now because remove_dyn zeroes the field, and the number is needed afterwards to check
	// that it no longer finds an event.
	int type = dyn_call.event.type;
	EXPECT_GE(type, 18);
	EXPECT_EQ(trace_output_find_event(type), &dyn_call.event);
	struct trace_event_file *top = event_file_find(&global_trace_array, "dyn", "dyn_probe");
	struct trace_event_file *mine = event_file_find(&second, "dyn", "dyn_probe");
	EXPECT_NE(top, nullptr);
	// An ASSERT would return with the mutex still held, hence the explicit failure, unlock and
	// return.
	if (!mine) {
		ADD_FAILURE() << "no file in the second instance";
		mutex_unlock(&trace_event_mutex);
		return;
	}
	EXPECT_EQ(event_file_enable_disable(mine, 1, 0), 0);
	EXPECT_EQ(counted_regs, 1);
	// Being enabled in one instance is enough to block removal from all of them, and a refused
	// removal must not mark anything for clearing.
	EXPECT_EQ(trace_remove_event_call(&dyn_call), -EBUSY);
	EXPECT_FALSE(second.needs_reset);
	// A perf user alone also blocks removal, even once the last trace file has been switched off.
	dyn_call.perf_refcount = 1;
	event_file_enable_disable(mine, 0, 0);
	EXPECT_EQ(trace_remove_event_call(&dyn_call), -EBUSY);
	dyn_call.perf_refcount = 0;

	// Records of the removed event stay in the second instance's buffer until it is emptied.
	struct ring_buffer_event *e = ring_buffer_lock_reserve(second.trace_buf.ring, 8);
	ring_buffer_unlock_commit(second.trace_buf.ring, e);
	EXPECT_EQ(remove_dyn(), 0);
	EXPECT_EQ(counted_regs, 0);
	// Only the second instance ever had the event enabled, so it alone may hold records whose type
	// no longer has an output routine. The global instance keeps its buffer.
	EXPECT_TRUE(second.needs_reset);
	EXPECT_FALSE(global_trace_array.needs_reset);
	EXPECT_EQ(event_file_find(&second, "dyn", "dyn_probe"), nullptr);
	EXPECT_EQ(event_file_find(&global_trace_array, "dyn", "dyn_probe"), nullptr);
	EXPECT_EQ(trace_output_find_event(type), nullptr);
	trace_reset_pending_arrays();
	EXPECT_FALSE(second.needs_reset);
	EXPECT_TRUE(ring_buffer_empty(second.trace_buf.ring));
	mutex_unlock(&trace_event_mutex);
}

/* Module events. */
struct trace_event_functions mod_funcs = {};
// Uses the real initialisation directly, so raw_init_result has no influence on the module event.
struct trace_event_class mod_class = {
	"modsys", NULL, NULL, counting_reg, NULL, NULL, LIST_HEAD_INIT(mod_class.fields), trace_event_raw_init,
};
char mod_fmt[] = "\"\"";
struct trace_event_call mod_call = {
	LIST_HEAD_INIT(mod_call.list), &mod_class, { .name = "mod_event" }, { {}, {}, 0, &mod_funcs }, mod_fmt,
};
struct trace_event_call *mod_events[] = { &mod_call };

TEST(ModuleEvents, ComingAndGoing)
{
	struct module mod = {};
	// Eight characters and the terminating zero.
	memcpy(mod.name, "demo_mod", 9);
	mod.trace_events = mod_events;
	mod.num_trace_events = 1;
	mod.taints = 1UL << TAINT_PROPRIETARY_MODULE;
	// The events hear of modules through the module chain, as the loader tells it.
	ASSERT_EQ(trace_module_events_init(), 0);
	testing::internal::CaptureStderr();
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, &mod);
	EXPECT_NE(console_text::without_prefixes(testing::internal::GetCapturedStderr())
			  .find("demo_mod: module has bad taint, not creating trace events\n"),
		  std::string::npos);
	EXPECT_EQ(event_file_find(&global_trace_array, "modsys", "mod_event"), nullptr);

	// Assigned rather than added, which drops the proprietary bit. The three taints set here do
	// not keep a module from creating events.
	mod.taints = (1UL << TAINT_OOT_MODULE) | (1UL << TAINT_UNSIGNED_MODULE) | (1UL << TAINT_CRAP);
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, &mod);
	EXPECT_EQ(mod_call.mod, &mod);
	struct trace_event_file *top = event_file_find(&global_trace_array, "modsys", "mod_event");
	struct trace_event_file *mine = event_file_find(&second, "modsys", "mod_event");
	ASSERT_NE(top, nullptr);
	ASSERT_NE(mine, nullptr);
	int type = mod_call.event.type;
	EXPECT_EQ(trace_output_find_event(type), &mod_call.event);

	// Going: enabled or not, the module's events leave, and instances that recorded them
	// are emptied at once.
	EXPECT_EQ(event_file_enable_disable(mine, 1, 0), 0);
	struct ring_buffer_event *e = ring_buffer_lock_reserve(second.trace_buf.ring, 8);
	ring_buffer_unlock_commit(second.trace_buf.ring, e);
	// Unlike trace_remove_event_call, this does not refuse an enabled event, because a module that
	// is going cannot be held back. The probe is unregistered, the files go, and the buffer is
	// emptied without a call to trace_reset_pending_arrays.
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, &mod);
	EXPECT_EQ(counted_regs, 0);
	EXPECT_EQ(event_file_find(&global_trace_array, "modsys", "mod_event"), nullptr);
	EXPECT_EQ(event_file_find(&second, "modsys", "mod_event"), nullptr);
	EXPECT_EQ(trace_output_find_event(type), nullptr);
	EXPECT_TRUE(ring_buffer_empty(second.trace_buf.ring));
	EXPECT_FALSE(second.needs_reset);
}

/* Symbolic constants in print formats. */
TEST(EvalMaps, NamesBecomeValuesOutsideQuotesAndMembers)
{
	static const char *const dyn_system = dyn_class.system;
	// An array of its own, since equal string literals may share one address and the last case
	// needs the same text at a different one.
	static char other_system[] = "dyn";
	// A name is replaced only as a whole token outside quotes and not after -> or a dot: FOO_BAR,
	// 10FOO and REC->a.FOO stay. An escaped quote does not end the quoted part. The value is
	// written over the name, so it must fit: 12 fits in FOO, but 123456 does not fit in AB, which
	// stays and brings a warning.
	struct {
		const char *fmt;
		const char *name;
		unsigned long value;
		const char *system;
		const char *want;
		bool warns;
	} cases[] = {
		{ "\"x=%d\", REC->x == FOO", "FOO", 3, dyn_system, "\"x=%d\", REC->x == 3" },
		{ "\"FOO %d\", REC->FOO, FOO_BAR, FOO, 10FOO", "FOO", 3, dyn_system, "\"FOO %d\", REC->FOO, FOO_BAR, 3, 10FOO" },
		{ "\"a \\\" FOO\", FOO", "FOO", 7, dyn_system, "\"a \\\" FOO\", 7" },
		{ "\"%d\", REC->a.FOO + FOO", "FOO", 12, dyn_system, "\"%d\", REC->a.FOO + 12" },
		{ "\"%d\", AB", "AB", 123456, dyn_system, "\"%d\", AB", true },
		{ "\"%d\", FOO", "FOO", 3, other_system, "\"%d\", FOO" }, // same text, another system
	};
	mutex_lock(&trace_event_mutex);
	// The maps are applied to registered events, so the event has to be on the list before its
	// format can be rewritten.
	EXPECT_EQ(trace_add_event_call(&dyn_call), 0);
	for (auto &c : cases) {
		// A writable copy, because the replacement edits the text in place and the cases hold
		// string literals.
		char fmt[128];
		memcpy(fmt, c.fmt, strlen(c.fmt) + 1);
		dyn_call.print_fmt = fmt;
		struct trace_eval_map map = { c.system, c.name, c.value };
		struct trace_eval_map *maps[] = { &map };
		testing::internal::CaptureStderr();
		event_eval_maps_apply(maps, 1);
		std::string log = testing::internal::GetCapturedStderr();
		EXPECT_STREQ(fmt, c.want);
		EXPECT_EQ(log.find("WARNING") != std::string::npos, c.warns) << c.fmt;
	}
	// The pointer still leads to a buffer whose scope has ended, so it is put back before anything
	// else reads the format.
	dyn_call.print_fmt = dyn_fmt;
	EXPECT_EQ(remove_dyn(), 0);
	mutex_unlock(&trace_event_mutex);
}

} // namespace
