// Benchmark under QEMU on four CPUs, one run, in guest time: waited cross-CPU calls from
// CPU 0 to CPU 1 (an IPI there, the call, the answer back) against remote wake-ups of a
// task sleeping on CPU 1, which wakes the caller back in turn, in the same run. Both are
// round trips with one interrupt each way; the wake-up's carries two scheduler passes.
//   tools/qemu-run --image build/image/Image-test --ktest smp_call_bench --smp 4
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/timekeeping.h>

namespace {

constexpr int kRounds = 20000;
constexpr unsigned int kCaller = 0, kRemote = 1;
volatile int calls;

void count_call(void *) { calls = calls + 1; }

struct completion ping, pong;

int ponger(void *)
{
	for (int i = 0; i < kRounds; i++) {
		wait_for_completion(&ping);
		complete(&pong);
	}
	return 0;
}

u64 per_second(u64 rounds, u64 ns) { return ns ? rounds * NSEC_PER_SEC / ns : 0; }

void calls_against_remote_wakeups(struct ktest *t)
{
	if (!cpu_online(kRemote)) {
		ktest_skip(t, "needs a second CPU");
		return;
	}
	set_cpus_allowed_ptr(current, cpumask_of(kCaller));
	calls = 0;
	u64 start = ktime_get_ns();
	for (int i = 0; i < kRounds; i++)
		smp_call_function_single((int)kRemote, count_call, nullptr, 1);
	u64 call_ns = ktime_get_ns() - start;
	KTEST_EXPECT_EQ(t, calls, kRounds);

	init_completion(&ping);
	init_completion(&pong);
	struct task_struct *p = kthread_create(ponger, nullptr, "bench-remote");
	KTEST_EXPECT(t, !IS_ERR(p));
	if (IS_ERR(p))
		return;
	kthread_bind(p, kRemote);
	wake_up_process(p);
	start = ktime_get_ns();
	for (int i = 0; i < kRounds; i++) {
		complete(&ping);
		wait_for_completion(&pong);
	}
	u64 wake_ns = ktime_get_ns() - start;
	kthread_stop(p);
	set_cpus_allowed_ptr(current, cpu_possible_mask);

	u64 call_rate = per_second(kRounds, call_ns), wake_rate = per_second(kRounds, wake_ns);
	pr_info("# smp call bench: %llu waited calls per second, %llu remote wake-up round trips per second, ratio %llu.%02llu\n",
		call_rate, wake_rate, wake_rate ? call_rate / wake_rate : 0,
		wake_rate ? call_rate * 100 / wake_rate % 100 : 0);
}

const struct ktest_case smp_call_bench_cases[] = {
	KTEST_CASE(calls_against_remote_wakeups),
	{},
};

} // namespace

KTEST_SUITE(smp_call_bench, smp_call_bench_cases);
