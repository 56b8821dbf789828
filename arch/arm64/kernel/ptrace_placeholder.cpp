// PLACEHOLDER for the system-call work of tracers, seccomp and audit, until they land (that
// work deletes this file). No tracer can attach, no filter can be installed and no audit
// rule exists, so the call runs as asked and its end reports to nobody.
#include <asm/ptrace.h>
#include <asm/syscall.h>

int syscall_trace_enter(struct pt_regs *regs)
{
	return regs->syscallno;
}

void syscall_trace_exit(struct pt_regs *)
{
}
