// What the file calls cost, in guest instructions under icount, one run: openat+close of a
// cached three-component path and a 4 KiB pread of a cached file, each against the empty
// system-call round trip (getppid), per loop of usr/vfs_bench.c.
//   tools/qemu-run --image build/image/Image-test --ktest vfs_bench --icount
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "program_loops.h"

KTEST_INCBIN(vfs_bench_a64, OMBRI_USR_DIR "/vfs_bench.a64.exec");

namespace {

constexpr unsigned KIND_EMPTY = 1, KIND_OPEN_CLOSE = 2, KIND_PREAD = 3;

u64 per_loop(struct ktest *t, unsigned kind)
{
	static const program_loops::program vfs_bench = {"/vfs_bench", vfs_bench_a64, vfs_bench_a64_end};
	return program_loops::per_loop(t, vfs_bench, kind, 200);
}

unsigned long long ratio_x100(u64 a, u64 b) { return b ? a * 100 / b : 0; }

void open_close_and_pread_against_the_empty_call(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	u64 empty = per_loop(t, KIND_EMPTY), open_close = per_loop(t, KIND_OPEN_CLOSE), pread = per_loop(t, KIND_PREAD);
	unsigned long long ro = ratio_x100(open_close, empty), rp = ratio_x100(pread, empty);
	printk("# vfs: openat+close %llu instructions (%llu.%02llu calls), pread 4 KiB %llu (%llu.%02llu calls), "
	       "empty call %llu\n",
	       (unsigned long long)open_close, ro / 100, ro % 100, (unsigned long long)pread, rp / 100, rp % 100,
	       (unsigned long long)empty);
	KTEST_EXPECT(t, empty > 0 && open_close > empty && pread > empty);
}

struct ktest_case vfs_bench_cases[] = {
	KTEST_CASE(open_close_and_pread_against_the_empty_call),
	{},
};

} // namespace

KTEST_SUITE(vfs_bench, vfs_bench_cases);
