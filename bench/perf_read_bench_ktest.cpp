// What reading a counter costs, in guest instructions under icount, one run: in the kernel,
// perf_event_read_local of a pinned instructions counter against reading the PMU's event
// counter register itself; from a program, read(2) of an instructions counter it opened on
// itself against read(2) of a task-clock counter and against the empty call (getppid).
// Programs cannot read a counter without a system call (the control page's index stays 0),
// so there is no direct-read row. Runs of 2n and n reads, so that the measurement drops out.
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/perf_event.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/smp.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"
#include "../fs/tests/exec_program.h"

KTEST_INCBIN(perf_read_bench_a64, OMBRI_USR_DIR "/perf_read_bench.a64.exec");

namespace {

struct perf_event *pinned;

noinline void local_reads(u64 n)
{
	u64 v;
	for (u64 i = 0; i < n; i++) {
		perf_event_read_local(pinned, &v, nullptr, nullptr);
		__asm__ __volatile__("" ::"r"(v));
	}
}

noinline void register_reads(u64 n)
{
	for (u64 i = 0; i < n; i++) {
		u64 v = read_sysreg(pmevcntr0_el0);
		__asm__ __volatile__("" ::"r"(v));
	}
}

u64 per_read(void (*reads)(u64))
{
	constexpr u64 n = 2000;
	u64 a = pmu_instructions();
	reads(n);
	u64 b = pmu_instructions();
	reads(2 * n);
	u64 c = pmu_instructions();
	u64 once = b - a, twice = c - b;
	return twice > once ? (twice - once) / n : 0;
}

void read_local_against_register(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_HARDWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_HW_CPU_CYCLES;
	attr.pinned = 1;
	preempt_disable();
	int cpu = (int)smp_processor_id();
	preempt_enable();
	pinned = perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr);
	KTEST_EXPECT(t, !IS_ERR(pinned));
	if (IS_ERR(pinned))
		return;
	u64 ours = per_read(local_reads), peer = per_read(register_reads);
	perf_event_release_kernel(pinned);
	unsigned long long r = ours ? peer * 100 / ours : 0;
	printk("bench-row\tperf_event_read_local vs PMEVCNTR0_EL0\t%llu insns\t%llu insns\t%llu.%02llu\n",
	       (unsigned long long)ours, (unsigned long long)peer, r / 100, r % 100);
	KTEST_EXPECT(t, ours > 0 && peer > 0);
}

exec_program::results last;

constexpr unsigned KIND_INSTRUCTIONS = 1, KIND_TASK_CLOCK = 2, KIND_EMPTY = 3;

u64 run_loops(struct ktest *t, unsigned kind, u64 n)
{
	u64 before = pmu_instructions();
	int status = exec_program::run_image(&last, "/perf_read_bench", perf_read_bench_a64, perf_read_bench_a64_end,
					     (n << 4) | kind);
	u64 used = pmu_instructions() - before;
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(0), (s64)n);
	KTEST_EXPECT_EQ(t, last.slot(1), 0);
	return used;
}

// The least of three runs: a timer interrupt or another task's work on the CPU only adds.
u64 least_of_three(struct ktest *t, unsigned kind, u64 n)
{
	u64 least = run_loops(t, kind, n);
	for (int i = 0; i < 2; i++) {
		u64 again = run_loops(t, kind, n);
		if (again < least)
			least = again;
	}
	return least;
}

u64 per_call(struct ktest *t, unsigned kind)
{
	constexpr u64 n = 1000;
	// The first run pays once for the file and the caches.
	run_loops(t, kind, 1);
	u64 once = least_of_three(t, kind, n), twice = least_of_three(t, kind, 2 * n);
	return twice > once ? (twice - once) / n : 0;
}

void print_row(const char *path, u64 ours, u64 peer)
{
	unsigned long long r = ours ? peer * 100 / ours : 0;
	printk("bench-row\t%s\t%llu insns\t%llu insns\t%llu.%02llu\n", path, (unsigned long long)ours,
	       (unsigned long long)peer, r / 100, r % 100);
}

void user_reads_against_task_clock_and_empty_call(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	u64 insn = per_call(t, KIND_INSTRUCTIONS), clock = per_call(t, KIND_TASK_CLOCK), empty = per_call(t, KIND_EMPTY);
	print_row("read(2) of an instructions counter vs a task-clock counter", insn, clock);
	print_row("read(2) of an instructions counter vs getppid", insn, empty);
	KTEST_EXPECT(t, empty > 0 && insn > empty && clock > empty);
}

const struct ktest_case perf_read_bench_cases[] = {
	KTEST_CASE(read_local_against_register),
	KTEST_CASE(user_reads_against_task_clock_and_empty_call),
	{},
};

} // namespace

KTEST_SUITE(perf_read_bench, perf_read_bench_cases);
