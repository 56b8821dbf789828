// The system call a task is in, read from the user registers saved at the top of its kernel
// stack. Another task is read only while it stays blocked: it is caught switched out, read,
// and must be found switched out by the same switch afterwards, else the answer could mix two
// calls.
#include <asm/boot.h>
#include <asm/ptrace.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/task_syscall.h>

namespace {

int collect_syscall(struct task_struct *target, struct syscall_info *info)
{
	*info = {};
	if (!try_get_task_stack(target)) {
		info->nr = -1;
		return 0;
	}
	const struct pt_regs *regs = task_pt_regs(target);
	info->sp = user_stack_pointer(regs);
	info->pc = instruction_pointer(regs);
	info->nr = regs->syscallno;
	if (info->nr != NO_SYSCALL) {
		// The first argument's register holds the result once the call has run.
		info->args[0] = regs->orig_x0;
		for (int i = 1; i < 6; i++)
			info->args[i] = regs->regs[i];
	}
	put_task_stack(target);
	return 0;
}

} // namespace

int task_current_syscall(struct task_struct *target, struct syscall_info *info)
{
	if (target == current)
		return collect_syscall(target, info);
	long state = __atomic_load_n(&target->state, __ATOMIC_RELAXED);
	if (!state)
		return -EAGAIN;
	unsigned long ncsw = wait_task_inactive(target, state);
	if (!ncsw || collect_syscall(target, info) || wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}
