/* Shadow call stacks of tasks.
 *
 * PLACEHOLDER until process creation lands (that work moves these next to the task allocator
 * and deletes this header and kernel/scs_placeholder.cpp): a task's shadow call stack is one
 * page from the slab allocator, its last word an end marker that the thread switch checks. */
#ifndef OMBRI_SCS_H
#define OMBRI_SCS_H

#include <ombri/types.h>

#define SCS_SIZE 4096UL
#define SCS_END_MAGIC 0x5f6UL

struct task_struct;

__BEGIN_DECLS
/* Gives the task a fresh shadow call stack; 0 or -ENOMEM. */
int scs_prepare(struct task_struct *tsk, int node);
void scs_release(struct task_struct *tsk);
/* True when the end marker of the task's shadow call stack has been overwritten. */
bool scs_corrupted(struct task_struct *tsk);
__END_DECLS

#endif
