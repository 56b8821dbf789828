// What a clock read costs through the vDSO against its system call, in guest instructions
// under icount, one run: clock_gettime(CLOCK_MONOTONIC) against call 113, gettimeofday
// against call 169; then again with a clock of mode 0, where the vDSO makes the call itself.
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../arch/arm64/kernel/tests/el0_program.h"
#include "../arch/arm64/kernel/tests/vdso_program.h"
#include "../usr/vdso_calls_slots.h"

namespace {

using namespace el0_program;

u64 run_loops(unsigned kind, u64 n)
{
	u64 before = pmu_instructions();
	pid_t pid = start_vdso_calls(false, (n << 4) | kind);
	struct waitid_info info = {};
	waitid_common(P_PID, pid, &info, WEXITED, nullptr);
	return pmu_instructions() - before;
}

// Per call: runs of 2n and n loops, so the start, the image lookup and the reaping drop out.
u64 per_call(unsigned kind)
{
	constexpr u64 n = 2000;
	u64 once = run_loops(kind, n), twice = run_loops(kind, 2 * n);
	return twice > once ? (twice - once) / n : 0;
}

struct costs {
	u64 vdso_gettime, call_gettime, vdso_gtod, call_gtod;
};

costs measure()
{
	return {per_call(VDSO_MODE_LOOP_VDSO_GETTIME), per_call(VDSO_MODE_LOOP_CALL_GETTIME),
		per_call(VDSO_MODE_LOOP_VDSO_GTOD), per_call(VDSO_MODE_LOOP_CALL_GTOD)};
}

unsigned long long hundredths(u64 a, u64 b) { return b ? a * 100 / b : 0; }

void report(const char *what, const costs &c)
{
	unsigned long long r1 = hundredths(c.vdso_gettime, c.call_gettime), r2 = hundredths(c.vdso_gtod, c.call_gtod);
	printk("# vDSO %s: clock_gettime %llu instructions, call 113 %llu, ratio %llu.%02llu; gettimeofday %llu, call 169 %llu, ratio %llu.%02llu\n",
	       what, (unsigned long long)c.vdso_gettime, (unsigned long long)c.call_gettime, r1 / 100, r1 % 100,
	       (unsigned long long)c.vdso_gtod, (unsigned long long)c.call_gtod, r2 / 100, r2 % 100);
}

void vdso_against_calls(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_count_instructions();
	costs direct = measure();
	report("counter read", direct);
	// No system call: a small fraction of the call.
	KTEST_EXPECT(t, direct.vdso_gettime > 0 && direct.vdso_gettime * 4 < direct.call_gettime);
	KTEST_EXPECT(t, direct.vdso_gtod > 0 && direct.vdso_gtod * 4 < direct.call_gtod);

	vdso_ktest_use_kernel_only_clock(true);
	costs none = measure();
	vdso_ktest_use_kernel_only_clock(false);
	report("clock mode 0", none);
	// The call and the few instructions that decide on it.
	KTEST_EXPECT(t, none.vdso_gettime >= none.call_gettime && none.vdso_gettime < none.call_gettime + 64);
	KTEST_EXPECT(t, none.vdso_gtod >= none.call_gtod && none.vdso_gtod < none.call_gtod + 64);
}

const struct ktest_case vdso_bench_cases[] = {KTEST_CASE(vdso_against_calls), {}};

} // namespace

KTEST_SUITE(vdso_bench, vdso_bench_cases);
