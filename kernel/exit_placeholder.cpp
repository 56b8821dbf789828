// PLACEHOLDER for ending a task, until process exit lands (that work deletes this file).
// Only kernel tasks exist: one that ends gives up its CPU for good; an idle task may not.
#include <ombri/panic.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/signal.h>

void do_exit(long code)
{
	(void)code;
	if (!scheduler_started || is_idle_task(current))
		panic("Attempted to kill the idle task!");
	current->flags |= PF_EXITING;
	preempt_disable();
	do_task_dead();
}
