// Benchmark under QEMU with instruction counting, one run: a user program's read of
// /proc/self/stat (pread at offset 0, so the text is made afresh each time) against its
// getpid() round trip.
//   tools/qemu-run --image build/image/Image-test --ktest proc_stat_bench --icount
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include "../fs/tests/exec_bench.h"
#include "../usr/call_loops_modes.h"

// The loops: the stat read (which mounts proc on /proc first, or finds it there) and getpid.
KTEST_INCBIN(proc_stat_loops, OMBRI_USR_DIR "/call_loops.a64.exec");

namespace {

const char *const path = "/call_loops.a64";

void stat_read_against_getpid(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	// The first run makes the mount point and the mount, which later runs only try.
	exec_bench::run_counted(path, proc_stat_loops, proc_stat_loops_end, L_PROC_STAT, 1);
	u64 stat = exec_bench::per_op(path, proc_stat_loops, proc_stat_loops_end, L_PROC_STAT, 500);
	u64 getpid = exec_bench::per_op(path, proc_stat_loops, proc_stat_loops_end, L_GETPID, 500);
	printk("# read of /proc/self/stat %llu instructions, getpid() %llu, ratio %llu.%02llu\n",
	       (unsigned long long)stat, (unsigned long long)getpid, (unsigned long long)(getpid ? stat / getpid : 0),
	       (unsigned long long)(getpid ? stat * 100 / getpid % 100 : 0));
	// A read that failed would end its loop at once and cost about a getpid: a real one
	// formats fifty-two fields.
	KTEST_EXPECT(t, getpid > 0 && stat > 2 * getpid);
}

const struct ktest_case proc_stat_bench_cases[] = {KTEST_CASE(stat_read_against_getpid), {}};

} // namespace

KTEST_SUITE(proc_stat_bench, proc_stat_bench_cases);
