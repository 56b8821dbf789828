// PLACEHOLDER: the scheduler's task dumps in their smallest form, until the scheduler's
// debugging output lands (that work deletes this file): a task's name, state and ids, and
// the stack only of the task running this code, since walking another CPU's running stack
// needs the unwinder's cross-CPU support.
#include <ombri/sched.h>
#include <ombri/sched_debug.h>
#include <ombri/printk.h>

#include "sched.h"

void sched_show_task(struct task_struct *p)
{
	pr_info("task:%-15.15s state:%#lx pid:%5d cpu:%u\n", p->comm, (unsigned long)p->state, p->pid, task_cpu(p));
	if (p == current)
		dump_stack();
}

void dump_cpu_task(int cpu)
{
	pr_info("Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_curr(cpu));
}
