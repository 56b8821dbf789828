/* Software single-step of user tasks, as tracers and signal delivery drive it. */
#ifndef ASM_ARM64_DEBUG_MONITORS_H
#define ASM_ARM64_DEBUG_MONITORS_H

#include <ombri/types.h>

struct task_struct;
struct user_pt_regs;

__BEGIN_DECLS
/* A stepping task steps its next instruction again (the step is armed, not pending). */
void user_rewind_single_step(struct task_struct *task);
/* A register frame user space or a tracer wrote gets the step state of the task, so that a
 * pending step can be neither smuggled in nor dropped. */
void user_regs_reset_single_step(struct user_pt_regs *regs, struct task_struct *task);
__END_DECLS

#endif
