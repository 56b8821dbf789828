// Benchmarks whose loops run in a user program started through exec: the program takes
// mode = (n << 4) | kind, runs n loops of that kind, and answers n and its failures in its
// first two result slots. A figure per loop is the difference of runs of 2n and n loops,
// so the program's start, its set-up and its reaping drop out.
#pragma once

#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"
#include "../fs/tests/exec_program.h"

namespace program_loops {

struct program {
	const char *path, *start, *end;
};

inline exec_program::results last;

// Guest instructions of one run of n loops.
inline u64 run(struct ktest *t, const program &p, unsigned kind, u64 n)
{
	u64 before = pmu_instructions();
	int status = exec_program::run_image(&last, p.path, p.start, p.end, (n << 4) | kind);
	u64 used = pmu_instructions() - before;
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(0), (s64)n);
	KTEST_EXPECT_EQ(t, last.slot(1), 0);
	return used;
}

inline u64 per_loop(struct ktest *t, const program &p, unsigned kind, u64 n)
{
	// The first run pays once for the file and the caches. An interrupt that lands in the
	// shorter run can make it count more than the longer one: such a pair is measured again.
	run(t, p, kind, 1);
	for (int tries = 0; tries < 3; tries++) {
		u64 once = run(t, p, kind, n), twice = run(t, p, kind, 2 * n);
		if (twice > once)
			return (twice - once) / n;
	}
	return 0;
}

// The per-loop figures of two kinds of one program (ours, then the peer's), counted on one
// pinned CPU with address randomisation off so that both runs lay out alike; printed as a
// benchmark row with the ratio peer / ours. A machine without a PMU skips the case.
inline void compare(struct ktest *t, const program &p, const char *what, unsigned ours_kind, unsigned peer_kind,
		    u64 n)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	int saved = randomize_va_space;
	randomize_va_space = 0;
	u64 ours = per_loop(t, p, ours_kind, n);
	u64 peer = per_loop(t, p, peer_kind, n);
	randomize_va_space = saved;
	unsigned long long r = ours ? peer * 100 / ours : 0;
	printk("bench-row\t%s\t%llu insns\t%llu insns\t%llu.%02llu\n", what, (unsigned long long)ours,
	       (unsigned long long)peer, r / 100, r % 100);
	KTEST_EXPECT(t, ours > 0 && peer > 0);
}

} // namespace program_loops
