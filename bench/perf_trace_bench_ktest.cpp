// Benchmark under QEMU with instruction counting (-icount shift=0: one nanosecond of guest
// time per instruction), one run: what perf costs a trace event's firing. Instructions per
// call of a small function whose tracepoint's 3-field event is traced into the ring buffer,
// counted by a task-bound perf tracepoint event, sampled with raw data (period 1, the
// record handed to an overflow handler that copies it), and disabled; ratios against the
// ring-buffer case. The first run: 755 instructions traced, 515 (0.68 of it) counted, 763
// (1.01) sampled, 24 (0.03) disabled.
//   tools/qemu-run --image build/image/Image-test --ktest perf_trace_bench --smp 2 --icount
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/perf_event.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/trace.h>

#define TRACE_EVENT_CREATE
#define TRACE_SYSTEM bench_perf_trace
#include <ombri/trace_event_define.h>

TRACE_EVENT(bench_perf_trace_sample,
	TP_PROTO(unsigned long a, unsigned long b, int c),
	TP_ARGS(a, b, c),
	TP_STRUCT__entry(
		__field(unsigned long, a)
		__field(unsigned long, b)
		__field(int, c)
	),
	TP_fast_assign(
		__entry->a = a;
		__entry->b = b;
		__entry->c = c;
	),
	TP_printk("a=%lu b=%lu c=%d", __entry->a, __entry->b, __entry->c));

namespace {

constexpr int kCalls = 20000;
unsigned long sink;
char copied[64];

noinline void fire(unsigned long a, unsigned long b, int c)
{
	sink += a ^ b;
	trace_bench_perf_trace_sample(a, b, c);
}

u64 per_call()
{
	u64 start = ktime_get_ns();
	for (int i = 0; i < kCalls; i++)
		fire((unsigned long)i, (unsigned long)i * 3, i);
	return (ktime_get_ns() - start) / kCalls;
}

int set_enabled(int on)
{
	mutex_lock(&trace_event_mutex);
	struct trace_event_file *file =
		event_file_find(&global_trace_array, "bench_perf_trace", "bench_perf_trace_sample");
	int ret = file ? event_file_enable_disable(file, on, 0) : -ENOENT;
	mutex_unlock(&trace_event_mutex);
	return ret;
}

void copy_raw(struct perf_event *, struct perf_sample_data *data, struct pt_regs *)
{
	if (data->raw && data->raw->size <= sizeof(copied))
		memcpy(copied, data->raw->data, data->raw->size);
}

struct perf_event *open_on_self(u64 sample_type, perf_overflow_handler_t handler)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_TRACEPOINT;
	attr.size = sizeof(attr);
	attr.config = (u64)event_bench_perf_trace_sample.event.type;
	attr.sample_type = sample_type;
	attr.sample_period = sample_type ? 1 : 0;
	return perf_event_create_kernel_counter(&attr, -1, current, handler, nullptr);
}

void perf_costs(struct ktest *t)
{
	u64 disabled = per_call();
	KTEST_EXPECT_EQ(t, set_enabled(1), 0);
	u64 traced = per_call();
	KTEST_EXPECT_EQ(t, set_enabled(0), 0);
	struct perf_event *counting = open_on_self(0, nullptr);
	KTEST_EXPECT(t, !IS_ERR(counting));
	if (IS_ERR(counting))
		return;
	u64 counted = per_call();
	u64 enabled, running;
	u64 count = perf_event_read_value(counting, &enabled, &running);
	perf_event_release_kernel(counting);
	struct perf_event *sampling = open_on_self(PERF_SAMPLE_RAW, copy_raw);
	KTEST_EXPECT(t, !IS_ERR(sampling));
	if (IS_ERR(sampling))
		return;
	u64 sampled = per_call();
	perf_event_release_kernel(sampling);
	KTEST_EXPECT_EQ(t, count, (u64)kCalls);
	pr_info("perf trace bench: %llu instructions per firing traced into the ring buffer, %llu counted by a perf event, %llu sampled with raw data, %llu disabled\n",
		traced, counted, sampled, disabled);
	printk("bench-row\ta 3-field event counted by a perf tracepoint event\t%llu insns\ttraced into the ring buffer\t%llu insns\n",
	       (unsigned long long)counted, (unsigned long long)traced);
	printk("bench-row\ta 3-field event sampled with raw data\t%llu insns\ttraced into the ring buffer\t%llu insns\n",
	       (unsigned long long)sampled, (unsigned long long)traced);
	KTEST_EXPECT(t, traced > disabled && sampled > counted);
}

const struct ktest_case perf_trace_bench_cases[] = {
	KTEST_CASE(perf_costs),
	{},
};

} // namespace

KTEST_SUITE(perf_trace_bench, perf_trace_bench_cases);
