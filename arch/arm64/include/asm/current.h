/* The running task's record: SP_EL0 holds the current task while the kernel runs, and
 * thread_info is its first member. */
#ifndef ASM_ARM64_CURRENT_H
#define ASM_ARM64_CURRENT_H

#include <asm/thread_info.h>

static __always_inline struct thread_info *current_thread_info(void)
{
	unsigned long sp_el0;
	__asm__("mrs %0, sp_el0" : "=r"(sp_el0));
	return (struct thread_info *)sp_el0;
}

#endif
