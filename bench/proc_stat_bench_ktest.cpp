// Benchmark under QEMU with instruction counting, one run: a user program's read of
// /proc/self/stat (pread at offset 0, so the text is made afresh each time) against its
// getpid() round trip.
//   tools/qemu-run --image build/image/Image-test --ktest proc_stat_bench --icount
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include "../arch/arm64/kernel/tests/el0_program.h"

// Both programs loop x20 times; the stat program stops at its first failed read. The stat program first makes /proc and mounts proc there
// (the warm-up run does; later runs find both in place), then opens the file once.
extern "C" char prog_bench_stat[], prog_bench_stat_end[], prog_bench_getpid[], prog_bench_getpid_end[];
__asm__(".text\n"
	".balign 4\n"
	"prog_bench_stat:\n"
	"	mov x0, #-100\n"
	"	adr x1, 9f\n"
	"	mov x2, #0x16d\n"
	"	mov x8, #34\n" // mkdirat
	"	svc #0\n"
	"	adr x0, 8f\n"
	"	adr x1, 9f\n"
	"	mov x2, x0\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #40\n" // mount
	"	svc #0\n"
	"	mov x0, #-100\n"
	"	adr x1, 7f\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #56\n" // openat
	"	svc #0\n"
	"	mov x21, x0\n"
	"	sub x22, sp, #1024\n"
	"1:	mov x0, x21\n"
	"	mov x1, x22\n"
	"	mov x2, #512\n"
	"	mov x3, xzr\n"
	"	mov x8, #67\n" // pread64
	"	svc #0\n"
	"	cmp x0, #0\n"
	"	b.le 2f\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"2:	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"7:	.asciz \"/proc/self/stat\"\n"
	"8:	.asciz \"proc\"\n"
	"9:	.asciz \"/proc\"\n"
	".balign 4\n"
	"prog_bench_stat_end:\n"
	"prog_bench_getpid:\n"
	"1:	mov x8, #172\n"
	"	svc #0\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_bench_getpid_end:\n");

namespace {

using el0_program::per_op;
using el0_program::run_counted;

void stat_read_against_getpid(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_count_instructions();
	// The first run makes the mount point and the mount, which later runs only try.
	run_counted(prog_bench_stat, prog_bench_stat_end, 1);
	u64 stat = per_op(prog_bench_stat, prog_bench_stat_end, 500);
	u64 getpid = per_op(prog_bench_getpid, prog_bench_getpid_end, 500);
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
