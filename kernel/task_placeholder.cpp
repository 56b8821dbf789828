// PLACEHOLDER: the one task helper boot needs before process creation lands (that work
// moves it next to the task allocator and deletes this file).
#include <ombri/sched.h>

void set_task_stack_end_magic(struct task_struct *tsk)
{
	// The lowest word of the stack: an overflow that runs over it is caught when it is checked.
	*end_of_stack(tsk) = STACK_END_MAGIC;
}
