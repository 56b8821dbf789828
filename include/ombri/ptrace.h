/* Access to another process as a tracer would have it: the rule that reading, writing or
 * advising another's memory is held to. */
#ifndef OMBRI_PTRACE_H
#define OMBRI_PTRACE_H

#include <ombri/types.h>

struct task_struct;

#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#define PTRACE_MODE_FSCREDS 0x08
#define PTRACE_MODE_REALCREDS 0x10
#define PTRACE_MODE_READ_FSCREDS (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

__BEGIN_DECLS
/* Whether the caller may act on task as mode says (exactly one of FSCREDS and REALCREDS) */
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
__END_DECLS

#endif
