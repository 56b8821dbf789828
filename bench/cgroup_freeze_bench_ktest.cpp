// What freezing a group costs against stopping its processes by signal, in guest time under
// icount (instructions executed), one run: 16 spinning single-thread processes frozen through
// "cgroup.freeze" until "cgroup.events" says "frozen 1" (and thawed), against SIGSTOP to each
// until waitid saw each stop (and SIGCONT until each continued), per loop.
//   tools/qemu-run --image build/image/Image-test --ktest cgroup_freeze_bench --icount --smp 4
#include <ombri/ktest.h>
#include <ombri/kernel.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "program_loops.h"

KTEST_INCBIN(cgroup_freeze_bench_a64, OMBRI_USR_DIR "/cgroup_freeze_bench.a64.exec");

namespace {

constexpr unsigned KIND_FREEZE = 1, KIND_STOP = 2;

// A run's start (16 processes made and moved) and end (their deaths) cost far more, and vary
// far more, than its loops, and the counted CPU idles while the program waits: the program
// times its loops alone in guest time, which icount ties to the instructions executed, and
// the cheapest of three runs counts.
u64 loop_ns(struct ktest *t, const program_loops::program &p, unsigned kind, u64 n)
{
	u64 best = ~0ull;
	for (int i = 0; i < 3; i++) {
		program_loops::run(t, p, kind, n);
		best = min(best, (u64)program_loops::last.slot(2) / n);
	}
	return best;
}

void freeze_against_sigstop(struct ktest *t)
{
	// Bound to one CPU, so that the program can keep that one free of spinners.
	pmu_cpu_pin pin;
	int saved = randomize_va_space;
	randomize_va_space = 0;
	static const program_loops::program bench = {"/cgroup_freeze_bench", cgroup_freeze_bench_a64,
						     cgroup_freeze_bench_a64_end};
	// The program learns the counted CPU from its kind.
	unsigned cpu = raw_smp_processor_id() << 2;
	u64 freeze = loop_ns(t, bench, KIND_FREEZE | cpu, 10);
	u64 stop = loop_ns(t, bench, KIND_STOP | cpu, 10);
	randomize_va_space = saved;
	unsigned long long r = freeze ? stop * 100 / freeze : 0;
	printk("bench-row\tfreeze+thaw of 16 spinning processes by cgroup.freeze (ours) against SIGSTOP+SIGCONT with "
	       "waitid (peer)\t%llu ns\t%llu ns\t%llu.%02llu\n",
	       (unsigned long long)freeze, (unsigned long long)stop, r / 100, r % 100);
	KTEST_EXPECT(t, freeze > 0 && stop > 0);
}

struct ktest_case cgroup_freeze_bench_cases[] = {
	KTEST_CASE(freeze_against_sigstop),
	{},
};

} // namespace

KTEST_SUITE(cgroup_freeze_bench, cgroup_freeze_bench_cases);
