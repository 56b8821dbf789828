// The register frame user space hands back (a signal return, a tracer's write): sanitised so
// that the return to user space can neither raise the exception level nor mask exceptions.
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/hw_breakpoint.h>
#include <ombri/hw_breakpoint.h>
#include <ombri/errno.h>
#include <ombri/string.h>
#include "../include/asm/id_fields.h"
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <ombri/task.h>

namespace {

constexpr u64 PSR_NZCV = PSR_N_BIT | PSR_Z_BIT | PSR_C_BIT | PSR_V_BIT;
constexpr u64 PSR_DAIF = PSR_D_BIT | PSR_A_BIT | PSR_I_BIT | PSR_F_BIT;
// M[4] and the mode: all clear is EL0t.
constexpr u64 PSR_MODE_AND_WIDTH = PSR_MODE32_BIT | PSR_MODE_MASK;

// What a 64-bit task may hold: flags, DIT, the step bit, SSBS, the masks and the mode; the
// masks and the mode must then read as unmasked EL0.
constexpr u64 PSR64_USER_BITS = PSR_NZCV | PSR_DIT_BIT | PSR_SS_BIT | PSR_SSBS_BIT | PSR_DAIF | PSR_MODE_AND_WIDTH;
// Bits of the 32-bit state that stay when an invalid one is forced to user mode: flags, Q,
// IT, GE, E and T.
constexpr u64 PSR32_KEPT_WHEN_FORCED = 0xfe0ffe20;
constexpr u64 PSR32_BIT20 = 1UL << 20, PSR32_BIT22 = 1UL << 22;

bool system_supports_mixed_endian_el0()
{
	u64 mmfr0 = read_sanitised_ftr_reg(SYS_ID_AA64MMFR0_EL1);
	return arm64_id::field(mmfr0, ID_AA64MMFR0_BIGEND_SHIFT) == 1 ||
	       arm64_id::field(mmfr0, ID_AA64MMFR0_BIGENDEL0_SHIFT) == 1;
}

int valid_native_regs(struct user_pt_regs *regs)
{
	regs->pstate &= PSR64_USER_BITS;
	if (!(regs->pstate & (PSR_MODE_AND_WIDTH | PSR_DAIF)))
		return 1;
	regs->pstate &= PSR_NZCV;
	return 0;
}

int valid_compat_regs(struct user_pt_regs *regs)
{
	regs->pstate &= ~(0xffffffff00000000UL | PSR32_BIT22 | PSR32_BIT20);
	if (!system_supports_mixed_endian_el0())
		regs->pstate &= ~(u64)PSR_AA32_E_BIT;
	if ((regs->pstate & PSR_AA32_MODE_MASK) == PSR_AA32_MODE_USR &&
	    !(regs->pstate & (PSR_A_BIT | PSR_I_BIT | PSR_F_BIT)))
		return 1;
	regs->pstate = (regs->pstate & PSR32_KEPT_WHEN_FORCED) | PSR_AA32_MODE_USR;
	return 0;
}

} // namespace

int valid_user_regs(struct user_pt_regs *regs, struct task_struct *task)
{
	user_regs_reset_single_step(regs, task);
	if (test_ti_thread_flag(&task->thread_info, TIF_32BIT))
		return valid_compat_regs(regs);
	return valid_native_regs(regs);
}

void flush_ptrace_hw_breakpoint(struct task_struct *tsk)
{
	struct debug_info *info = &tsk->thread.debug;
	for (int i = 0; i < ARM_MAX_BRP; i++) {
		unregister_hw_breakpoint(info->hbp_break[i]);
		info->hbp_break[i] = nullptr;
	}
	for (int i = 0; i < ARM_MAX_WRP; i++) {
		unregister_hw_breakpoint(info->hbp_watch[i]);
		info->hbp_watch[i] = nullptr;
	}
}

void ptrace_hw_copy_thread(struct task_struct *tsk)
{
	memset(&tsk->thread.debug, 0, sizeof(tsk->thread.debug));
}

int regs_query_register_offset(const char *name)
{
	static constexpr struct {
		const char *name;
		int offset;
	} named[] = {
		{ "lr", (int)__builtin_offsetof(struct pt_regs, regs[30]) },
		{ "sp", (int)__builtin_offsetof(struct pt_regs, sp) },
		{ "pc", (int)__builtin_offsetof(struct pt_regs, pc) },
		{ "pstate", (int)__builtin_offsetof(struct pt_regs, pstate) },
	};
	for (const auto &n : named)
		if (!strcmp(name, n.name))
			return n.offset;
	// "x0" to "x30": decimal without leading zeros.
	if (name[0] != 'x' || name[1] < '0' || name[1] > '9' || (name[1] == '0' && name[2]))
		return -EINVAL;
	int n = 0;
	for (const char *p = name + 1; *p; p++) {
		if (*p < '0' || *p > '9' || n > 30)
			return -EINVAL;
		n = n * 10 + (*p - '0');
	}
	if (n > 30)
		return -EINVAL;
	return (int)(__builtin_offsetof(struct pt_regs, regs) + 8 * (unsigned)n);
}
