// PLACEHOLDER for the FP/SIMD traps, until the FP/SIMD and SVE context code lands (that work
// deletes this file). User FP/SIMD access never traps; SVE state cannot be kept yet, so an
// SVE use is refused as on a CPU without it.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <ombri/bug.h>
#include <ombri/signal.h>

void fpsimd_access_trap(unsigned int, struct pt_regs *)
{
	WARN_ON(1);
}

void sve_access_trap(unsigned int, struct pt_regs *regs)
{
	force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc);
}

void fpsimd_exception_trap(unsigned int esr, struct pt_regs *regs)
{
	int code = FPE_FLTUNK;
	if (esr & (1U << 23)) {
		if (esr & 1) code = FPE_FLTINV;
		else if (esr & 2) code = FPE_FLTDIV;
		else if (esr & 4) code = FPE_FLTOVF;
		else if (esr & 8) code = FPE_FLTUND;
		else if (esr & 16) code = FPE_FLTRES;
	}
	force_sig_fault(SIGFPE, code, regs->pc);
}
