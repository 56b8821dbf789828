// PLACEHOLDER for the kernel-thread creator, until kernel threads land (that work replaces
// this file): kthread_create_on_node makes its threads itself, so no request ever reaches
// kthreadd, which sleeps for ever.
#include <ombri/kthread.h>

struct task_struct *kthreadd_task;

int kthreadd(void *unused)
{
	(void)unused;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}
