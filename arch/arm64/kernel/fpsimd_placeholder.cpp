// PLACEHOLDER for the FP/SIMD traps and the task FP state, until the FP/SIMD and SVE context
// code lands (that work deletes this file). User FP/SIMD access never traps; SVE state cannot
// be kept yet, so an SVE use is refused as on a CPU without it. The task state is kept
// eagerly: saved when a user task leaves the CPU and loaded when one arrives. No task ever
// has SVE state here, so the buffer operations only size and zero buffers.
#include <asm/fpsimd.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/preempt.h>
#include <ombri/smp.h>
#include <ombri/string.h>

// The kernel is built for the general registers only; these two are the one place that names
// the FP/SIMD ones.
__asm__(".text\n"
	".arch_extension fp\n"
	".arch_extension simd\n"
	".balign 4\n"
	".globl fpsimd_save_state\n"
	".type fpsimd_save_state, %function\n"
	"fpsimd_save_state:\n"
	"	stp q0, q1, [x0, #32 * 0]\n"
	"	stp q2, q3, [x0, #32 * 1]\n"
	"	stp q4, q5, [x0, #32 * 2]\n"
	"	stp q6, q7, [x0, #32 * 3]\n"
	"	stp q8, q9, [x0, #32 * 4]\n"
	"	stp q10, q11, [x0, #32 * 5]\n"
	"	stp q12, q13, [x0, #32 * 6]\n"
	"	stp q14, q15, [x0, #32 * 7]\n"
	"	stp q16, q17, [x0, #32 * 8]\n"
	"	stp q18, q19, [x0, #32 * 9]\n"
	"	stp q20, q21, [x0, #32 * 10]\n"
	"	stp q22, q23, [x0, #32 * 11]\n"
	"	stp q24, q25, [x0, #32 * 12]\n"
	"	stp q26, q27, [x0, #32 * 13]\n"
	"	stp q28, q29, [x0, #32 * 14]\n"
	"	stp q30, q31, [x0, #32 * 15]\n"
	"	mrs x8, fpsr\n"
	"	str w8, [x0, #512]\n"
	"	mrs x8, fpcr\n"
	"	str w8, [x0, #516]\n"
	"	ret\n"
	".globl fpsimd_load_state\n"
	".type fpsimd_load_state, %function\n"
	"fpsimd_load_state:\n"
	"	ldp q0, q1, [x0, #32 * 0]\n"
	"	ldp q2, q3, [x0, #32 * 1]\n"
	"	ldp q4, q5, [x0, #32 * 2]\n"
	"	ldp q6, q7, [x0, #32 * 3]\n"
	"	ldp q8, q9, [x0, #32 * 4]\n"
	"	ldp q10, q11, [x0, #32 * 5]\n"
	"	ldp q12, q13, [x0, #32 * 6]\n"
	"	ldp q14, q15, [x0, #32 * 7]\n"
	"	ldp q16, q17, [x0, #32 * 8]\n"
	"	ldp q18, q19, [x0, #32 * 9]\n"
	"	ldp q20, q21, [x0, #32 * 10]\n"
	"	ldp q22, q23, [x0, #32 * 11]\n"
	"	ldp q24, q25, [x0, #32 * 12]\n"
	"	ldp q26, q27, [x0, #32 * 13]\n"
	"	ldp q28, q29, [x0, #32 * 14]\n"
	"	ldp q30, q31, [x0, #32 * 15]\n"
	"	ldr w8, [x0, #512]\n"
	"	msr fpsr, x8\n"
	"	ldr w8, [x0, #516]\n"
	"	mrs x9, fpcr\n"
	"	cmp x8, x9\n"
	"	b.eq 1f\n"
	"	msr fpcr, x8\n"
	"1:	ret\n");

namespace {
bool has_user_fp(const struct task_struct *t) { return !(t->flags & PF_KTHREAD); }
} // namespace

void fpsimd_thread_switch(struct task_struct *next)
{
	// Kernel threads leave the registers alone, so the last user task's state stays live
	// across them and is saved when it is really replaced.
	if (has_user_fp(current))
		fpsimd_save_state(&current->thread.uw.fpsimd_state);
	if (has_user_fp(next))
		fpsimd_load_state(&next->thread.uw.fpsimd_state);
}

void fpsimd_flush_task_state(struct task_struct *t)
{
	t->thread.fpsimd_cpu = NR_CPUS;
}

void fpsimd_preserve_current_state(void)
{
	if (has_user_fp(current))
		fpsimd_save_state(&current->thread.uw.fpsimd_state);
}

void fpsimd_signal_preserve_current_state(void)
{
	fpsimd_preserve_current_state();
}

void fpsimd_update_current_state(struct user_fpsimd_state const *state)
{
	preempt_disable();
	current->thread.uw.fpsimd_state = *state;
	fpsimd_load_state(&current->thread.uw.fpsimd_state);
	preempt_enable();
}

unsigned int task_get_sve_vl(const struct task_struct *t)
{
	return t->thread.sve_vl;
}

size_t sve_state_size(const struct task_struct *t)
{
	return sve_state_size_vl(t->thread.sve_vl);
}

int sve_alloc(struct task_struct *t)
{
	if (t->thread.sve_state) {
		memset(t->thread.sve_state, 0, sve_state_size(t));
		return 0;
	}
	t->thread.sve_state = kzalloc(sve_state_size(t), GFP_KERNEL);
	return t->thread.sve_state ? 0 : -ENOMEM;
}

void fpsimd_flush_thread(void)
{
	memset(&current->thread.uw.fpsimd_state, 0, sizeof(current->thread.uw.fpsimd_state));
	fpsimd_load_state(&current->thread.uw.fpsimd_state);
	fpsimd_flush_task_state(current);
}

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
