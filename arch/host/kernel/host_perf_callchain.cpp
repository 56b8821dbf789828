// Call chains on the host port: the host's frames are not the kernel's or a user task's
// to walk, so a chain holds the sampled instruction pointer of a user frame only.
#include <ombri/perf_event.h>
#include <asm/ptrace.h>

void perf_callchain_user(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs)
{
	perf_callchain_store(entry, regs->pc);
}

void perf_callchain_kernel(struct perf_callchain_entry_ctx *, struct pt_regs *) {}
