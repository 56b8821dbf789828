// PLACEHOLDER for ending a task, until process exit lands (that work deletes this file).
// The only tasks that exist are the idle tasks, and an idle task may not exit.
#include <ombri/panic.h>
#include <ombri/sched.h>
#include <ombri/signal.h>

void do_exit(long code)
{
	if (current->pid == 0)
		panic("Attempted to kill the idle task!");
	panic("Attempted to end task %d (code %ld): task exit is not supported yet", current->pid, code);
}
