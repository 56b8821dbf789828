// PLACEHOLDER for the debug monitors (software step, BRK hooks), until the debug-exception
// work lands (that work deletes this file and keeps these two in its own). Nothing sets
// TIF_SINGLESTEP yet, but the two task-level steps are already their whole form: they move
// only the saved SS bit by the task's flag.
#include <asm/debug-monitors.h>
#include "../include/asm/boot.h"
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <ombri/task.h>

void user_rewind_single_step(struct task_struct *task)
{
	if (test_ti_thread_flag(&task->thread_info, TIF_SINGLESTEP))
		task_pt_regs(task)->pstate |= PSR_SS_BIT;
}

void user_regs_reset_single_step(struct user_pt_regs *regs, struct task_struct *task)
{
	if (test_ti_thread_flag(&task->thread_info, TIF_SINGLESTEP))
		regs->pstate |= PSR_SS_BIT;
	else
		regs->pstate &= ~(u64)PSR_SS_BIT;
}
