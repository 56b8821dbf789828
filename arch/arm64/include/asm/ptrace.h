/* The register frame every exception pushes, and the processor-state bits read from it.
 * The offsets are shared with the entry assembly. */
#ifndef ASM_ARM64_PTRACE_H
#define ASM_ARM64_PTRACE_H

#define PSR_MODE_EL0t 0x00000000
#define PSR_MODE_EL1t 0x00000004
#define PSR_MODE_EL1h 0x00000005
#define PSR_MODE_EL2h 0x00000009
#define PSR_MODE_MASK 0x0000000f
#define PSR_MODE32_BIT 0x00000010
#define PSR_AA32_MODE_USR 0x00000010
#define PSR_AA32_T_BIT 0x00000020
#define PSR_F_BIT 0x00000040
#define PSR_I_BIT 0x00000080
#define PSR_A_BIT 0x00000100
#define PSR_D_BIT 0x00000200
#define PSR_PAN_BIT 0x00400000
#define PSR_UAO_BIT 0x00800000
#define PSR_SSBS_BIT 0x00001000
#define PSR_SS_BIT 0x00200000
#define PSR_DIT_BIT 0x01000000
/* The 32-bit processor state: its mode and its data endianness. */
#define PSR_AA32_MODE_MASK 0x0000001f
#define PSR_AA32_E_BIT 0x00000200
#define PSR_V_BIT 0x10000000
#define PSR_C_BIT 0x20000000
#define PSR_Z_BIT 0x40000000
#define PSR_N_BIT 0x80000000

#define NO_SYSCALL (-1)

/* Frame layout for the assembly. */
#define S_X0 0
#define S_X2 16
#define S_X4 32
#define S_X6 48
#define S_X8 64
#define S_X10 80
#define S_X12 96
#define S_X14 112
#define S_X16 128
#define S_X18 144
#define S_X20 160
#define S_X22 176
#define S_X24 192
#define S_X26 208
#define S_X28 224
#define S_LR 240
#define S_SP 248
#define S_PC 256
#define S_PSTATE 264
#define S_ORIG_X0 272
#define S_SYSCALLNO 280
#define S_ORIG_ADDR_LIMIT 288
#define S_PMR_SAVE 296
#define S_STACKFRAME 304
#define S_FRAME_SIZE 320

#ifndef __ASSEMBLY__
#include <ombri/types.h>

/* The part of the frame shown to debuggers. */
struct user_pt_regs {
	u64 regs[31];
	u64 sp;
	u64 pc;
	u64 pstate;
};

struct pt_regs {
	union {
		struct user_pt_regs user_regs;
		struct {
			u64 regs[31];
			u64 sp;
			u64 pc;
			u64 pstate;
		};
	};
	u64 orig_x0;
	s32 syscallno;
	u32 unused2;
	u64 orig_addr_limit;
	u64 pmr_save;
	u64 stackframe[2];
};

static_assert(sizeof(struct user_pt_regs) == 272, "user_pt_regs layout");
static_assert(sizeof(struct pt_regs) == S_FRAME_SIZE, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, regs[30]) == S_LR, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, sp) == S_SP, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, pc) == S_PC, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, pstate) == S_PSTATE, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, orig_x0) == S_ORIG_X0, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, syscallno) == S_SYSCALLNO, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, orig_addr_limit) == S_ORIG_ADDR_LIMIT, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, pmr_save) == S_PMR_SAVE, "pt_regs layout");
static_assert(__builtin_offsetof(struct pt_regs, stackframe) == S_STACKFRAME, "pt_regs layout");

/* A user frame of either width: the mode bits below the width bit read EL0. */
static inline bool user_mode(const struct pt_regs *regs) { return (regs->pstate & PSR_MODE_MASK) == PSR_MODE_EL0t; }
static inline bool compat_user_mode(const struct pt_regs *regs)
{
	return (regs->pstate & (PSR_MODE32_BIT | PSR_MODE_MASK)) == (PSR_MODE32_BIT | PSR_MODE_EL0t);
}
static inline bool compat_thumb_mode(const struct pt_regs *regs) { return regs->pstate & PSR_AA32_T_BIT; }
static inline bool interrupts_enabled(const struct pt_regs *regs) { return !(regs->pstate & PSR_I_BIT); }
static inline u64 instruction_pointer(const struct pt_regs *regs) { return regs->pc; }
static inline u64 user_stack_pointer(const struct pt_regs *regs)
{
	return compat_user_mode(regs) ? regs->regs[13] : regs->sp;
}
static inline bool in_syscall(const struct pt_regs *regs) { return regs->syscallno != NO_SYSCALL; }

/* The frame of the task's latest entry from user space sits at the top of its stack. */
#define task_pt_regs(p) ((struct pt_regs *)((unsigned long)(p)->stack + THREAD_SIZE) - 1)
#define current_pt_regs() task_pt_regs(current)

struct task_struct;
__BEGIN_DECLS
/* Sanitises a processor state that user space wrote (a signal return, a tracer) for the
 * task's width: bits user space may not set are cleared and a state that would return to a
 * privileged mode or with exceptions masked is forced to a plain user one. 1 when the state
 * was already a valid user state, 0 when it had to be forced. */
int valid_user_regs(struct user_pt_regs *regs, struct task_struct *task);
/* The byte offset in struct pt_regs of a register named "x0" to "x30", "lr", "sp", "pc" or
 * "pstate", or -EINVAL for any other name. */
int regs_query_register_offset(const char *name);
__END_DECLS
#endif

#endif
