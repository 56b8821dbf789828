// Benchmark under QEMU, one run: a 1-byte ping-pong between two processes over a Unix stream
// socket pair against the same over two pipes, and 64 KiB written and read back in one call
// each over the socket pair against a pipe, all timed by the program in the guest
// (usr/unix_bench.c).
//   tools/qemu-run --image build/image/Image-test --ktest unix_bench --smp 4
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../fs/tests/exec_program.h"

KTEST_INCBIN(unix_bench_a64, OMBRI_USR_DIR "/unix_bench.a64.exec");

namespace {

enum { UB_DONE, UB_PP_UNIX, UB_PP_PIPE, UB_BIG_UNIX, UB_BIG_PIPE, UB_ERRORS };

void row(const char *what, s64 ours, s64 peer)
{
	if (ours <= 0 || peer <= 0)
		return;
	printk("bench-row\t%s\t%lld ns\t%lld ns\t%lld.%02lld\n", what, (long long)ours, (long long)peer,
	       (long long)(peer / ours), (long long)(peer * 100 / ours % 100));
}

void unix_against_pipe(struct ktest *t)
{
	exec_program::results r;
	int status = exec_program::run_image(&r, "/unix_bench.a64", unix_bench_a64, unix_bench_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, r.slot(UB_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, r.slot(UB_ERRORS), 0);
	// The peer is the pipe: the ratio is pipe time over socket time.
	// The program reports whole runs: 2000 round trips, 500 transfers.
	row("1-byte ping-pong, Unix stream pair against two pipes", r.slot(UB_PP_UNIX) / 2000, r.slot(UB_PP_PIPE) / 2000);
	row("64 KiB write and read back, Unix stream pair against a pipe", r.slot(UB_BIG_UNIX) / 500,
	    r.slot(UB_BIG_PIPE) / 500);
}

const struct ktest_case unix_bench_cases[] = {
	KTEST_CASE(unix_against_pipe),
	{},
};

} // namespace

KTEST_SUITE(unix_bench, unix_bench_cases);
