// The debug monitors over the host's model of the debug registers: the enable counts and
// MDSCR_EL1, the "nodebugmon" switch, the order in which BRK hooks are asked, what an
// unclaimed BRK does in each context, and the 32-bit breakpoint encodings.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "../../../kernel/tests/user_process.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <asm/debug-monitors.h>
#include <asm/debug_regs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/errno.h>
#include <ombri/kthread.h>
#include <ombri/pid.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <asm/host.h>

namespace {

// Two enable bits of MDSCR_EL1, 0x8000 and 0x2000. Neither overlaps the pattern 0x00c00040 that
// SetUp writes, so setting or clearing them can be told apart from damage to the other bits.
constexpr u32 MDE = 1U << 15, KDE = 1U << 13;

// Keeps preemption off until the enclosing scope ends, so the enables, the disables and the
// register reads between them all concern one CPU.
struct with_preemption_off {
	with_preemption_off() { preempt_disable(); }
	~with_preemption_off() { preempt_enable(); }
};

// The model of CPU 0 starts from a pattern, so that a bit the code forgets shows.
struct DebugMonitors : testing::Test {
	// This resets the register and the switch but not the enable counts. Each test therefore has
	// to pair its enables with disables, or the next test starts with a user already counted.
	void SetUp() override
	{
		host_debug_regs_of(0)->mdscr = 0x00c00040;
		debug_disabled = 0;
	}
	void TearDown() override { debug_disabled = 0; }
};

TEST_F(DebugMonitors, TwoEl1UsersKeepMdeAndKdeUntilTheLastOneGoes)
{
	with_preemption_off p;
	enable_debug_monitors(DBG_ACTIVE_EL1);
	enable_debug_monitors(DBG_ACTIVE_EL1);
	// The first enable set both bits, giving 0x00c0a040; the second only raised the counts.
	EXPECT_EQ(mdscr_read(), 0x00c00040u | MDE | KDE);
	disable_debug_monitors(DBG_ACTIVE_EL1);
	EXPECT_EQ(mdscr_read(), 0x00c00040u | MDE | KDE) << "one user is left";
	disable_debug_monitors(DBG_ACTIVE_EL1);
	EXPECT_EQ(mdscr_read(), 0x00c00040u) << "the other bits are kept";
}

TEST_F(DebugMonitors, AnEl0UserNeedsMdeOnlyAndSharesItWithEl1)
{
	with_preemption_off p;
	enable_debug_monitors(DBG_ACTIVE_EL0);
	EXPECT_EQ(mdscr_read() & (MDE | KDE), MDE);
	enable_debug_monitors(DBG_ACTIVE_EL1);
	// MDE has two users at this point and KDE one, so this call may clear KDE only.
	disable_debug_monitors(DBG_ACTIVE_EL1);
	EXPECT_EQ(mdscr_read() & (MDE | KDE), MDE) << "KDE goes with its user, MDE stays for EL0";
	disable_debug_monitors(DBG_ACTIVE_EL0);
	EXPECT_EQ(mdscr_read() & (MDE | KDE), 0u);
}

TEST_F(DebugMonitors, NodebugmonMovesTheCountsButNeverSetsTheBits)
{
	char word[] = "";
	EXPECT_EQ(early_debug_disable(word), 0);
	EXPECT_EQ(debug_disabled, 1);
	with_preemption_off p;
	enable_debug_monitors(DBG_ACTIVE_EL1);
	EXPECT_EQ(mdscr_read(), 0x00c00040u);
	// The count moved: with the switch off again, a second user finds the first one and
	// sets nothing, and the two disables bring the count back to zero.
	debug_disabled = 0;
	enable_debug_monitors(DBG_ACTIVE_EL1);
	EXPECT_EQ(mdscr_read(), 0x00c00040u) << "the count was already 1";
	// No enable set the bits, so they are set by hand here. Only then can the disables show, by
	// clearing them, that both counts came back to zero.
	host_debug_regs_of(0)->mdscr |= MDE | KDE;
	disable_debug_monitors(DBG_ACTIVE_EL1);
	disable_debug_monitors(DBG_ACTIVE_EL1);
	EXPECT_EQ(mdscr_read(), 0x00c00040u);
}

TEST_F(DebugMonitors, KernelStepSetsTheFrameAndMdscrAndTheMonitors)
{
	struct pt_regs regs = {};
	regs.pstate = PSR_MODE_EL1h;
	// Interrupts stay off across the whole enable and disable pair. The guard below lives to the
	// end of the body, so they come back on before preemption does.
	local_irq_disable();
	with_preemption_off p;
	kernel_enable_single_step(&regs);
	EXPECT_EQ(regs.pstate, (u64)PSR_MODE_EL1h | PSR_SS_BIT);
	// Bit 0 is the software step enable, making 0x00c0a041. Stepping needs it together with
	// PSR_SS_BIT in the frame, which lets one instruction run after the exception return.
	EXPECT_EQ(mdscr_read(), 0x00c00040u | MDE | KDE | 1u);
	EXPECT_TRUE(kernel_active_single_step());
	kernel_disable_single_step();
	EXPECT_EQ(mdscr_read(), 0x00c00040u);
	EXPECT_FALSE(kernel_active_single_step());
	local_irq_enable();
}

// Calls per hook: index 0 is first_hook, 1 is second_hook, 2 is other_hook. Each hook reports the
// BRK as handled, so a case may count one call at most.
int hook_calls[3];
int first_hook(struct pt_regs *, unsigned int) { hook_calls[0]++; return DBG_HOOK_HANDLED; }
int second_hook(struct pt_regs *, unsigned int) { hook_calls[1]++; return DBG_HOOK_HANDLED; }
int other_hook(struct pt_regs *, unsigned int) { hook_calls[2]++; return DBG_HOOK_HANDLED; }

// A frame taken from EL1: the mode in pstate is what sends the handlers down their kernel path
// instead of raising a user signal.
struct kernel_frame {
	struct pt_regs regs = {};
	kernel_frame() { regs.pstate = PSR_MODE_EL1h; regs.pc = 0xffff800010001234; }
};

TEST_F(DebugMonitors, OfTwoBreakHooksMatchingOneImmediateTheFirstRegisteredRuns)
{
	// The last two fields are the immediate and a mask of the bits to ignore in it. With mask 0
	// only 0x900 itself matches.
	struct break_hook first = {{}, first_hook, 0x900, 0};
	// Claims 0x900 to 0x90f.
	struct break_hook second = {{}, second_hook, 0x900, 0xf};
	struct break_hook other = {{}, other_hook, 0x901, 0};
	register_kernel_break_hook(&first);
	register_kernel_break_hook(&second);
	register_kernel_break_hook(&other);
	memset(hook_calls, 0, sizeof(hook_calls));
	kernel_frame f;
	const struct {
		unsigned int imm;
		int first, second, other;
	} cases[] = {
		{0x900, 1, 0, 0}, // both match: the earlier one
		{0x905, 0, 1, 0}, // only the masked one
		{0x901, 0, 1, 0}, // exact 0x901 and the masked one: only the older, masked one
		{0x910, 0, 0, 0}, // past the mask
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.imm);
		memset(hook_calls, 0, sizeof(hook_calls));
		// The syndrome carries the exception class in its top six bits and the BRK immediate in
		// the low sixteen. Only the immediate picks the hook.
		int ret = brk_handler(0, (0x3cU << 26) | c.imm, &f.regs);
		EXPECT_EQ(hook_calls[0], c.first);
		EXPECT_EQ(hook_calls[1], c.second);
		EXPECT_EQ(hook_calls[2], c.other);
		// The sum is taken before the conditional: one call in total expects 0, none expects
		// -EFAULT.
		EXPECT_EQ(ret, c.first + c.second + c.other ? 0 : -EFAULT);
	}
	// The hooks live on this stack frame, so they must leave the global list before the function
	// returns.
	unregister_kernel_break_hook(&other);
	unregister_kernel_break_hook(&second);
	unregister_kernel_break_hook(&first);
	memset(hook_calls, 0, sizeof(hook_calls));
	EXPECT_EQ(brk_handler(0, 0x900, &f.regs), -EFAULT) << "an unregistered hook is not asked";
	EXPECT_EQ(hook_calls[0], 0);
}

