// What the host port can tell of another task's kernel context: nothing. Every task runs on
// a host thread whose frames are the host compiler's, not kernel frame records, and whose
// user registers are never saved by an exception entry. So no wait channel is known, no
// return address can be saved, and the current system call cannot be determined.
#include <asm/processor.h>
#include <ombri/errno.h>
#include <ombri/stacktrace.h>
#include <ombri/task_syscall.h>

unsigned long get_wchan(struct task_struct *p) { return 0; }

unsigned int stack_trace_save_tsk(struct task_struct *task, unsigned long *store, unsigned int size,
				  unsigned int skipnr)
{
	return 0;
}

int task_current_syscall(struct task_struct *target, struct syscall_info *info) { return -EAGAIN; }
