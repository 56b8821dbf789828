// PLACEHOLDER for the kernel-thread creator, until kernel threads land (that work replaces
// this file): kthread_create_on_node makes its threads itself and hands them to kthreadd as
// its children, so no request ever reaches kthreadd, which sleeps for ever. It ignores
// SIGCHLD, so its children are reaped as they end.
#include <ombri/kthread.h>
#include <ombri/signal_struct.h>

struct task_struct *kthreadd_task;

int kthreadd(void *unused)
{
	(void)unused;
	current->sighand->action[SIGCHLD - 1].handler = SIG_IGN;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}
