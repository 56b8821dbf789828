// What freezing a group costs against stopping its processes by signal, in guest
// instructions under icount, one run: 16 spinning single-thread processes frozen through
// "cgroup.freeze" until "cgroup.events" says "frozen 1" (and thawed), against SIGSTOP to each
// until waitid saw each stop (and SIGCONT until each continued). Each figure is the
// difference of runs of 2n and n loops per loop, so the program's start, its processes and
// their reaping drop out.
//   tools/qemu-run --image build/image/Image-test --ktest cgroup_freeze_bench --icount --smp 4
#include <ombri/ktest.h>
#include <ombri/kernel.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "program_loops.h"

extern "C" char cgroup_freeze_bench_a64[], cgroup_freeze_bench_a64_end[];
__asm__(".section .rodata\n"
	".balign 16\n"
	"cgroup_freeze_bench_a64:\n"
	".incbin \"" OMBRI_USR_DIR "/cgroup_freeze_bench.a64.exec\"\n"
	"cgroup_freeze_bench_a64_end:\n"
	".previous\n");

namespace {

constexpr unsigned KIND_FREEZE = 1, KIND_STOP = 2;

// The spinners share the counted CPU with the program, so a run's figure depends on where
// the scheduler's slices fell: each length is run three times and its cheapest run counts.
u64 cheapest_per_loop(struct ktest *t, const program_loops::program &p, unsigned kind, u64 n)
{
	program_loops::run(t, p, kind, 1);
	u64 once = ~0ull, twice = ~0ull;
	for (int i = 0; i < 3; i++) {
		once = min(once, program_loops::run(t, p, kind, n));
		twice = min(twice, program_loops::run(t, p, kind, 2 * n));
	}
	printk("cgroup_freeze_bench: kind %u: %llu insns for %llu loops, %llu for %llu\n", kind,
	       (unsigned long long)once, (unsigned long long)n, (unsigned long long)twice, (unsigned long long)(2 * n));
	return twice > once ? (twice - once) / n : 0;
}

void freeze_against_sigstop(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	int saved = randomize_va_space;
	randomize_va_space = 0;
	static const program_loops::program bench = {"/cgroup_freeze_bench", cgroup_freeze_bench_a64,
						     cgroup_freeze_bench_a64_end};
	u64 freeze = cheapest_per_loop(t, bench, KIND_FREEZE, 10);
	u64 stop = cheapest_per_loop(t, bench, KIND_STOP, 10);
	randomize_va_space = saved;
	unsigned long long r = freeze ? stop * 100 / freeze : 0;
	printk("bench-row\tfreeze+thaw of 16 spinning processes by cgroup.freeze (ours) against SIGSTOP+SIGCONT with "
	       "waitid (peer)\t%llu insns\t%llu insns\t%llu.%02llu\n",
	       (unsigned long long)freeze, (unsigned long long)stop, r / 100, r % 100);
	KTEST_EXPECT(t, freeze > 0 && stop > 0);
}

struct ktest_case cgroup_freeze_bench_cases[] = {
	KTEST_CASE(freeze_against_sigstop),
	{},
};

} // namespace

KTEST_SUITE(cgroup_freeze_bench, cgroup_freeze_bench_cases);
