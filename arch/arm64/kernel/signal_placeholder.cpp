// PLACEHOLDER for the return-to-user work loop, until signal frames land (that work deletes
// this file). It does the reschedule the scheduler asks for, the task work queued for the
// task, the reload of the task's FP/SIMD registers, the one signal that can be pending, the SIGKILL a group exit leaves in the other
// threads, which ends them, and the freezer's signal-less wake-up; any other work flag
// found set is work this kernel cannot do yet, and returning without it would lose it.
#include <asm/fpsimd.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/freezer.h>
#include <ombri/irqflags.h>
#include <ombri/panic.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/task.h>
#include <ombri/task_work.h>

void arm64_notify_resume(struct pt_regs *regs, unsigned long thread_flags)
{
	(void)regs;
	do {
		constexpr unsigned long known = (1UL << TIF_NEED_RESCHED) | (1UL << TIF_NOTIFY_RESUME) | (1UL << TIF_SIGPENDING) |
						 (1UL << TIF_FOREIGN_FPSTATE);
		if (thread_flags & _TIF_WORK_MASK & ~known)
			panic("return-to-user work 0x%lx is not supported yet", thread_flags & _TIF_WORK_MASK);
		// Debug exceptions and SErrors may come while the task sleeps; interrupts stay
		// masked until the switch.
		__asm__ __volatile__("msr daifclr, #(8 | 4)" ::: "memory");
		if (thread_flags & (1UL << TIF_NEED_RESCHED))
			schedule();
		if (thread_flags & (1UL << TIF_SIGPENDING)) {
			local_irq_enable();
			// Only a group exit's SIGKILL is ever sent; it ends the thread with the group.
			if (sigismember(&current->pending.signal, SIGKILL))
				do_group_exit(SIGKILL);
			// Without a signal, the freezer's wake-up: freeze here, where the task
			// holds nothing.
			clear_thread_flag(TIF_SIGPENDING);
			try_to_freeze();
		}
		if (thread_flags & (1UL << TIF_NOTIFY_RESUME)) {
			clear_thread_flag(TIF_NOTIFY_RESUME);
			local_irq_enable();
			task_work_run();
		}
		if (thread_flags & (1UL << TIF_FOREIGN_FPSTATE))
			fpsimd_restore_current_state();
		// The exit to user space runs with everything masked.
		__asm__ __volatile__("msr daifset, #0xf" ::: "memory");
		thread_flags = __atomic_load_n(&current->thread_info.flags, __ATOMIC_RELAXED);
	} while (thread_flags & _TIF_WORK_MASK);
}
