// PLACEHOLDER: see <ombri/sched_task.h>.
#include <ombri/sched_task.h>
#include <ombri/err.h>
#include <ombri/kernel.h>
#include <ombri/kthread.h>
#include <ombri/memblock.h>
#include <ombri/signal_struct.h>

// The group record of the boot task; kernel threads share it until they get their own.
struct signal_struct init_signals = {
	.pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
	.rlim = {[0 ... RLIM_NLIMITS - 1] = {RLIM_INFINITY, RLIM_INFINITY}},
};

pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	// Nothing to share yet: there are no file tables or file-system contexts.
	(void)flags;
	struct task_struct *p = kthread_create_on_node(fn, arg, NUMA_NO_NODE, "%s", current->comm);
	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);
	pid_t pid = p->pid;
	wake_up_process(p);
	put_task_struct(p);
	return pid;
}
