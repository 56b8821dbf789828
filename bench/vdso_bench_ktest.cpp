// What a clock read costs through the vDSO against its system call, in guest instructions
// under icount, one run: clock_gettime(CLOCK_MONOTONIC) against call 113, gettimeofday
// against call 169; then again with a clock of mode 0, where the vDSO makes the call itself.
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"
#include <asm/cpufeature.h>
#include "../arch/arm64/kernel/tests/vdso_program.h"
#include "../usr/vdso_calls_slots.h"

namespace {

u64 run_loops(bool aarch32, unsigned kind, u64 n)
{
	// A fixed layout: random stack and mapping offsets change how many page tables and
	// faults a start takes, which the 2n - n difference would otherwise keep as noise.
	int saved = randomize_va_space;
	randomize_va_space = 0;
	u64 before = pmu_instructions();
	run_vdso_calls(aarch32, (n << 4) | kind);
	u64 used = pmu_instructions() - before;
	randomize_va_space = saved;
	return used;
}

// Per call: runs of 2n and n loops, so the start, the image lookup and the reaping drop out.
u64 per_call(unsigned kind, bool aarch32 = false)
{
	// Enough loops that the difference stands well above what a start and an exit vary by
	// (ticks, deferred work), which is some tens of thousands of instructions.
	constexpr u64 n = 20000;
	// A first run of the program pays once for its file and its caches: keep it out.
	run_loops(aarch32, kind, 1);
	u64 once = run_loops(aarch32, kind, n), twice = run_loops(aarch32, kind, 2 * n);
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

bool about_equal(u64 a, u64 b) { return a + b / 4 >= b && a <= b + b / 4; }

unsigned long long hundredths(u64 a, u64 b) { return b ? a * 100 / b : 0; }

void report(const char *what, const costs &c)
{
	unsigned long long r1 = hundredths(c.vdso_gettime, c.call_gettime), r2 = hundredths(c.vdso_gtod, c.call_gtod);
	printk("# vDSO %s: clock_gettime %llu instructions, call 113 %llu, ratio %llu.%02llu, gettimeofday %llu, call 169 %llu, ratio %llu.%02llu\n",
	       what, (unsigned long long)c.vdso_gettime, (unsigned long long)c.call_gettime, r1 / 100, r1 % 100,
	       (unsigned long long)c.vdso_gtod, (unsigned long long)c.call_gtod, r2 / 100, r2 % 100);
}

void vdso_against_calls(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	costs direct = measure();
	report("counter read", direct);
	// No system call: a small fraction of the call.
	KTEST_EXPECT(t, direct.vdso_gettime > 0 && direct.vdso_gettime * 4 < direct.call_gettime);
	KTEST_EXPECT(t, direct.vdso_gtod > 0 && direct.vdso_gtod * 4 < direct.call_gtod);

	vdso_ktest_use_kernel_only_clock(true, VDSO_CLOCKMODE_NONE);
	costs none = measure();
	vdso_ktest_use_kernel_only_clock(false, VDSO_CLOCKMODE_NONE);
	report("clock mode 0", none);
	// The call and the few instructions that decide on it; a tick inside one loop and not
	// the other moves a figure by some tens, hence the margin.
	KTEST_EXPECT(t, about_equal(none.vdso_gettime, none.call_gettime));
	KTEST_EXPECT(t, about_equal(none.vdso_gtod, none.call_gtod));

	// A counter kept from 32-bit processes only: theirs become calls, the 64-bit ones stay.
	if (!system_supports_32bit_el0())
		return;
	vdso_ktest_use_kernel_only_clock(true, VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT);
	u64 native = per_call(VDSO_MODE_LOOP_VDSO_GETTIME);
	u64 compat = per_call(VDSO_MODE_LOOP_VDSO_GETTIME, true), compat_call = per_call(VDSO_MODE_LOOP_CALL_GETTIME, true);
	vdso_ktest_use_kernel_only_clock(false, VDSO_CLOCKMODE_NONE);
	printk("# vDSO 64-bit only: 64-bit clock_gettime %llu instructions, 32-bit clock_gettime %llu, call 263 %llu\n",
	       (unsigned long long)native, (unsigned long long)compat, (unsigned long long)compat_call);
	KTEST_EXPECT(t, native * 4 < compat_call);
	KTEST_EXPECT(t, about_equal(compat, compat_call));
}

const struct ktest_case vdso_bench_cases[] = {KTEST_CASE(vdso_against_calls), {}};

} // namespace

KTEST_SUITE(vdso_bench, vdso_bench_cases);
