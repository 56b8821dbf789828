// The architecture's answers to the performance-event core: what a sampled register index
// means (for 32-bit tasks too), a task's register set, a sample's instruction pointer and
// privilege flags, and the control page's conversion of counter ticks to nanoseconds.
#include <ombri/bug.h>
#include <ombri/clocksource.h>
#include <ombri/errno.h>
#include <ombri/perf_event.h>
#include <ombri/sched.h>
#include <ombri/arm_arch_timer.h>
#include <asm/ptrace.h>
#include "../include/asm/boot.h"
#include "../include/uapi/asm/perf_regs.h"

u64 perf_reg_value(struct pt_regs *regs, int idx)
{
	if (WARN_ON_ONCE((u32)idx >= PERF_REG_ARM64_MAX))
		return 0;
	// A 32-bit user frame keeps its SP in x13 and its LR in x14; index 15 is its PC.
	if ((regs->pstate & 0x1f) == PSR_MODE32_BIT) {
		if (idx == 15 || idx == PERF_REG_ARM64_PC)
			return regs->pc;
		if (idx == PERF_REG_ARM64_LR)
			return regs->regs[14];
		if (idx == PERF_REG_ARM64_SP)
			return regs->regs[13];
	}
	if (idx == PERF_REG_ARM64_SP)
		return regs->sp;
	if (idx == PERF_REG_ARM64_PC)
		return regs->pc;
	return regs->regs[idx];
}

int perf_reg_validate(u64 mask)
{
	if (!mask || mask & ~((1ULL << PERF_REG_ARM64_MAX) - 1))
		return -EINVAL;
	return 0;
}

u64 perf_reg_abi(struct task_struct *task)
{
	if (test_ti_thread_flag(&task->thread_info, TIF_32BIT))
		return PERF_SAMPLE_REGS_ABI_32;
	return PERF_SAMPLE_REGS_ABI_64;
}

void perf_get_regs_user(struct perf_regs *regs_user, struct pt_regs *)
{
	regs_user->regs = task_pt_regs(current);
	regs_user->abi = perf_reg_abi(current);
}

unsigned long perf_instruction_pointer(struct pt_regs *regs)
{
	struct perf_guest_info_callbacks *cbs = READ_ONCE(perf_guest_cbs);
	if (cbs && cbs->is_in_guest())
		return cbs->get_guest_ip();
	return regs->pc;
}

unsigned long perf_misc_flags(struct pt_regs *regs)
{
	struct perf_guest_info_callbacks *cbs = READ_ONCE(perf_guest_cbs);
	if (cbs && cbs->is_in_guest())
		return cbs->is_user_mode() ? PERF_RECORD_MISC_GUEST_USER : PERF_RECORD_MISC_GUEST_KERNEL;
	if (regs && user_mode(regs))
		return PERF_RECORD_MISC_USER;
	return PERF_RECORD_MISC_KERNEL;
}

void arch_perf_update_userpage(struct perf_event *, struct perf_event_mmap_page *userpg, u64 now)
{
	u32 freq = arch_timer_get_rate();
	if (!freq)
		return;
	u32 mult, shift;
	userpg->cap_user_time = 1;
	clocks_calc_mult_shift(&mult, &shift, freq, NSEC_PER_SEC, 0);
	// A shift of 32 does not fit the reader's arithmetic: halve the multiplier instead.
	if (shift == 32) {
		shift = 31;
		mult >>= 1;
	}
	userpg->time_mult = mult;
	userpg->time_shift = (u16)shift;
	userpg->time_offset = -now;
}
