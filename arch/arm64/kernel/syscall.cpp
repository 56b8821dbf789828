// System-call dispatch: recording the call in the frame, bounding the number, calling the
// handler of the task's table, and choosing the fast or the slow way back.
#include <asm/cpufeature.h>
#include <asm/esr.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/unistd32.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <uapi/ombri/unistd.h>

namespace {

bool has_syscall_work(unsigned long flags)
{
	return flags & _TIF_SYSCALL_WORK;
}

// All ones only when idx < size, computed without a branch the CPU could mispredict.
unsigned long array_index_mask_nospec(unsigned long idx, unsigned long size)
{
	unsigned long mask;
	__asm__ __volatile__("cmp %1, %2\n\t"
			     "sbc %0, xzr, xzr\n\t"
			     "csdb"
			     : "=r"(mask) : "r"(idx), "Ir"(size) : "cc");
	return mask;
}

void local_daif_restore_all()
{
	__asm__ __volatile__("msr daif, xzr" ::: "memory");
}

void local_daif_mask()
{
	__asm__ __volatile__("msr daifset, #0xf" ::: "memory");
}

unsigned long thread_flags(struct task_struct *tsk)
{
	return READ_ONCE(tsk->thread_info.flags);
}

// The handler's result for a call of a task of the given width, before it is stored.
// Everything below is inlined into the entries, so that an untraced call makes no call
// besides its handler's.
__always_inline long call_handler(struct pt_regs *regs, int scno,
						const syscall_fn_t *table, bool compat)
{
	unsigned long nr = (unsigned int)scno;
	unsigned long size = compat ? __NR_compat_syscalls : __NR_syscalls;
	if (likely(nr < size)) {
		nr &= array_index_mask_nospec(nr, size);
		return table[nr](regs);
	}
	return compat ? syscall_ni_fallback(regs, scno) : -ENOSYS;
}

__always_inline void store_result(struct pt_regs *regs, long ret, unsigned long flags)
{
	if (flags & _TIF_32BIT)
		ret = (unsigned int)ret;
	regs->regs[0] = (u64)ret;
}

// A call with system-call work at entry: the tracer, seccomp and audit see it both ways.
noinline void dispatch_traced(struct pt_regs *regs, int scno, const syscall_fn_t *table)
{
	if (scno == NO_SYSCALL)
		regs->regs[0] = is_compat_task() ? (u64)(u32)-ENOSYS : (u64)-ENOSYS;
	scno = syscall_trace_enter(regs);
	if (scno != NO_SYSCALL)
		syscall_invoke(regs, scno, table);
	syscall_trace_exit(regs);
}

__always_inline void dispatch(struct pt_regs *regs, int scno, const syscall_fn_t *table)
{
	struct task_struct *tsk = current;
	unsigned long flags = thread_flags(tsk);

	regs->orig_x0 = regs->regs[0];
	regs->syscallno = scno;
	// The single-step erratum step belongs to CPUs this kernel does not run on yet.

	local_daif_restore_all();
	if (unlikely(has_syscall_work(flags))) {
		dispatch_traced(regs, scno, table);
		return;
	}

	long ret = call_handler(regs, scno, table, flags & _TIF_32BIT);

	// The second read serves both the result's width (an exec may have changed it) and
	// the choice of the way back.
	local_daif_mask();
	flags = thread_flags(tsk);
	store_result(regs, ret, flags);
	if (likely(!(flags & (_TIF_SYSCALL_WORK | _TIF_SINGLESTEP))))
		return;
	local_daif_restore_all();
	syscall_trace_exit(regs);
}

} // namespace

long sys_ni_syscall(const struct pt_regs *)
{
	return -ENOSYS;
}

void syscall_invoke(struct pt_regs *regs, int scno, const syscall_fn_t *table)
{
	long ret = call_handler(regs, scno, table, is_compat_task());
	store_result(regs, ret, thread_flags(current));
}

long syscall_ni_fallback(struct pt_regs *regs, int scno)
{
	if (is_compat_task()) {
		long ret = compat_arm_private_call(regs, scno);
		if (ret != -ENOSYS)
			return ret;
	}
	return -ENOSYS;
}

long compat_arm_private_call(struct pt_regs *regs, int scno)
{
	switch (scno) {
	case __ARM_NR_compat_set_tls:
		current->thread.uw.tp_value = (u32)regs->regs[0];
		// The register must be written before the return so that the task sees it.
		write_sysreg(current->thread.uw.tp_value, tpidrro_el0);
		return 0;
	case __ARM_NR_compat_cacheflush: {
		unsigned long start = (u32)regs->regs[0], end = (u32)regs->regs[1];
		if (end < start || regs->regs[2] & 0xffffffffUL)
			return -EINVAL;
		if (end > TASK_SIZE_32)
			return -EFAULT;
		// Cache maintenance by user address needs the user-access routines of the cache
		// code, which have not landed: report the call as unsupported rather than pretend.
		return -ENOSYS;
	}
	default:
		break;
	}
	if ((unsigned int)scno < __ARM_NR_COMPAT_END)
		return -ENOSYS;

	unsigned long pc = regs->pc - (compat_thumb_mode(regs) ? 2 : 4);
	arm64_notify_die("Oops - bad compat syscall(2)", regs, SIGILL, ILL_ILLTRP, pc, 0);
	return 0;
}

void el0_svc_dispatch(struct pt_regs *regs, int scno, const syscall_fn_t *table)
{
	dispatch(regs, scno, table);
}

void el0_svc_entry(struct pt_regs *regs)
{
	if (system_supports_sve()) {
		// The task's SVE state is discarded at a call: its next SVE use traps again.
		clear_thread_flag(TIF_SVE);
		u64 cpacr = read_sysreg(cpacr_el1);
		if (cpacr & (1UL << 17))
			write_sysreg(cpacr & ~(1UL << 17), cpacr_el1);
	}
	dispatch(regs, (int)(u32)regs->regs[8], sys_call_table);
}

void el0_svc_compat_entry(struct pt_regs *regs)
{
	dispatch(regs, (int)(u32)regs->regs[7], compat_sys_call_table);
}
