// The register dump of a 64-bit and a 32-bit user frame; the runner checks the lines.
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <ombri/ktest.h>

namespace {

struct pt_regs numbered_frame(u64 pstate)
{
	struct pt_regs regs = {};
	for (unsigned i = 0; i < 31; i++)
		regs.regs[i] = i;
	regs.sp = 0x7ffff000;
	regs.pc = 0x400000;
	regs.pstate = pstate;
	return regs;
}

void dump_user_frames(struct ktest *t)
{
	printk("# 64-bit frame\n");
	struct pt_regs a64 = numbered_frame(PSR_MODE_EL0t | PSR_N_BIT | PSR_C_BIT | PSR_PAN_BIT | PSR_I_BIT);
	__show_regs(&a64);
	printk("# 32-bit frame\n");
	struct pt_regs a32 = numbered_frame(PSR_AA32_MODE_USR | PSR_AA32_T_BIT | PSR_Z_BIT | PSR_A_BIT);
	__show_regs(&a32);
	KTEST_EXPECT(t, true);
}

const struct ktest_case show_regs_cases[] = {KTEST_CASE(dump_user_frames), {}};

} // namespace

KTEST_SUITE(show_regs, show_regs_cases);
