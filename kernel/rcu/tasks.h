/* Tasks RCU's thread, started by the core initcall that ends RCU's boot phase. */
#ifndef KERNEL_RCU_TASKS_H
#define KERNEL_RCU_TASKS_H

#include <ombri/compiler.h>

struct task_struct;

__BEGIN_DECLS
extern struct task_struct *rcu_tasks_kthread_ptr;
void rcu_spawn_tasks_kthread(void);
__END_DECLS

#endif
