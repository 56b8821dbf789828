// An event defined through the scheme, in the image: found in its section, recorded through
// its tracepoint into a ring buffer, and printed through its generated output routine; its
// named constant is found in its section too and rewritten into the format.
#include <ombri/ktest.h>
#include <ombri/string.h>
#include <ombri/trace_output.h>

#define TRACE_EVENT_CREATE
#define TRACE_SYSTEM ktest_trace
#include <ombri/trace_event_define.h>

enum { KTEST_TRACE_MAGIC = 7 };
// The format text holds the constant's name, not its value, so this entry is what lets the name be
// turned into 7 later.
TRACE_DEFINE_ENUM(KTEST_TRACE_MAGIC);

// A firing with flags 5 prints ONE|FOUR, since 5 is 1 | 4 and each named bit that is set adds its
// name.
TRACE_EVENT(ktest_trace_sample,
	TP_PROTO(const char *what, unsigned long flags),
	TP_ARGS(what, flags),
	TP_STRUCT__entry(
		__string(what, what)
		__field(unsigned long, flags)
	),
	TP_fast_assign(
		__assign_str(what, what);
		__entry->flags = flags;
	),
	TP_printk("what=%s flags=%s magic=%d", __get_str(what),
		  __print_flags(__entry->flags, "|", { 1, "ONE" }, { 4, "FOUR" }), KTEST_TRACE_MAGIC));

namespace {

// Each list head must point to itself before use; zeroed heads would have null links and break the
// first insertion or walk.
struct trace_array ktest_tr = {
	.link = LIST_HEAD_INIT(ktest_tr.link),
	.name = "ktest",
	.err_list = LIST_HEAD_INIT(ktest_tr.err_list),
	.subsystem_list = LIST_HEAD_INIT(ktest_tr.subsystem_list),
	.event_file_list = LIST_HEAD_INIT(ktest_tr.event_file_list),
};
struct trace_iterator ktest_iter;

bool in_event_section(struct trace_event_call *call)
{
	// The section holds pointers to events, so the walk compares addresses and does not look
	// inside an event.
	for (auto *const *p = __start__ftrace_events; p < __stop__ftrace_events; p++)
		if (*p == call)
			return true;
	return false;
}

bool listed(struct trace_event_call *call)
{
	struct trace_event_call *c;
	list_for_each_entry(c, &event_call_list, list)
		if (c == call)
			return true;
	return false;
}

void event_records_and_prints(struct ktest *t)
{
	KTEST_EXPECT(t, in_event_section(&event_ktest_trace_sample));
	// The start-up walk (trace_init at boot) numbered and listed every event of the section.
	KTEST_EXPECT(t, listed(&event_ktest_trace_sample));
	// Numbers given out at registration start at 18; a lower one would clash with the range kept
	// for fixed types.
	KTEST_EXPECT(t, event_ktest_trace_sample.event.type >= 18);
	ktest_tr.trace_buf.ring = ring_buffer_alloc(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KTEST_EXPECT(t, ktest_tr.trace_buf.ring != NULL);
	if (!ktest_tr.trace_buf.ring)
		return;
	struct trace_event_file *file = event_file_create(&event_ktest_trace_sample, &ktest_tr);
	KTEST_EXPECT(t, file != NULL);
	if (!file)
		return;

	KTEST_EXPECT_EQ(t, event_file_enable_disable(file, 1, 0), 0);
	trace_ktest_trace_sample("image", 5);
	KTEST_EXPECT_EQ(t, event_file_enable_disable(file, 0, 0), 0);
	// Fired after the disable, so it must leave nothing; the last check of this test relies on the
	// ring holding a single record.
	trace_ktest_trace_sample("dropped", 1);

	// Records are kept per CPU, so both reads go to the CPU the test runs on.
	int cpu = raw_smp_processor_id();
	struct ring_buffer_event *e = ring_buffer_consume(ktest_tr.trace_buf.ring, cpu, NULL, NULL);
	KTEST_EXPECT(t, e != NULL);
	if (!e)
		return;
	// The iterator is static, so text left in its sequence buffer by an earlier use has to be
	// cleared before lengths are compared.
	memset(&ktest_iter, 0, sizeof(ktest_iter));
	ktest_iter.tr = &ktest_tr;
	ktest_iter.ent = (struct trace_entry *)ring_buffer_event_data(e);
	ktest_iter.ent_size = (int)ring_buffer_event_length(e);
	struct trace_event *event = &event_ktest_trace_sample.event;
	KTEST_EXPECT_EQ(t, event->funcs->trace(&ktest_iter, 0, event), TRACE_TYPE_HANDLED);
	const char want[] = "ktest_trace_sample: what=image flags=ONE|FOUR magic=7\n";
	KTEST_EXPECT_EQ(t, trace_seq_used(&ktest_iter.seq), sizeof(want) - 1);
	KTEST_EXPECT(t, !memcmp(ktest_iter.seq.buffer, want, sizeof(want) - 1));
	KTEST_EXPECT(t, ring_buffer_consume(ktest_tr.trace_buf.ring, cpu, NULL, NULL) == NULL);
}

void constants_rewrite_the_format(struct ktest *t)
{
	struct trace_eval_map *mine = NULL;
	for (auto *const *p = __start__ftrace_eval_map; p < __stop__ftrace_eval_map; p++)
		if (!strcmp((*p)->eval_string, "KTEST_TRACE_MAGIC"))
			mine = *p;
	KTEST_EXPECT(t, mine != NULL);
	if (!mine)
		return;
	KTEST_EXPECT_EQ(t, mine->eval_value, KTEST_TRACE_MAGIC);
	KTEST_EXPECT(t, listed(&event_ktest_trace_sample));
	event_eval_maps_apply(&mine, 1);
	const char *fmt = event_ktest_trace_sample.print_fmt;
	// The constant is the last print argument, so the format must now end in ", 7"; left
	// unrewritten, its last three characters would be "GIC".
	const char *tail = fmt + strlen(fmt) - 3;
	KTEST_EXPECT(t, !strcmp(tail, ", 7"));
}

const struct ktest_case trace_event_cases[] = {
	KTEST_CASE(event_records_and_prints),
	KTEST_CASE(constants_rewrite_the_format),
	{},
};

} // namespace

KTEST_SUITE(trace_event, trace_event_cases);
