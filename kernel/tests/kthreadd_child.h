// Finding a kernel thread by name among kthreadd's children, for the in-kernel suites that
// check which threads the system made.
#pragma once

#include <ombri/kthread.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/task.h>

// The child of kthreadd named so (the newest if several), or null.
inline struct task_struct *kthreadd_child_named(const char *name)
{
	struct task_struct *found = nullptr, *c;
	read_lock(&tasklist_lock);
	list_for_each_entry(c, &kthreadd_task->children, sibling)
		if (!strcmp(c->comm, name))
			found = c;
	read_unlock(&tasklist_lock);
	return found;
}
