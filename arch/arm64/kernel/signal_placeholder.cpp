// PLACEHOLDER for the return-to-user work loop, until signal frames and the scheduler land
// (that work deletes this file). Nothing can raise the work flags yet; one that is found set
// is work this kernel cannot do, and returning without it would lose it.
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/panic.h>

void arm64_notify_resume(struct pt_regs *regs, unsigned long thread_flags)
{
	panic("return-to-user work 0x%lx is not supported yet", thread_flags & _TIF_WORK_MASK);
}
