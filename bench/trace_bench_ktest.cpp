// Benchmark under QEMU with instruction counting (-icount shift=0: one nanosecond of guest
// time per instruction), one run: what a tracepoint costs its caller. Instructions per call
// of a small function with a disabled tracepoint against the same function without one, and
// with its event of three fields enabled into the global trace buffer; then the ping-pong
// switch round trip of the scheduler's switch benchmark with "sched_switch" off and on. The
// first run: 14 instructions per call without a tracepoint, 24 with it disabled, 743 with
// its event enabled; 2756 per switch with "sched_switch" off, 3890 on.
//   tools/qemu-run --image build/image/Image-test --ktest trace_bench --smp 2 --icount
#include "ping_pong.h"

#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/timekeeping.h>
#include <ombri/trace.h>

#define TRACE_EVENT_CREATE
#define TRACE_SYSTEM bench_trace
#include <ombri/trace_event_define.h>

TRACE_EVENT(bench_trace_sample,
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

using namespace ping_pong;

constexpr int kCalls = 20000;
unsigned long sink;

noinline void with_tracepoint(unsigned long a, unsigned long b, int c)
{
	sink += a ^ b;
	trace_bench_trace_sample(a, b, c);
}

noinline void without_tracepoint(unsigned long a, unsigned long b, int c)
{
	sink += a ^ b;
	__asm__ __volatile__("" ::: "memory");
}

template <typename F> u64 per_call(F fn)
{
	u64 start = ktime_get_ns();
	for (int i = 0; i < kCalls; i++)
		fn((unsigned long)i, (unsigned long)i * 3, i);
	return (ktime_get_ns() - start) / kCalls;
}

int set_event(const char *system, const char *event, int on)
{
	mutex_lock(&trace_event_mutex);
	struct trace_event_file *file = event_file_find(&global_trace_array, system, event);
	int ret = file ? event_file_enable_disable(file, on, 0) : -ENOENT;
	mutex_unlock(&trace_event_mutex);
	return ret;
}

u64 per_switch(struct ktest *t)
{
	struct task_struct *a, *b;
	bool made = make_pair(&a, &b);
	KTEST_EXPECT(t, made);
	if (!made)
		return 0;
	kthread_bind(a, 1);
	kthread_bind(b, 1);
	wake_up_process(b);
	wake_up_process(a);
	wait_for_completion(&done);
	return elapsed / (2 * kRounds);
}

void tracepoint_costs(struct ktest *t)
{
	u64 plain = per_call(without_tracepoint);
	u64 off = per_call(with_tracepoint);
	KTEST_EXPECT_EQ(t, set_event("bench_trace", "bench_trace_sample", 1), 0);
	u64 on = per_call(with_tracepoint);
	KTEST_EXPECT_EQ(t, set_event("bench_trace", "bench_trace_sample", 0), 0);
	u64 switch_off = per_switch(t);
	KTEST_EXPECT_EQ(t, set_event("sched", "sched_switch", 1), 0);
	u64 switch_on = per_switch(t);
	KTEST_EXPECT_EQ(t, set_event("sched", "sched_switch", 0), 0);
	pr_info("trace bench: %llu instructions per call without a tracepoint, %llu with it disabled, %llu with its event enabled; %llu per switch with sched_switch off, %llu on\n",
		plain, off, on, switch_off, switch_on);
	printk("bench-row\ta call with a disabled tracepoint\t%llu insns\twithout one\t%llu insns\n",
	       (unsigned long long)off, (unsigned long long)plain);
	printk("bench-row\ta call with its 3-field event enabled into the global buffer\t%llu insns\twithout one\t%llu insns\n",
	       (unsigned long long)on, (unsigned long long)plain);
	printk("bench-row\tscheduler switch with sched_switch enabled\t%llu insns\tdisabled\t%llu insns\n",
	       (unsigned long long)switch_on, (unsigned long long)switch_off);
	KTEST_EXPECT(t, plain && on > off && switch_on > switch_off);
}

const struct ktest_case trace_bench_cases[] = {
	KTEST_CASE(tracepoint_costs),
	{},
};

} // namespace

KTEST_SUITE(trace_bench, trace_bench_cases);
