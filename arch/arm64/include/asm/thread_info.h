/* The per-task record at the start of every task, read by the entry code and the
 * preemption counter; current_thread_info() comes from <asm/current.h>. */
#ifndef ASM_ARM64_THREAD_INFO_H
#define ASM_ARM64_THREAD_INFO_H

#include <ombri/types.h>

/* Thread flag bit numbers. */
#define TIF_SIGPENDING 0
#define TIF_NEED_RESCHED 1
#define TIF_NOTIFY_RESUME 2
#define TIF_FOREIGN_FPSTATE 3

#ifndef __ASSEMBLY__
struct thread_info {
	unsigned long flags;
	unsigned long addr_limit;
	u64 ttbr0;
	union {
		/* Read as one word: zero exactly when preemption is enabled and a reschedule
		 * is wanted, so the exit paths test a single value. */
		u64 preempt_count;
		struct {
			u32 count;
			u32 need_resched; /* inverted: set while no reschedule is pending */
		} preempt;
	};
	void *shadow_call_stack; /* saved shadow-call-stack pointer while switched out */
	void *scs_base;          /* start of the task's shadow call stack */
};
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == 24, "thread_info layout");
/* The offset the entry and start-up assembly use. */
#define TI_SCS_SP 32
static_assert(__builtin_offsetof(struct thread_info, shadow_call_stack) == TI_SCS_SP, "thread_info layout");

#endif

#endif
