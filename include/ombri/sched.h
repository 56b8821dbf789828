/* Tasks.
 *
 * PLACEHOLDER: only what the boot path and the exception entry need of the task record (the
 * boot task's stack, its thread_info as the entry code reads it, its stack canary, the
 * architecture's thread state) until process creation lands; that work replaces this header with the real task_struct. */
#ifndef OMBRI_SCHED_H
#define OMBRI_SCHED_H

#include <ombri/types.h>
#include <asm/processor.h>

/* The fields the exception entry reads and writes come first, in the order it expects. */
struct thread_info {
	unsigned long flags;
	u64 addr_limit;
	u64 ttbr0;
	union {
		/* Zero exactly when preemption is allowed and a reschedule is wanted. */
		u64 preempt_count;
		struct {
			u32 count;
			u32 need_resched;
		} preempt;
	};
	void *shadow_call_stack;
	void *scs_base;
};

struct task_struct {
	struct thread_info thread_info;
	void *stack;
	unsigned long stack_canary;
	char comm[16];
	pid_t pid;
	unsigned int personality;
	struct thread_struct thread;
	/* PF_* */
	unsigned int flags;
};

#include <ombri/task_offsets.h>
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_ADDR_LIMIT, "asm offset");
static_assert(__builtin_offsetof(struct thread_info, ttbr0) == TI_TTBR0, "asm offset");
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == TI_PREEMPT, "asm offset");
static_assert(__builtin_offsetof(struct thread_info, shadow_call_stack) == TI_SCS_SP, "asm offset");
static_assert(__builtin_offsetof(struct task_struct, stack) == TSK_STACK, "asm offset");

#define TASK_COMM_LEN 16

/* Task flags the memory allocator reads. */
#define PF_EXITING 0x00000004
#define PF_MEMALLOC 0x00000800
#define PF_DUMPCORE 0x00000200
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_WQ_WORKER 0x00000020
#define PF_MEMALLOC_NOCMA 0x10000000
#define STACK_END_MAGIC 0x57AC6E9D

__BEGIN_DECLS
extern struct task_struct init_task;
void set_task_stack_end_magic(struct task_struct *tsk);
__END_DECLS

/* The running task. */
#include <asm/current.h>
#define current get_current()

static inline unsigned long *end_of_stack(const struct task_struct *tsk)
{
	return (unsigned long *)tsk->stack;
}

#endif
