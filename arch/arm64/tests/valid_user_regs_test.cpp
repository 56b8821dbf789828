// The processor state user space writes back, for each width of task: what is kept, what is
// cleared, and what a state that would raise the exception level or mask exceptions becomes.
#include <gtest/gtest.h>

#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <ombri/task.h>

namespace {

struct pstate_case {
	const char *what;
	bool compat;
	bool stepping;
	u64 in;
	int valid;
	u64 out;
};

const pstate_case cases[] = {
	{"EL0t, nothing set", false, false, 0, 1, 0},
	{"flags, DIT and SSBS stay", false, false, 0xf1001000, 1, 0xf1001000},
	{"PAN, UAO, IL and the 32-bit bits go", false, false, 0x00d0e020, 1, 0},
	{"the upper word goes", false, false, 0xffffffff00000000, 1, 0},
	{"EL1h is forced to EL0t", false, false, 0x80000005, 0, 0x80000000},
	{"EL1t is forced to EL0t", false, false, 0x40000004, 0, 0x40000000},
	{"the AArch32 bit is refused", false, false, 0x20000010, 0, 0x20000000},
	{"IRQs masked", false, false, 0x10000080, 0, 0x10000000},
	{"debug masked", false, false, 0x200, 0, 0},
	{"every bit", false, false, ~0ULL, 0, 0xf0000000},
	{"a step the task does not take is dropped", false, false, 0x00200000, 1, 0},
	{"a stepping task keeps its step", false, true, 0, 1, 0x00200000},

	{"user mode", true, false, 0x10, 1, 0x10},
	{"flags, Q, IT, GE and Thumb stay", true, false, 0xfe0ffc30, 1, 0xfe0ffc30},
	{"the upper word, bits 20 and 22 go", true, false, 0xffffffff00500010, 1, 0x10},
	{"big-endian data without mixed-endian support", true, false, 0x210, 1, 0x10},
	{"supervisor mode is forced to user", true, false, 0xf80f0033, 0, 0xf80f0030},
	{"a 64-bit mode is forced to user", true, false, 0x80000000, 0, 0x80000010},
	{"asynchronous aborts masked", true, false, 0x110, 0, 0x10},
	{"FIQs masked", true, false, 0x50, 0, 0x10},
	{"system mode, every bit", true, false, 0xffffffff, 0, 0xfe0ffc30},
};

TEST(ValidUserRegs, SanitisesTheStateForTheTasksWidth)
{
	struct task_struct *t = current;
	for (const pstate_case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.compat)
			set_ti_thread_flag(&t->thread_info, TIF_32BIT);
		if (c.stepping)
			set_ti_thread_flag(&t->thread_info, TIF_SINGLESTEP);
		struct user_pt_regs regs = {};
		regs.pstate = c.in;
		regs.regs[0] = 0x1234;
		EXPECT_EQ(valid_user_regs(&regs, t), c.valid);
		EXPECT_EQ(regs.pstate, c.out);
		EXPECT_EQ(regs.regs[0], 0x1234u) << "only the state changes";
		clear_ti_thread_flag(&t->thread_info, TIF_32BIT);
		clear_ti_thread_flag(&t->thread_info, TIF_SINGLESTEP);
	}
}

} // namespace
