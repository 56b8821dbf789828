/* What a task is doing at the system-call boundary, as its saved user registers tell. */
#ifndef OMBRI_TASK_SYSCALL_H
#define OMBRI_TASK_SYSCALL_H

#include <ombri/types.h>

struct task_struct;

struct syscall_info {
	u64 sp;
	u64 pc;
	long nr;       /* -1 when the task is not inside a system call */
	u64 args[6];
};

__BEGIN_DECLS
/* The system call the task is in, its arguments and user stack and program counters. A task
 * other than the caller must stay blocked while it is read: -EAGAIN when it runs or woke. */
int task_current_syscall(struct task_struct *target, struct syscall_info *info);
__END_DECLS

#endif