TEST_F(DebugMonitors, AnUnclaimedKernelBrkWarnsAndFails)
{
	kernel_frame f;
	testing::internal::CaptureStderr();
	EXPECT_EQ(brk_handler(0, 0x123, &f.regs), -EFAULT);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("Unexpected kernel BRK exception at EL1"), std::string::npos) << out;
}

TEST_F(DebugMonitors, AnUnclaimedKernelStepWarnsAndStepsOn)
{
	kernel_frame f;
	testing::internal::CaptureStderr();
	// Unlike an unclaimed BRK, an unclaimed step returns 0 and so counts as handled.
	EXPECT_EQ(single_step_handler(0, 0, &f.regs), 0);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("Unexpected kernel single-step exception at EL1"), std::string::npos) << out;
	// The frame began with this bit clear, so the handler itself set it again for the next step.
	EXPECT_TRUE(f.regs.pstate & PSR_SS_BIT);
}

TEST_F(DebugMonitors, StartUpInstallsTheStepAndBrkRows)
{
	EXPECT_EQ(debug_traps_init(), 0);
	const struct fault_info &ss = arm64_debug_fault_table[DBG_ESR_EVT_HWSS];
	const struct fault_info &brk = arm64_debug_fault_table[DBG_ESR_EVT_BRK];
	EXPECT_EQ(ss.fn, single_step_handler);
	EXPECT_EQ(ss.sig, SIGTRAP);
	EXPECT_EQ(ss.code, TRAP_TRACE);
	EXPECT_STREQ(ss.name, "single-step handler");
	EXPECT_EQ(brk.fn, brk_handler);
	EXPECT_EQ(brk.code, TRAP_BRKPT);
	EXPECT_STREQ(brk.name, "ptrace BRK handler");
}


