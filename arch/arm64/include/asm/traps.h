/* The trap handlers the exception entry calls, and the routines every trap path uses to
 * signal the task or kill the kernel context. */
#ifndef ASM_ARM64_TRAPS_H
#define ASM_ARM64_TRAPS_H

#include <ombri/list.h>
#include <ombri/types.h>
#include <ombri/percpu.h>
#include <asm/boot.h>

struct pt_regs;
struct task_struct;

struct undef_hook {
	struct list_head node;
	u32 instr_mask;
	u32 instr_val;
	u64 pstate_mask;
	u64 pstate_val;
	int (*fn)(struct pt_regs *regs, u32 instr);
};

/* One row of the debug-event table: the handler returns 0 when it dealt with the event. */
struct fault_info {
	int (*fn)(unsigned long addr, unsigned int esr, struct pt_regs *regs);
	int sig;
	int code;
	const char *name;
};

#define BAD_SYNC 0
#define BAD_IRQ 1
#define BAD_FIQ 2
#define BAD_ERROR 3

__BEGIN_DECLS
extern int show_unhandled_signals;
extern struct fault_info arm64_debug_fault_table[8];
/* Installs the handler of one debug event (DBG_ESR_EVT). */
void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
			   const char *name);
/* Per CPU: the task the entry from user space reloads, and the stacks it switches to. */
DECLARE_PER_CPU(struct task_struct *, __entry_task);
DECLARE_PER_CPU(u8[OVERFLOW_STACK_SIZE], overflow_stack);
DECLARE_PER_CPU(void *, irq_stack_ptr);
DECLARE_PER_CPU(void *, irq_shadow_call_stack_ptr);
extern void (*handle_arch_irq)(struct pt_regs *regs);
int set_handle_irq(void (*handle_irq)(struct pt_regs *regs));
void arm64_preempt_from_irq(void);

void arm64_undefinstr_trap(struct pt_regs *regs);
void arm64_sysinstr_trap(unsigned int esr, struct pt_regs *regs);
void arm64_cp15_trap(unsigned int esr, struct pt_regs *regs);
void arm64_debug_exception(unsigned long addr, unsigned int esr, struct pt_regs *regs);
void arm64_serror(struct pt_regs *regs, unsigned int esr);
__noreturn void arm64_serror_panic(struct pt_regs *regs, unsigned int esr);
bool arm64_is_fatal_ras_serror(struct pt_regs *regs, unsigned int esr);
__noreturn void arm64_bad_mode(struct pt_regs *regs, int reason, unsigned int esr);
void arm64_bad_el0_sync(struct pt_regs *regs, int reason, unsigned int esr);
__noreturn void arm64_bad_stack_panic(struct pt_regs *regs);

void die(const char *str, struct pt_regs *regs, int err);
void arm64_notify_die(const char *str, struct pt_regs *regs, int signo, int sicode, unsigned long far, int err);
void arm64_force_sig_fault(int signo, int code, unsigned long far, const char *str);
void arm64_show_signal(int signo, const char *str);
void force_signal_inject(int signal, int code, unsigned long address);
void arm64_notify_segfault(unsigned long addr);
void arm64_skip_faulting_instruction(struct pt_regs *regs, unsigned long size);
void register_undef_hook(struct undef_hook *hook);
void unregister_undef_hook(struct undef_hook *hook);
const char *esr_get_class_string(u32 esr);
int arm64_call_undef_hook(struct pt_regs *regs);
int arm64_bug_brk_handler(struct pt_regs *regs, unsigned int esr);

/* Memory aborts. */
void arm64_mem_abort(unsigned long addr, unsigned int esr, struct pt_regs *regs);
void arm64_el0_ia_abort(unsigned long addr, unsigned int esr, struct pt_regs *regs);
void arm64_el0_irq_bp_harden(void);
void arm64_sp_pc_abort(unsigned long addr, unsigned int esr, struct pt_regs *regs);
int fixup_exception(struct pt_regs *regs);
void arm64_mem_abort_decode(unsigned int esr);
void arm64_show_pte(unsigned long addr);

/* Handlers owned by the FP/SIMD code. */
void fpsimd_access_trap(unsigned int esr, struct pt_regs *regs);
void sve_access_trap(unsigned int esr, struct pt_regs *regs);
void fpsimd_exception_trap(unsigned int esr, struct pt_regs *regs);

/* The return-to-user work loop. */
void arm64_notify_resume(struct pt_regs *regs, unsigned long thread_flags);

/* The common exit to user space; SP at the frame, x28 the current task. */
void ret_to_user(void);
__END_DECLS

#endif
