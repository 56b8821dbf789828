// The register conversions of the 32-bit signal frames: the VFP record against the task's
// FP/SIMD state, the 32-bit CPSR against PSTATE, and a handler's starting state.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/signal32.h>
#include <ombri/errno.h>

namespace {
constexpr u64 PSR_AA32_DIT_BIT = 1UL << 21;
// What a handler keeps of the interrupted state: the masks and mode (8:0) and GE with the
// bits around it (23:16).
constexpr u64 HANDLER_KEPT_BITS = 0x00ff01ff;
constexpr u64 WNR_BIT = 1UL << 6;
constexpr u32 COMPAT_WRITE_FAULT = 1U << 11;
} // namespace

void compat_vfp_from_fpsimd(struct compat_vfp_sigframe *vfp, const struct user_fpsimd_state *st)
{
	vfp->magic = VFP_MAGIC;
	vfp->size = sizeof(*vfp);
	for (int i = 0; i < 16; i++) {
		vfp->vfp_dregs[2 * i] = (u64)st->vregs[i];
		vfp->vfp_dregs[2 * i + 1] = (u64)(st->vregs[i] >> 64);
	}
	vfp->vfp_fpscr = (st->fpsr & VFP_FPSCR_STAT_MASK) | (st->fpcr & VFP_FPSCR_CTRL_MASK);
	vfp->__pad = 0;
	vfp->vfp_exc = VFP_FPEXC_EN;
	vfp->vfp_inst = 0;
	vfp->vfp_inst2 = 0;
}

int compat_fpsimd_from_vfp(struct user_fpsimd_state *st, const struct compat_vfp_sigframe *vfp)
{
	if (vfp->magic != VFP_MAGIC || vfp->size != sizeof(*vfp))
		return -EINVAL;
	for (int i = 0; i < 16; i++)
		st->vregs[i] = ((__uint128_t)vfp->vfp_dregs[2 * i + 1] << 64) | vfp->vfp_dregs[2 * i];
	st->fpsr = vfp->vfp_fpscr & VFP_FPSCR_STAT_MASK;
	st->fpcr = vfp->vfp_fpscr & VFP_FPSCR_CTRL_MASK;
	return 0;
}

u32 pstate_to_compat_psr(u64 pstate)
{
	u32 psr = (u32)(pstate & ~(PSR_DIT_BIT | PSR_AA32_DIT_BIT));
	if (pstate & PSR_DIT_BIT)
		psr |= PSR_AA32_DIT_BIT;
	return psr;
}

u64 compat_psr_to_pstate(u32 psr)
{
	u64 pstate = psr & ~(u64)(PSR_DIT_BIT | PSR_AA32_DIT_BIT);
	if (psr & PSR_AA32_DIT_BIT)
		pstate |= PSR_DIT_BIT;
	return pstate;
}

u64 compat_handler_pstate(u64 pstate, bool thumb)
{
	pstate &= HANDLER_KEPT_BITS;
	if (thumb)
		pstate |= PSR_AA32_T_BIT;
	else
		pstate &= ~(u64)PSR_AA32_T_BIT;
	return pstate;
}

u32 compat_error_code(unsigned long fault_code)
{
	return fault_code & WNR_BIT ? COMPAT_WRITE_FAULT : 0;
}
