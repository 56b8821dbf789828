/* Instruction counts of user programs run through exec, for the benchmarks under QEMU: a
 * routine of a usr/ program loops n times (its mode's argument), and the difference between
 * runs of 2n and n loops drops the exec, the start-up and the reaping. The test and its
 * processes share the CPU it counts on (the benchmarks boot one CPU). */
#ifndef FS_TESTS_EXEC_BENCH_H
#define FS_TESTS_EXEC_BENCH_H

#include "exec_program.h"
#include "../../arch/arm64/kernel/tests/pmu_count.h"
#include "../../usr/lib/routine_mode.h"

namespace exec_bench {

// Instructions of a whole run of routine with argument n.
inline u64 run_counted(const char *path, const char *start, const char *end, unsigned routine, u64 n)
{
	static exec_program::results out;
	u64 before = pmu_instructions();
	exec_program::run_image(&out, path, start, end, USER_ROUTINE_MODE(routine, n));
	return pmu_instructions() - before;
}

// Per loop of the routine.
inline u64 per_op(const char *path, const char *start, const char *end, unsigned routine, u64 n)
{
	u64 once = run_counted(path, start, end, routine, n), twice = run_counted(path, start, end, routine, 2 * n);
	return twice > once ? (twice - once) / n : 0;
}

} // namespace exec_bench

#endif
