/* Thread flags and address limits, as the exception entry and exit read them. */
#ifndef ASM_ARM64_THREAD_INFO_H
#define ASM_ARM64_THREAD_INFO_H

/* Defines the bit numbers of a task's thread flags, masks over them, and the atomic helpers that
   read and change thread_info.flags. The TIF_ values are bit positions, which the helpers shift
   themselves; the _TIF_ values are masks for a whole flags word. */
#define TIF_SIGPENDING 0
#define TIF_NEED_RESCHED 1
#define TIF_NOTIFY_RESUME 2
#define TIF_FOREIGN_FPSTATE 3
#define TIF_UPROBE 4
#define TIF_FSCHECK 5
#define TIF_NOHZ 7
#define TIF_SYSCALL_TRACE 8
#define TIF_SYSCALL_AUDIT 9
#define TIF_SYSCALL_TRACEPOINT 10
#define TIF_SECCOMP 11
#define TIF_SYSCALL_EMU 12
#define TIF_MEMDIE 18
#define TIF_RESTORE_SIGMASK 20
#define TIF_SINGLESTEP 21
#define TIF_32BIT 22
#define TIF_SVE 23
#define TIF_SVE_VL_INHERIT 24
#define TIF_SSBD 25
#define TIF_TAGGED_ADDR 26

/* Bits 0 to 5, TIF_SIGPENDING to TIF_FSCHECK: (1 << 6) - 1 = 0x3f. */
#define _TIF_WORK_MASK 0x3f
/* Bits 7 to 12, TIF_NOHZ to TIF_SYSCALL_EMU; renumbering one of these flags means changing this
   literal too. */
#define _TIF_SYSCALL_WORK 0x1f80
#define _TIF_SINGLESTEP (1UL << TIF_SINGLESTEP)
#define _TIF_32BIT (1UL << TIF_32BIT)
#define _TIF_SVE (1UL << TIF_SVE)

#ifdef __ASSEMBLY__
#define USER_DS ((1 << 39) - 1)
#else
#define USER_DS ((1UL << 39) - 1)
#define KERNEL_DS (~0UL)
#endif

#ifndef __ASSEMBLY__
#include <ombri/sched.h>

static inline bool test_ti_thread_flag(const struct thread_info *ti, int flag)
{
	return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> flag) & 1;
}
/* Other CPUs (tracers, signal senders) may change a task's flags at any time. */
static inline void set_ti_thread_flag(struct thread_info *ti, int flag)
{
	__atomic_fetch_or(&ti->flags, 1UL << flag, __ATOMIC_RELAXED);
}
static inline void clear_ti_thread_flag(struct thread_info *ti, int flag)
{
	__atomic_fetch_and(&ti->flags, ~(1UL << flag), __ATOMIC_RELAXED);
}
/* The fetch returns the flags from before the clear, so test and clear are one atomic step and a
   flag set in between cannot be lost. */
static inline bool test_and_clear_ti_thread_flag(struct thread_info *ti, int flag)
{
	return (__atomic_fetch_and(&ti->flags, ~(1UL << flag), __ATOMIC_RELAXED) >> flag) & 1;
}
/* The running task's record, where the preemption counter lives. */
static inline struct thread_info *current_thread_info(void) { return &current->thread_info; }

#define test_thread_flag(f) test_ti_thread_flag(&current->thread_info, f)
#define set_thread_flag(f) set_ti_thread_flag(&current->thread_info, f)
#define clear_thread_flag(f) clear_ti_thread_flag(&current->thread_info, f)
#define test_and_clear_thread_flag(f) test_and_clear_ti_thread_flag(&current->thread_info, f)
#define is_compat_task() test_thread_flag(TIF_32BIT)
/* Depends on the running task's TIF_32BIT, so it does not give the limit of another task. */
#define TASK_SIZE (is_compat_task() ? TASK_SIZE_32 : TASK_SIZE_64)
#endif

#endif
