// PLACEHOLDER for the return-to-user work loop, until signal frames land (that work deletes
// this file). It does the reschedule the scheduler asks for, the task work queued for the
// task, and the delivery loop for signals without a handler (exits, stops, ignored ones)
// and the freezer's signal-less wake-up; a signal with a handler is a failed delivery
// (SIGSEGV), as no frame can be built yet. Any other work flag found set is work this
// kernel cannot do yet, and returning without it would lose it.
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
		constexpr unsigned long known = (1UL << TIF_NEED_RESCHED) | (1UL << TIF_NOTIFY_RESUME) | (1UL << TIF_SIGPENDING);
		if (thread_flags & _TIF_WORK_MASK & ~known)
			panic("return-to-user work 0x%lx is not supported yet", thread_flags & _TIF_WORK_MASK);
		// Debug exceptions and SErrors may come while the task sleeps; interrupts stay
		// masked until the switch.
		__asm__ __volatile__("msr daifclr, #(8 | 4)" ::: "memory");
		if (thread_flags & (1UL << TIF_NEED_RESCHED))
			schedule();
		if (thread_flags & (1UL << TIF_SIGPENDING)) {
			local_irq_enable();
			// Default actions (exit, stop, ignore) and the freezer's wake-up are the
			// delivery loop's; a handler needs a frame, which cannot be built yet, and
			// that is a failed delivery.
			struct ksignal ksig;
			if (get_signal(&ksig))
				signal_setup_done(1, &ksig, 0);
			else
				restore_saved_sigmask();
		}
		if (thread_flags & (1UL << TIF_NOTIFY_RESUME)) {
			clear_thread_flag(TIF_NOTIFY_RESUME);
			local_irq_enable();
			task_work_run();
		}
		// The exit to user space runs with everything masked.
		__asm__ __volatile__("msr daifset, #0xf" ::: "memory");
		thread_flags = __atomic_load_n(&current->thread_info.flags, __ATOMIC_RELAXED);
	} while (thread_flags & _TIF_WORK_MASK);
}
