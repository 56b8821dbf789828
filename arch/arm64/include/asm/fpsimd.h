/* The FP/SIMD register state of tasks, as the thread switch, thread creation and exec use it.
 *
 * PLACEHOLDER until the FP/SIMD and SVE context code lands (that work replaces this header and
 * arch/arm64/kernel/fpsimd_placeholder.cpp with the lazy, per-CPU-owner form): the kernel
 * itself never touches the FP registers, so the switch keeps user tasks' state eagerly,
 * saving it when a user task leaves the CPU and loading it when one arrives. */
#ifndef ASM_ARM64_FPSIMD_H
#define ASM_ARM64_FPSIMD_H

#include <ombri/types.h>

struct task_struct;
struct user_fpsimd_state;

__BEGIN_DECLS
void fpsimd_save_state(struct user_fpsimd_state *state);
void fpsimd_load_state(struct user_fpsimd_state *state);
void fpsimd_thread_switch(struct task_struct *next);
void fpsimd_flush_task_state(struct task_struct *t);
void fpsimd_preserve_current_state(void);
void fpsimd_flush_thread(void);
__END_DECLS

#endif
