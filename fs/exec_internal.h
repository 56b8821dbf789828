// What the exec core's files share: the vector of argument or environment pointers as the
// caller handed it, and the steps one file runs for the other.
#pragma once

#include <ombri/binfmts.h>
#include <ombri/types.h>

// An argument vector: 64-bit or 32-bit user pointers, or (for a kernel thread that starts
// a program) kernel pointers, which are read directly rather than through a widened user
// access.
struct exec_arg_ptr {
	enum kind_t { native, compat, kernel } kind;
	const void *ptr;
};

__BEGIN_DECLS
int exec_common(int fd, struct filename *filename, struct exec_arg_ptr argv, struct exec_arg_ptr envp, int flags,
		struct file *file);
// The address-space switch of the point of no return (the new space becomes the task's).
int exec_switch_mm(struct mm_struct *mm);
// Kills the other threads of the group and takes over the leader's identity.
int exec_kill_other_threads(struct task_struct *tsk);
__END_DECLS
