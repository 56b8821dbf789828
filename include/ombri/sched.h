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

/* A task's link in one wake queue; next is null while it is on none. */
struct wake_q_node {
	struct wake_q_node *next;
};

struct task_struct {
	struct thread_info thread_info;
	void *stack;
	unsigned long stack_canary;
	char comm[16];
	pid_t pid;
	unsigned int personality;
	struct thread_struct thread;
	/* Scheduling state, kept by the placeholders of <ombri/kthread.h>. */
	long state;
	unsigned int flags;
	int usage;
	unsigned int policy;
	int rt_priority;
	unsigned long cpus_mask;
	struct callback_head *task_works;
	/* Set while the task runs on a CPU: sleeping locks spin only on a running owner. */
	int on_cpu;
	struct wake_q_node wake_q;
};

#include <ombri/task_offsets.h>
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_ADDR_LIMIT, "asm offset");
static_assert(__builtin_offsetof(struct thread_info, ttbr0) == TI_TTBR0, "asm offset");
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == TI_PREEMPT, "asm offset");
static_assert(__builtin_offsetof(struct thread_info, shadow_call_stack) == TI_SCS_SP, "asm offset");
static_assert(__builtin_offsetof(struct task_struct, stack) == TSK_STACK, "asm offset");

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57AC6E9D

__BEGIN_DECLS
extern struct task_struct init_task;
void set_task_stack_end_magic(struct task_struct *tsk);
__END_DECLS

/* The running task. */
#include <asm/current.h>
#define current get_current()

/* Task states and flags. */
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define PF_EXITING 0x00000004
#define PF_WQ_WORKER 0x00000020
#define PF_DUMPCORE 0x00000200
#define PF_MEMALLOC 0x00000800
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_KTHREAD 0x00200000
#define PF_MEMALLOC_NOCMA 0x10000000

struct cpumask;

/* PLACEHOLDER until the scheduler lands (that work replaces these with the run queues'
 * own): there are no run queues, so schedule() only yields the CPU for a moment (the host
 * thread of a kernel thread in the host build; nothing in the image) and every caller
 * re-checks what it waits for; a wake-up nudges every yielding task. */
__BEGIN_DECLS
void schedule(void);
int wake_up_process(struct task_struct *p);
void wake_up_all_yielders(void);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void __put_task_struct(struct task_struct *t);
__END_DECLS

#define __set_current_state(s) (current->state = (s))
#define set_current_state(s) __atomic_store_n(&current->state, (s), __ATOMIC_SEQ_CST)

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	__atomic_add_fetch(&t->usage, 1, __ATOMIC_RELAXED);
	return t;
}
static inline void put_task_struct(struct task_struct *t)
{
	if (__atomic_sub_fetch(&t->usage, 1, __ATOMIC_ACQ_REL) == 0)
		__put_task_struct(t);
}

static inline unsigned long *end_of_stack(const struct task_struct *tsk)
{
	return (unsigned long *)tsk->stack;
}

#endif
