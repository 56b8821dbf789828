// What reading a counter costs in the kernel, in guest instructions under icount, one run:
// perf_event_read_local of a pinned instructions counter against reading the PMU's event
// counter register itself. Runs of 2n and n reads, so that the measurement drops out.
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/perf_event.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/smp.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"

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

const struct ktest_case perf_read_bench_cases[] = {KTEST_CASE(read_local_against_register), {}};

} // namespace

KTEST_SUITE(perf_read_bench, perf_read_bench_cases);
