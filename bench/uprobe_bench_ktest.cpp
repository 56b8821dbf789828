// What a user-space probe costs the probed call, in guest instructions under icount, one
// run: a call of a routine of usr/uprobe_target.c probed at a simulated instruction (ADRP),
// at a stepped one (NOP), and at that NOP with a return probe too, each against the same
// call unprobed. Each figure is the difference of runs of 2n and n calls per call, so the
// program's start and reaping drop out.
//   tools/qemu-run --image build/image/Image-test --ktest uprobe_bench --icount --smp 4
#include <ombri/fs.h>
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>
#include <ombri/uprobes.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"
#include "../fs/tests/exec_program.h"
#include "../usr/lib/routine_mode.h"
#include "../kernel/events/tests/uprobe_program.h"
#include "../usr/uprobe_target_slots.h"
#include "uprobe_target_syms.h"

KTEST_INCBIN(uprobe_bench_a64, OMBRI_USR_DIR "/uprobe_target.a64.exec");

namespace {

constexpr const char *kPath = "/uprobe_bench";

int count_hit(struct uprobe_consumer *, struct pt_regs *) { return 0; }
int count_return(struct uprobe_consumer *, unsigned long, struct pt_regs *) { return 0; }

exec_program::results last;

// Guest instructions of one run of n calls of the routine.
u64 run(struct ktest *t, unsigned routine, u64 n)
{
	u64 before = pmu_instructions();
	int status = exec_program::run_image(&last, kPath, uprobe_bench_a64, uprobe_bench_a64_end,
					     USER_ROUTINE_MODE(UT_BENCH, n << 8 | routine));
	u64 used = pmu_instructions() - before;
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(UT_S_VALUE), (s64)n);
	return used;
}

u64 per_call(struct ktest *t, unsigned routine, u64 n)
{
	run(t, routine, 1);
	u64 once = run(t, routine, n), twice = run(t, routine, 2 * n);
	return twice > once ? (twice - once) / n : 0;
}

void row(const char *what, u64 ours, u64 peer)
{
	unsigned long long r = ours ? peer * 100 / ours : 0;
	printk("bench-row\t%s (ours) against the unprobed call (peer)\t%llu insns\t%llu insns\t%llu.%02llu\n", what,
	       (unsigned long long)ours, (unsigned long long)peer, r / 100, r % 100);
}

void probed_calls(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	int saved = randomize_va_space;
	randomize_va_space = 0;
	KTEST_EXPECT_EQ(t, exec_program::install(kPath, uprobe_bench_a64, (size_t)(uprobe_bench_a64_end - uprobe_bench_a64)), 0);
	struct file *f = filp_open(kPath, O_RDONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	struct inode *inode = file_inode(f);
	const u64 n = 200;
	u64 plain_adrp = per_call(t, UT_ADRP, n), plain_nop = per_call(t, UT_NOP, n);

	struct uprobe_consumer hit = {count_hit, nullptr, nullptr, nullptr};
	struct uprobe_consumer both = {count_hit, count_return, nullptr, nullptr};
	loff_t adrp = uprobe_program::file_offset(uprobe_bench_a64, UT_SYM_up_adrp);
	loff_t nop = uprobe_program::file_offset(uprobe_bench_a64, UT_SYM_up_nop);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, adrp, &hit), 0);
	u64 probed_adrp = per_call(t, UT_ADRP, n);
	uprobe_unregister(inode, adrp, &hit);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, nop, &hit), 0);
	u64 probed_nop = per_call(t, UT_NOP, n);
	uprobe_unregister(inode, nop, &hit);
	KTEST_EXPECT_EQ(t, uprobe_register(inode, nop, &both), 0);
	u64 returned_nop = per_call(t, UT_NOP, n);
	uprobe_unregister(inode, nop, &both);
	fput(f);
	randomize_va_space = saved;

	row("call probed at ADRP, simulated", probed_adrp, plain_adrp);
	row("call probed at NOP, stepped out of line", probed_nop, plain_nop);
	row("call probed at NOP with a return probe", returned_nop, plain_nop);
	KTEST_EXPECT(t, plain_adrp > 0 && plain_nop > 0);
	KTEST_EXPECT(t, probed_adrp > plain_adrp && probed_nop > plain_nop && returned_nop > probed_nop);
}

struct ktest_case uprobe_bench_cases[] = {
	KTEST_CASE(probed_calls),
	{},
};

} // namespace

KTEST_SUITE(uprobe_bench, uprobe_bench_cases);
