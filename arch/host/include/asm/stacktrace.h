/* Call traces and register dumps on the host port: the host's frames are not the kernel's
 * to walk, so the port prints only the headers. */
#ifndef ASM_HOST_STACKTRACE_H
#define ASM_HOST_STACKTRACE_H

#include <ombri/types.h>

struct pt_regs;
struct task_struct;

__BEGIN_DECLS
void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk);
void show_regs(struct pt_regs *regs);
__END_DECLS

#endif