using user_process::as_process;
using user_process::take;

TEST_F(DebugMonitors, AnUnclaimedUserBrkIsSigtrapWithTrapBrkpt)
{
	as_process([] {
		struct pt_regs regs = {};
		regs.pstate = PSR_MODE_EL0t;
		regs.pc = 0x400124;
		// For user code the signal is the handling, hence 0 where the kernel case gives -EFAULT.
		EXPECT_EQ(brk_handler(0, 0x7, &regs), 0);
		kernel_siginfo_t info = {};
		EXPECT_EQ(take(&info), SIGTRAP);
		EXPECT_EQ(info.si_code, TRAP_BRKPT);
		// The address reported is that of the BRK itself, not of the instruction after it.
		EXPECT_EQ((unsigned long)info.si_addr, 0x400124u);
	});
}

TEST_F(DebugMonitors, The32BitBreakpointEncodings)
{
	// Bytes stand in memory order. The first two rows differ only in the condition, the top four
	// bits of the last byte, and both must match. Single-halfword Thumb rows are padded with
	// zeros.
	const struct {
		const char *what;
		bool thumb;
		u8 bytes[4];
		bool bp;
	} cases[] = {
		{"ARM, condition always", false, {0xf0, 0x01, 0xf0, 0xe7}, true},
		{"ARM, another condition", false, {0xf0, 0x01, 0xf0, 0x07}, true},
		{"ARM, one bit off", false, {0xf1, 0x01, 0xf0, 0xe7}, false},
		{"Thumb", true, {0x01, 0xde, 0, 0}, true},
		{"Thumb-2, both halves", true, {0xf0, 0xf7, 0x00, 0xa0}, true},
		{"Thumb-2, another second half", true, {0xf0, 0xf7, 0x01, 0xa0}, false},
		{"Thumb, another halfword", true, {0x02, 0xde, 0, 0}, false},
	};
	for (const auto &c : cases) {
		as_process([&c] {
			SCOPED_TRACE(c.what);
			cred_test::user_memory um;
			auto code = um.alloc<u8>(4);
			// The test writes through code.k, while code.u is the address the process sees and so
			// becomes the pc.
			memcpy(code.k, c.bytes, 4);
			struct pt_regs regs = {};
			// The T bit decides whether the bytes at pc are read as Thumb or as ARM.
			regs.pstate = PSR_AA32_MODE_USR | (c.thumb ? PSR_AA32_T_BIT : 0);
			regs.pc = (unsigned long)code.u;
			EXPECT_EQ(aarch32_break_handler(&regs), c.bp ? 0 : -EFAULT);
			kernel_siginfo_t info = {};
			// A result of 0 means no signal was pending, and info then holds nothing to check.
			int sig = take(&info);
			EXPECT_EQ(sig, c.bp ? SIGTRAP : 0);
			if (sig)
				EXPECT_EQ(info.si_code, TRAP_BRKPT);
		});
	}
}

TEST_F(DebugMonitors, A32BitBreakpointOnAnUnreadablePcOrFrom64BitCodeIsNone)
{
	as_process([] {
		cred_test::user_memory um;
		struct pt_regs regs = {};
		regs.pstate = PSR_AA32_MODE_USR;
		// Just past the end of the user memory, so reading the instruction fails and nothing can
		// be matched.
		regs.pc = (unsigned long)um.end<u8>();
		EXPECT_EQ(aarch32_break_handler(&regs), -EFAULT);
		regs.pstate = PSR_MODE_EL0t;
		regs.pc = cred_test::user_memory::BASE;
		EXPECT_EQ(aarch32_break_handler(&regs), -EFAULT);
		kernel_siginfo_t info = {};
		// One check covers both calls: a refused breakpoint must not leave a signal behind.
		EXPECT_EQ(take(&info), 0);
	});
}

} // namespace
