// PLACEHOLDER for the return-to-user work loop, until signal frames land (that work deletes
// this file). The one work it can do is the reschedule the scheduler asks for; any other work
// flag found set is work this kernel cannot do yet, and returning without it would lose it.
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/irqflags.h>
#include <ombri/panic.h>
#include <ombri/sched.h>

void arm64_notify_resume(struct pt_regs *regs, unsigned long thread_flags)
{
	(void)regs;
	do {
		if (!(thread_flags & (1UL << TIF_NEED_RESCHED)))
			panic("return-to-user work 0x%lx is not supported yet", thread_flags & _TIF_WORK_MASK);
		// Debug exceptions and SErrors may come while the task sleeps; interrupts stay
		// masked until the switch.
		__asm__ __volatile__("msr daifclr, #(8 | 4)" ::: "memory");
		schedule();
		// The exit to user space runs with everything masked.
		__asm__ __volatile__("msr daifset, #0xf" ::: "memory");
		thread_flags = __atomic_load_n(&current->thread_info.flags, __ATOMIC_RELAXED);
	} while (thread_flags & _TIF_WORK_MASK);
}
