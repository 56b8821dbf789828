/* The running task: SP_EL0 always holds it while the kernel runs. */
#ifndef ASM_ARM64_CURRENT_H
#define ASM_ARM64_CURRENT_H

struct task_struct;

static __always_inline struct task_struct *get_current(void)
{
	unsigned long sp_el0;
	__asm__("mrs %0, sp_el0" : "=r"(sp_el0));
	return (struct task_struct *)sp_el0;
}

#endif
