/* The self-hosted debug monitors: their per-CPU enabling, software step of kernel and user
 * contexts, and the step and BRK hooks through which other code claims debug events. */
#ifndef ASM_ARM64_DEBUG_MONITORS_H
#define ASM_ARM64_DEBUG_MONITORS_H

#include <ombri/list.h>
#include <ombri/types.h>

struct pt_regs;
struct task_struct;
struct user_pt_regs;

/* MDSCR_EL1: software step, kernel debug enable, monitor debug enable. */
#define DBG_MDSCR_SS (1U << 0)
#define DBG_MDSCR_KDE (1U << 13)
#define DBG_MDSCR_MDE (1U << 15)

/* Syndrome events of the debug exception class (DBG_ESR_EVT). */
#define DBG_ESR_EVT_HWBP 0x0
#define DBG_ESR_EVT_HWSS 0x1
#define DBG_ESR_EVT_HWWP 0x2
#define DBG_ESR_EVT_BRK 0x6

/* BRK immediates this kernel gives out. */
#define FAULT_BRK_IMM 0x100
#define KGDB_DYN_DBG_BRK_IMM 0x400
#define KGDB_COMPILED_DBG_BRK_IMM 0x401
#define UPROBES_BRK_IMM 5
#define KPROBES_BRK_IMM 4

/* The 32-bit breakpoint encodings (the ARM one without its condition field). */
#define AARCH32_BREAK_ARM 0x07f001f0
#define AARCH32_BREAK_THUMB 0xde01
#define AARCH32_BREAK_THUMB2_LO 0xf7f0
#define AARCH32_BREAK_THUMB2_HI 0xa000

#define DBG_ACTIVE_EL0 0
#define DBG_ACTIVE_EL1 1

#define DBG_HOOK_HANDLED 0
#define DBG_HOOK_ERROR 1

struct step_hook {
	struct list_head node;
	int (*fn)(struct pt_regs *regs, unsigned int esr);
};

struct break_hook {
	struct list_head node;
	int (*fn)(struct pt_regs *regs, unsigned int esr);
	u16 imm;
	u16 mask;
};

__BEGIN_DECLS
/* Set by "nodebugmon": the counts move but MDSCR_EL1 is left to an external debugger. */
extern int debug_disabled;
int early_debug_disable(char *buf);

u8 debug_monitors_arch(void);
/* Preemption off: the counts are this CPU's. */
void enable_debug_monitors(int el);
void disable_debug_monitors(int el);

/* Interrupts masked. */
void kernel_enable_single_step(struct pt_regs *regs);
void kernel_disable_single_step(void);
int kernel_active_single_step(void);

void user_enable_single_step(struct task_struct *task);
void user_disable_single_step(struct task_struct *task);
/* A stepping task steps its next instruction again (the step is armed, not pending). */
void user_rewind_single_step(struct task_struct *task);
/* A stepping task takes its step exception at once (armed and pending): the instruction it
 * would have stepped was emulated. */
void user_fastforward_single_step(struct task_struct *task);
/* A register frame user space or a tracer wrote gets the step state of the task, so that a
 * pending step can be neither smuggled in nor dropped. */
void user_regs_reset_single_step(struct user_pt_regs *regs, struct task_struct *task);

void register_user_step_hook(struct step_hook *hook);
void unregister_user_step_hook(struct step_hook *hook);
void register_kernel_step_hook(struct step_hook *hook);
void unregister_kernel_step_hook(struct step_hook *hook);
void register_user_break_hook(struct break_hook *hook);
void unregister_user_break_hook(struct break_hook *hook);
void register_kernel_break_hook(struct break_hook *hook);
void unregister_kernel_break_hook(struct break_hook *hook);

/* The debug-event rows the start-up installs (addr, syndrome, registers): 0 when handled. */
int single_step_handler(unsigned long addr, unsigned int esr, struct pt_regs *regs);
int brk_handler(unsigned long addr, unsigned int esr, struct pt_regs *regs);
/* 0 when the 32-bit instruction at the user pc is a breakpoint (SIGTRAP sent), else -EFAULT. */
int aarch32_break_handler(struct pt_regs *regs);

int debug_traps_init(void);
int debug_monitors_init(void);
int clear_os_lock(unsigned int cpu);
void trap_init(void);
__END_DECLS

#endif
