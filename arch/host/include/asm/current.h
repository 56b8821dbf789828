/* The running task on the host port: one per host thread, the boot task unless a test
 * plays another. */
#ifndef ASM_HOST_CURRENT_H
#define ASM_HOST_CURRENT_H

struct task_struct;

__BEGIN_DECLS
extern __thread struct task_struct *host_current;
__END_DECLS

static inline struct task_struct *get_current(void) { return host_current; }

#endif
