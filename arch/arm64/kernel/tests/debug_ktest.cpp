// The debug exceptions on the real processor: a kernel break hook claims its BRK, a kernel
// step hook sees one step per instruction, and an EL1 watchpoint on a kernel variable fires
// once per store, lets the store complete and stays armed.
#include <asm/debug-monitors.h>
#include <asm/hw_breakpoint.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <ombri/err.h>
#include <ombri/hw_breakpoint.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>
#include <ombri/preempt.h>
#include <ombri/smp.h>

namespace {

int brk_hits, steps;
u64 step_pcs[4];

// Debug exceptions are taken at EL1 only with PSTATE.D clear.
u64 unmask_debug()
{
	u64 daif = read_sysreg(daif);
	__asm__ __volatile__("msr daifclr, #8" ::: "memory");
	return daif;
}

void restore_daif(u64 daif)
{
	write_sysreg(daif, daif);
}

int step_counter(struct pt_regs *regs, unsigned int)
{
	if (steps < 4)
		step_pcs[steps] = regs->pc;
	if (++steps < 3)
		regs->pstate |= PSR_SS_BIT;
	else
		kernel_disable_single_step();
	return DBG_HOOK_HANDLED;
}

int brk_counter(struct pt_regs *regs, unsigned int)
{
	brk_hits++;
	regs->pc += 4;
	return DBG_HOOK_HANDLED;
}

int brk_then_step(struct pt_regs *regs, unsigned int)
{
	regs->pc += 4;
	kernel_enable_single_step(regs);
	return DBG_HOOK_HANDLED;
}

void a_kernel_break_hook_claims_its_immediate(struct ktest *t)
{
	struct break_hook hook = {{}, brk_counter, 0x123, 0};
	register_kernel_break_hook(&hook);
	brk_hits = 0;
	__asm__ __volatile__("brk #0x123" ::: "memory");
	unregister_kernel_break_hook(&hook);
	KTEST_EXPECT_EQ(t, brk_hits, 1);
}

void a_kernel_step_hook_sees_one_step_per_instruction(struct ktest *t)
{
	struct break_hook hook = {{}, brk_then_step, 0x124, 0};
	struct step_hook step = {{}, step_counter};
	register_kernel_break_hook(&hook);
	register_kernel_step_hook(&step);
	steps = 0;
	unsigned long start;
	local_irq_disable();
	u64 daif = unmask_debug();
	__asm__ __volatile__("adr %0, 1f\n\tbrk #0x124\n1:\tnop\n\tnop\n\tnop\n\tnop" : "=r"(start) :: "memory");
	restore_daif(daif);
	local_irq_enable();
	unregister_kernel_step_hook(&step);
	unregister_kernel_break_hook(&hook);
	KTEST_EXPECT_EQ(t, steps, 3);
	// Each step stops before the next instruction.
	KTEST_EXPECT_EQ(t, step_pcs[0], start + 4);
	KTEST_EXPECT_EQ(t, step_pcs[1], start + 8);
	KTEST_EXPECT_EQ(t, step_pcs[2], start + 12);
}

volatile u64 watched_word;

void an_el1_watchpoint_fires_once_per_store_and_stays_armed(struct ktest *t)
{
	struct perf_event_attr attr;
	hw_breakpoint_init(&attr);
	attr.bp_addr = (u64)&watched_word;
	attr.bp_len = HW_BREAKPOINT_LEN_8;
	attr.bp_type = HW_BREAKPOINT_W;
	struct perf_event **events = register_wide_hw_breakpoint(&attr, nullptr, nullptr);
	KTEST_EXPECT(t, !IS_ERR(events));
	if (IS_ERR(events))
		return;
	// With interrupts masked: an interrupt handler that unmasks debug exceptions would take
	// the step-over's step inside itself and re-arm before the store ran.
	local_irq_disable();
	struct perf_event *mine = events[smp_processor_id()];
	u64 daif = unmask_debug();
	for (u64 i = 1; i <= 3; i++)
		watched_word = i;
	restore_daif(daif);
	u64 hits = (u64)local64_read(&mine->count);
	u64 ctrl = read_wb_reg(AARCH64_DBG_REG_WCR, 0);
	local_irq_enable();
	unregister_wide_hw_breakpoint(events);
	KTEST_EXPECT_EQ(t, hits, 3);
	KTEST_EXPECT_EQ(t, watched_word, 3);
	KTEST_EXPECT_EQ(t, ctrl & 1, 1);
}

const struct ktest_case debug_cases[] = {
	KTEST_CASE(a_kernel_break_hook_claims_its_immediate),
	KTEST_CASE(a_kernel_step_hook_sees_one_step_per_instruction),
	KTEST_CASE(an_el1_watchpoint_fires_once_per_store_and_stays_armed),
	{},
};

} // namespace

KTEST_SUITE(debug, debug_cases);
