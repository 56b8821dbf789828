// The scheduler's sched_switch event as a perf event in the image, under real switches: a
// task-bound sampling event hands every switch away from the task to its handler as a raw
// record, whose fields decode at the offsets the event describes; a counting event on the
// same event counts the same switches.
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/perf_event.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/trace_events.h>

extern "C" struct trace_event_call event_sched_switch;

namespace {

constexpr int kMaxRecords = 64;

struct seen_switches {
	int records;
	int sizes_ok;
	pid_t prev_pid[kMaxRecords];
	pid_t next_pid[kMaxRecords];
	char prev_comm[kMaxRecords][16];
	int prev_pid_off, next_pid_off, prev_comm_off;
	unsigned short type[kMaxRecords];
};
seen_switches seen;

void on_sample(struct perf_event *, struct perf_sample_data *data, struct pt_regs *)
{
	if (!data->raw || seen.records >= kMaxRecords)
		return;
	const char *rec = static_cast<const char *>(data->raw->data);
	int i = seen.records++;
	// The size perf writes makes the record and its size word a multiple of 8.
	seen.sizes_ok += (data->raw->size + 4) % 8 == 0;
	memcpy(&seen.type[i], rec, sizeof(unsigned short));
	memcpy(&seen.prev_pid[i], rec + seen.prev_pid_off, sizeof(pid_t));
	memcpy(&seen.next_pid[i], rec + seen.next_pid_off, sizeof(pid_t));
	memcpy(seen.prev_comm[i], rec + seen.prev_comm_off, 16);
}

int offset_of(const char *field)
{
	struct ftrace_event_field *f = event_field_find(&event_sched_switch, field);
	return f ? f->offset : -1;
}

void sched_switch_samples(struct ktest *t)
{
	seen = {};
	seen.prev_pid_off = offset_of("prev_pid");
	seen.next_pid_off = offset_of("next_pid");
	seen.prev_comm_off = offset_of("prev_comm");
	KTEST_EXPECT(t, seen.prev_pid_off > 0 && seen.next_pid_off > 0 && seen.prev_comm_off > 0);
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_TRACEPOINT;
	attr.size = sizeof(attr);
	attr.config = (u64)event_sched_switch.event.type;
	struct perf_event *counting = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	attr.sample_period = 1;
	attr.sample_type = PERF_SAMPLE_RAW | PERF_SAMPLE_TID | PERF_SAMPLE_TIME;
	struct perf_event *sampling = perf_event_create_kernel_counter(&attr, -1, current, on_sample, nullptr);
	KTEST_EXPECT(t, !IS_ERR(counting) && !IS_ERR(sampling));
	if (IS_ERR(counting) || IS_ERR(sampling))
		return;
	KTEST_EXPECT_EQ(t, event_sched_switch.perf_refcount, 2);
	for (int i = 0; i < 8; i++)
		msleep(1);
	u64 enabled, running;
	u64 count = perf_event_read_value(counting, &enabled, &running);
	perf_event_release_kernel(sampling);
	perf_event_release_kernel(counting);
	KTEST_EXPECT_EQ(t, event_sched_switch.perf_refcount, 0);
	KTEST_EXPECT(t, seen.records >= 8);
	KTEST_EXPECT_EQ(t, seen.sizes_ok, seen.records);
	// Every record is a switch away from this task, with its name.
	int own = 0;
	for (int i = 0; i < seen.records; i++) {
		own += seen.prev_pid[i] == current->pid && !strncmp(seen.prev_comm[i], current->comm, 16) &&
		       seen.next_pid[i] != current->pid && seen.type[i] == event_sched_switch.event.type;
	}
	KTEST_EXPECT_EQ(t, own, seen.records);
	if (seen.records < kMaxRecords)
		KTEST_EXPECT_EQ(t, (int)count, seen.records);
}

const struct ktest_case trace_event_perf_cases[] = {
	KTEST_CASE(sched_switch_samples),
	{},
};

} // namespace

KTEST_SUITE(perf_tracepoint, trace_event_perf_cases);
