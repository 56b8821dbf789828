// PLACEHOLDER for ending a task, until process exit lands (that work deletes this file).
// Only kernel tasks exist: one that ends gives up its CPU for good; an idle task may not.
#include <ombri/panic.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/signal.h>

void do_exit(long code)
{
	if (!scheduler_started || is_idle_task(current))
		panic("Attempted to kill the idle task!");
	// The init thread is the whole of the global init's thread group.
	if (current->pid == 1)
		panic("Attempted to kill init! exitcode=0x%08x\n", (unsigned int)code);
	current->flags |= PF_EXITING;
	// The last switch away runs with preemption off, as every call into the scheduler does.
	preempt_disable();
	do_task_dead();
}
