// Benchmark under QEMU with instruction counting, one run: the switch between two ordinary
// tasks of one CPU that wake each other (the pair of sched_switch_bench), with a counting
// per-task breakpoint event on each task against none, so the row shows what the switch
// hooks cost a profiled pair.
//   tools/qemu-run --image build/image/Image-test --ktest perf_switch_bench --smp 2 --icount
#include "ping_pong.h"

#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/hw_breakpoint.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/perf_event.h>
#include <ombri/printk.h>
#include <ombri/sched.h>

namespace {

using namespace ping_pong;

u64 per_switch(struct ktest *t, bool with_events)
{
	struct task_struct *a, *b;
	bool made = make_pair(&a, &b);
	KTEST_EXPECT(t, made);
	if (!made)
		return 0;
	struct task_struct *pair[] = {a, b};
	struct perf_event *events[2] = {};
	for (int i = 0; i < 2; i++) {
		kthread_bind(pair[i], 1);
		if (!with_events)
			continue;
		struct perf_event_attr attr;
		hw_breakpoint_init(&attr);
		attr.bp_addr = 0x1000;
		attr.bp_len = HW_BREAKPOINT_LEN_8;
		attr.bp_type = HW_BREAKPOINT_W;
		attr.sample_period = 0;
		events[i] = perf_event_create_kernel_counter(&attr, -1, pair[i], nullptr, nullptr);
		KTEST_EXPECT(t, !IS_ERR(events[i]));
		if (IS_ERR(events[i]))
			events[i] = nullptr;
	}
	wake_up_process(b);
	wake_up_process(a);
	wait_for_completion(&done);
	for (struct perf_event *e : events)
		if (e)
			perf_event_release_kernel(e);
	return elapsed / (2 * kRounds);
}

void switches_with_and_without_events(struct ktest *t)
{
	u64 plain = per_switch(t, false);
	u64 counted = per_switch(t, true);
	pr_info("perf switch bench: %llu instructions per switch, %llu with a counting event on each task\n", plain,
		counted);
	printk("bench-row\tscheduler switch with a counting per-task event on each task (none)\t%llu insns\t%llu insns\t-\n",
	       (unsigned long long)counted, (unsigned long long)plain);
	KTEST_EXPECT(t, plain && counted);
}

const struct ktest_case perf_switch_bench_cases[] = {
	KTEST_CASE(switches_with_and_without_events),
	{},
};

} // namespace

KTEST_SUITE(perf_switch_bench, perf_switch_bench_cases);
