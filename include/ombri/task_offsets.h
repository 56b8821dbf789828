/* Offsets into the task record that the assembly uses; checked against the record in
 * <ombri/sched.h>. */
#ifndef OMBRI_TASK_OFFSETS_H
#define OMBRI_TASK_OFFSETS_H

#define TI_FLAGS 0
#define TI_ADDR_LIMIT 8
#define TI_TTBR0 16
#define TI_PREEMPT 24
#define TI_SCS_SP 32
#define TSK_STACK 48
/* The task's state word: only tools/check-barriers reads it, in the arm64 image. */
#define TSK_STATE 1152
/* The saved callee registers of a switched-out task (thread.cpu_context). */
#define TSK_THREAD_CPU_CONTEXT 96
/* The RCU reader's nesting count and special word, read by the inline read side. */
#define TSK_RCU_READ_LOCK_NESTING 88
#define TSK_RCU_READ_UNLOCK_SPECIAL 92

#endif
