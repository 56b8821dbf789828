// Benchmark under QEMU, one run: a TASKSTATS PID query's round trip from a program of the
// guest (usr/tstats_client.c, mode 1) against a read of /proc/self/stat, both timed in the
// program.
//   tools/qemu-run --image build/image/Image-test --ktest taskstats_bench --smp 4 --icount
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../fs/tests/exec_program.h"
#include "../usr/tstats_client_slots.h"

KTEST_INCBIN(tstats_bench_a64, OMBRI_USR_DIR "/tstats_client.a64.exec");

namespace {

void query_against_proc_stat(struct ktest *t)
{
	exec_program::results r;
	int status = exec_program::run_image(&r, "/tstats_client.a64", tstats_bench_a64, tstats_bench_a64_end, 1);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, r.slot(TC_ERRORS), 0);
	s64 ours = r.slot(TC_BENCH_QUERY) / 1000, peer = r.slot(TC_BENCH_STAT) / 1000;
	if (ours <= 0 || peer <= 0)
		return;
	printk("bench-row\tTASKSTATS PID query round trip against a read of /proc/self/stat\t%lld ns\t%lld ns\t%lld.%02lld\n",
	       (long long)ours, (long long)peer, (long long)(peer / ours), (long long)(peer * 100 / ours % 100));
}

const struct ktest_case taskstats_bench_cases[] = {
	KTEST_CASE(query_against_proc_stat),
	{},
};

} // namespace

KTEST_SUITE(taskstats_bench, taskstats_bench_cases);
