// What futexes cost, in guest instructions under icount, one run: FUTEX_WAKE on a word nobody
// waits on against the empty system call (getppid), and a two-thread FUTEX_WAIT/FUTEX_WAKE
// ping-pong on one CPU against the scheduler's two-task wake-up round trip (two kernel
// tasks on CPU 0 completing each other). The user-side figures are differences of runs of
// 2n and n loops per loop, so the program's start and end drop out.
//   tools/qemu-run --image build/image/Image-test --ktest futex_bench --icount
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/printk.h>
#include <ombri/sched.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"
#include "../fs/tests/exec_program.h"

KTEST_INCBIN(futex_bench_a64, OMBRI_USR_DIR "/futex_bench.a64.exec");

namespace {

exec_program::results last;

constexpr unsigned KIND_WAKE = 1, KIND_EMPTY = 2, KIND_PINGPONG = 3;

u64 run_loops(struct ktest *t, unsigned kind, u64 n)
{
	u64 before = pmu_instructions();
	int status = exec_program::run_image(&last, "/futex_bench", futex_bench_a64, futex_bench_a64_end, (n << 4) | kind);
	u64 used = pmu_instructions() - before;
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(0), (s64)n);
	KTEST_EXPECT_EQ(t, last.slot(1), 0);
	return used;
}

u64 per_loop(struct ktest *t, unsigned kind, u64 n)
{
	// The first run pays once for the file and the caches.
	run_loops(t, kind, 1);
	u64 once = run_loops(t, kind, n), twice = run_loops(t, kind, 2 * n);
	return twice > once ? (twice - once) / n : 0;
}

constexpr int kRounds = 200;
struct completion ping, pong;

int ponger(void *)
{
	for (int i = 0; i < kRounds; i++) {
		wait_for_completion(&ping);
		complete(&pong);
	}
	return 0;
}

u64 kernel_round_trip(struct ktest *t)
{
	init_completion(&ping);
	init_completion(&pong);
	struct task_struct *p = kthread_create(ponger, nullptr, "bench-pong");
	KTEST_EXPECT(t, !IS_ERR(p));
	if (IS_ERR(p))
		return 0;
	kthread_bind(p, 0);
	wake_up_process(p);
	u64 before = pmu_instructions();
	for (int i = 0; i < kRounds; i++) {
		complete(&ping);
		wait_for_completion(&pong);
	}
	u64 used = pmu_instructions() - before;
	kthread_stop(p);
	return used / kRounds;
}

void print_ratio(const char *what, u64 a, const char *against, u64 b)
{
	unsigned long long r = b ? a * 100 / b : 0;
	printk("# futex: %s %llu instructions, %s %llu, ratio %llu.%02llu\n", what, (unsigned long long)a, against,
	       (unsigned long long)b, r / 100, r % 100);
}

void wake_against_empty_call(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	u64 wake = per_loop(t, KIND_WAKE, 200), empty = per_loop(t, KIND_EMPTY, 200);
	print_ratio("FUTEX_WAKE with no waiter", wake, "empty call", empty);
	KTEST_EXPECT(t, empty > 0 && wake > empty);
}

void pingpong_against_wakeup_round_trip(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	// The test runs on CPU 0, where the ponger and the program's threads run too.
	struct cpumask was = current->cpus_mask;
	set_cpus_allowed_ptr(current, cpumask_of(0));
	u64 futex_rt = per_loop(t, KIND_PINGPONG, 100), sched_rt = kernel_round_trip(t);
	set_cpus_allowed_ptr(current, &was);
	print_ratio("FUTEX_WAIT/FUTEX_WAKE round trip", futex_rt, "wake-up round trip", sched_rt);
	KTEST_EXPECT(t, sched_rt > 0 && futex_rt > sched_rt);
}

struct ktest_case futex_bench_cases[] = {
	KTEST_CASE(wake_against_empty_call),
	KTEST_CASE(pingpong_against_wakeup_round_trip),
	{},
};

} // namespace

KTEST_SUITE(futex_bench, futex_bench_cases);
