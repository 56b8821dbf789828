// What starting a program costs, in guest instructions under icount, one run: a process
// that forks children which execve a program and are waited for, against children that
// _exit at once. Each figure is the difference of runs of 2n and n loops per loop, so the
// start of the measuring process and its reaping drop out.
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "program_loops.h"

KTEST_INCBIN(exec_bench_a64, OMBRI_USR_DIR "/exec_bench.a64.exec");

namespace {

constexpr unsigned KIND_EXIT = 1, KIND_EXEC = 2;

u64 per_loop(struct ktest *t, unsigned kind)
{
	static const program_loops::program exec_bench = {"/exec_bench", exec_bench_a64, exec_bench_a64_end};
	return program_loops::per_loop(t, exec_bench, kind, 20);
}

void fork_exec_wait_against_fork_exit_wait(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	// A fixed layout, so random offsets do not change the page-table work between runs.
	int saved = randomize_va_space;
	randomize_va_space = 0;
	u64 exec = per_loop(t, KIND_EXEC), exit = per_loop(t, KIND_EXIT);
	randomize_va_space = saved;
	unsigned long long r = exit ? exec * 100 / exit : 0;
	printk("# exec: fork+execve+wait %llu instructions, fork+_exit+wait %llu, ratio %llu.%02llu\n",
	       (unsigned long long)exec, (unsigned long long)exit, r / 100, r % 100);
	KTEST_EXPECT(t, exit > 0 && exec > exit);
}

struct ktest_case exec_bench_cases[] = {
	KTEST_CASE(fork_exec_wait_against_fork_exit_wait),
	{},
};

} // namespace

KTEST_SUITE(exec_bench, exec_bench_cases);
