/* The signal frames of 32-bit tasks, in the 32-bit Arm layout their C libraries know: a plain
 * frame for handlers without SA_SIGINFO and an rt frame with the 32-bit siginfo. All fields
 * are 32-bit words unless noted. */
#ifndef ASM_ARM64_SIGNAL32_H
#define ASM_ARM64_SIGNAL32_H

#include <ombri/signal_compat.h>
#include <ombri/types.h>

struct compat_sigcontext {
	u32 trap_no;
	u32 error_code;
	u32 oldmask;
	u32 arm_r0, arm_r1, arm_r2, arm_r3, arm_r4, arm_r5, arm_r6, arm_r7, arm_r8, arm_r9, arm_r10;
	u32 arm_fp;
	u32 arm_ip;
	u32 arm_sp;
	u32 arm_lr;
	u32 arm_pc;
	u32 arm_cpsr;
	u32 fault_address;
};

struct compat_ucontext {
	u32 uc_flags;
	u32 uc_link;
	compat_stack_t uc_stack;
	struct compat_sigcontext uc_mcontext;
	compat_sigset_t uc_sigmask;
	/* The mask's room: 128 bytes in all, so that it can grow. */
	s32 __unused[30];
	/* The VFP record and a zero end word. */
	u32 uc_regspace[128] __attribute__((aligned(8)));
};

struct compat_sigframe {
	struct compat_ucontext uc;
	/* Room for a return trampoline on the stack; the kernel's own are in the vDSO. */
	u32 retcode[2];
};

struct compat_rt_sigframe {
	compat_siginfo_t info;
	struct compat_sigframe sig;
};

#define VFP_MAGIC 0x56465001
/* The FP registers: d0-d31 are the low halves of the task's v0-v15, two to a V register. */
struct compat_vfp_sigframe {
	u32 magic;
	u32 size;
	u64 vfp_dregs[32];
	u32 vfp_fpscr;
	u32 __pad;
	u32 vfp_exc;
	u32 vfp_inst;
	u32 vfp_inst2;
} __attribute__((aligned(8)));

/* FPSCR holds FPSR's cumulative flags and condition bits and FPCR's controls. */
#define VFP_FPSCR_STAT_MASK 0xf800009fU
#define VFP_FPSCR_CTRL_MASK 0x07f79f00U
/* The exception register of a frame: VFP enabled. */
#define VFP_FPEXC_EN 0x40000000U
/* A plain frame's uc_flags, which its C library checks; an rt frame has 0. */
#define COMPAT_SIGFRAME_UC_FLAGS 0x5ac3c35aU

static_assert(sizeof(struct compat_sigcontext) == 84, "compat_sigcontext layout");
static_assert(__builtin_offsetof(struct compat_ucontext, uc_mcontext) == 20, "compat_ucontext layout");
static_assert(__builtin_offsetof(struct compat_ucontext, uc_sigmask) == 104, "compat_ucontext layout");
static_assert(__builtin_offsetof(struct compat_ucontext, uc_regspace) == 232, "compat_ucontext layout");
static_assert(sizeof(struct compat_sigframe) == 752, "compat_sigframe layout");
static_assert(sizeof(struct compat_rt_sigframe) == 880, "compat_rt_sigframe layout");
static_assert(sizeof(struct compat_vfp_sigframe) == 288, "compat_vfp_sigframe layout");
static_assert(__builtin_offsetof(struct compat_vfp_sigframe, vfp_fpscr) == 264, "compat_vfp_sigframe layout");
static_assert(__builtin_offsetof(struct compat_vfp_sigframe, vfp_exc) == 272, "compat_vfp_sigframe layout");

struct user_fpsimd_state;
struct ksignal;
struct pt_regs;

__BEGIN_DECLS
/* Delivery of a signal to a 32-bit task: the plain frame (no SA_SIGINFO) or the rt frame;
 * 0, or non-zero when the frame could not be built. */
int compat_setup_frame(int usig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs);
int compat_setup_rt_frame(int usig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs);
/* A call interrupted with -ERESTART_RESTARTBLOCK resumes as restart_syscall. */
void compat_setup_restart_syscall(struct pt_regs *regs);
/* The VFP record of a frame from the task's FP/SIMD state. */
void compat_vfp_from_fpsimd(struct compat_vfp_sigframe *vfp, const struct user_fpsimd_state *st);
/* Takes a frame's VFP record (already in kernel memory) into the FP/SIMD state: v0-v15,
 * FPSR and FPCR; -EINVAL unless it is a VFP record of exactly 288 bytes. */
int compat_fpsimd_from_vfp(struct user_fpsimd_state *st, const struct compat_vfp_sigframe *vfp);
/* The 32-bit CPSR of a task's PSTATE and back (DIT sits at bit 21 there, at 24 here). */
u32 pstate_to_compat_psr(u64 pstate);
u64 compat_psr_to_pstate(u32 psr);
/* The PSTATE a 32-bit handler starts with: the interrupted one without its condition flags,
 * Q, IT, J and E, in the handler's instruction set. */
u64 compat_handler_pstate(u64 pstate, bool thumb);
/* The frame's error_code from the recorded fault syndrome: a write fault sets bit 11. */
u32 compat_error_code(unsigned long fault_code);
__END_DECLS

#endif
