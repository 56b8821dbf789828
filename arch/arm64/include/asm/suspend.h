/* Suspending a CPU into a state that loses its context, and resuming it. */
#ifndef ASM_ARM64_SUSPEND_H
#define ASM_ARM64_SUSPEND_H

#include <ombri/types.h>

/* What the suspend entry keeps on the suspending CPU's stack: the system registers that
 * cpu_do_suspend saves, the stack pointer, and the callee-saved registers (x29, x30, x19 to
 * x28). sleep.S uses the offsets. */
#define NR_CTX_REGS 13
#define NR_CALLEE_SAVED_REGS 12
struct sleep_stack_data {
	u64 system_regs[NR_CTX_REGS];
	u64 sp;
	u64 callee_saved_regs[NR_CALLEE_SAVED_REGS];
};
static_assert(__builtin_offsetof(struct sleep_stack_data, sp) == 104, "sleep.S offset");
static_assert(__builtin_offsetof(struct sleep_stack_data, callee_saved_regs) == 112, "sleep.S offset");

__BEGIN_DECLS
/* One slot per MPIDR hash bucket: where the resume entry finds the waking CPU's record. */
extern struct sleep_stack_data **sleep_save_stash;
/* Suspends the calling CPU through fn(arg); 0 after a resume, else fn's error (-EOPNOTSUPP
 * when fn returns 0: a finisher that returns has failed). */
int cpu_suspend(unsigned long arg, int (*fn)(unsigned long));
void cpu_suspend_set_debug_restorer(int (*hw_bp_restore)(unsigned int));
/* The low-level entry: 1 on the way down, 0 when the CPU comes back through _cpu_resume. */
int __cpu_suspend_enter(struct sleep_stack_data *state);
/* The resume path from cpu_resume, with the MMU on. */
void _cpu_resume(void);
__END_DECLS

#endif
