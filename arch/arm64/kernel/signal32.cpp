// Signal delivery for 32-bit tasks: the plain and rt frames of the 32-bit Arm layout, their
// return through the 32-bit vDSO's trampolines, and the two 32-bit return calls.
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/ptrace.h>
#include <asm/signal32.h>
#include <asm/signal_frame.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/unistd32.h>
#include <asm/vdso.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/mm_struct.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

namespace {

// Builds a signal frame on a 32-bit task's user stack, points the registers at the handler, and
// later undoes this from the same frame. Both setup functions pick an address, write registers,
// mask and VFP state to user memory, and redirect the registers only after every write has
// succeeded. Both return calls go through compat_sigreturn_common, which finds the frame again
// from r13 alone, so r13 must hold the frame's address once more when the return call is made. A
// frame that can't be restored ends in a segfault notification.
unsigned long compat_sigframe_addr(struct ksignal *ksig, struct pt_regs *regs, unsigned long framesize)
{
	unsigned long start = sigsp((u32)regs->regs[13], ksig);
	if (start < framesize)
		return 0;
	unsigned long frame = round_down(start - framesize, 8);
	if (!access_ok(user_at<u8>(frame), framesize))
		return 0;
	return frame;
}

int compat_preserve_vfp_context(struct compat_vfp_sigframe __user *frame)
{
	// The live registers first: the task's saved copy is what the record holds.
	fpsimd_signal_preserve_current_state();
	struct compat_vfp_sigframe vfp;
	compat_vfp_from_fpsimd(&vfp, &current->thread.uw.fpsimd_state);
	return copy_to_user(frame, &vfp, sizeof(vfp)) ? -EFAULT : 0;
}

int compat_restore_vfp_context(struct compat_vfp_sigframe __user *frame)
{
	struct compat_vfp_sigframe vfp;
	if (copy_from_user(&vfp, frame, sizeof(vfp)))
		return -EFAULT;
	// Starts from the task's current state because the record fills only the first 16 vector
	// registers; the rest keep their values. Working on a copy means a record with a wrong magic
	// or size changes nothing in the task.
	struct user_fpsimd_state st = current->thread.uw.fpsimd_state;
	int err = compat_fpsimd_from_vfp(&st, &vfp);
	if (!err)
		fpsimd_update_current_state(&st);
	return err;
}

int compat_setup_sigframe(struct compat_sigframe __user *sf, struct pt_regs *regs, sigset_t *set)
{
	// Zeroed first, so a field not set below reaches user space as 0 rather than as old kernel
	// stack contents.
	struct compat_sigcontext sc = {};
	u32 *r = &sc.arm_r0;
	// Indexes 0 to 14 are r0 to r12, sp and lr, which relies on these fields lying in a row from
	// arm_r0.
	for (int i = 0; i < 15; i++)
		r[i] = (u32)regs->regs[i];
	sc.arm_pc = (u32)regs->pc;
	sc.arm_cpsr = pstate_to_compat_psr(regs->pstate);
	sc.trap_no = 0;
	sc.error_code = compat_error_code(current->thread.fault_code);
	sc.fault_address = (u32)current->thread.fault_address;
	sc.oldmask = (u32)set->sig[0];
	int err = copy_to_user(&sf->uc.uc_mcontext, &sc, sizeof(sc)) ? -EFAULT : 0;
	compat_sigset_t mask;
	sigset_to_compat(&mask, set);
	err |= copy_to_user(&sf->uc.uc_sigmask, &mask, sizeof(mask)) ? -EFAULT : 0;
	auto __user *vfp = (struct compat_vfp_sigframe __user *)sf->uc.uc_regspace;
	err |= compat_preserve_vfp_context(vfp);
	// The end marker after the record.
	err |= put_user(0U, (u32 __user *)((unsigned long)vfp + sizeof(struct compat_vfp_sigframe)));
	return err;
}

void compat_setup_return(struct pt_regs *regs, struct k_sigaction *ka, bool rt, unsigned long frame, int usig)
{
	u32 handler = (u32)(unsigned long)ka->sa.sa_handler;
	// Bit 0 of the handler address selects Thumb: 0x10001 is entered in Thumb state, 0x10000 in
	// Arm state.
	bool thumb = handler & 1;
	u32 retcode;
	if (ka->sa.sa_flags & SA_RESTORER) {
		retcode = (u32)(unsigned long)ka->sa.sa_restorer;
	} else {
		void *base = current->mm->context.vdso;
		if (rt)
			retcode = (u32)(unsigned long)(thumb ? VDSO32_SYMBOL(base, __kernel_rt_sigreturn_thumb)
							   : VDSO32_SYMBOL(base, __kernel_rt_sigreturn_arm));
		else
			retcode = (u32)(unsigned long)(thumb ? VDSO32_SYMBOL(base, __kernel_sigreturn_thumb)
							   : VDSO32_SYMBOL(base, __kernel_sigreturn_arm));
		// Sets bit 0 for a Thumb trampoline, so the handler's return through lr stays in Thumb
		// state: 0x1000 becomes 0x1001. A restorer is used exactly as user space gave it.
		retcode += thumb;
	}
	regs->regs[0] = usig;
	regs->regs[13] = frame;
	regs->regs[14] = retcode;
	regs->pc = handler;
	regs->pstate = compat_handler_pstate(regs->pstate, thumb);
}

// A frame without a way back would leave the handler nowhere to return to.
bool compat_can_return(struct k_sigaction *ka)
{
	return (ka->sa.sa_flags & SA_RESTORER) || current->mm->context.vdso;
}

} // namespace

int compat_setup_frame(int usig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	unsigned long frame = compat_sigframe_addr(ksig, regs, sizeof(struct compat_sigframe));
	if (!frame || !compat_can_return(&ksig->ka))
		return 1;
	auto __user *sf = user_at<struct compat_sigframe>(frame);
	int err = put_user(COMPAT_SIGFRAME_UC_FLAGS, &sf->uc.uc_flags);
	err |= compat_setup_sigframe(sf, regs, set);
	if (err)
		return 1;
	// The registers change only here, after the frame holds their old values; a failure above
	// leaves them as they were.
	compat_setup_return(regs, &ksig->ka, false, frame, usig);
	return 0;
}

int compat_setup_rt_frame(int usig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	unsigned long frame = compat_sigframe_addr(ksig, regs, sizeof(struct compat_rt_sigframe));
	if (!frame || !compat_can_return(&ksig->ka))
		return 1;
	auto __user *rf = user_at<struct compat_rt_sigframe>(frame);
	int err = copy_siginfo_to_user32(&rf->info, &ksig->info);
	err |= put_user(0U, &rf->sig.uc.uc_flags);
	err |= put_user(0U, &rf->sig.uc.uc_link);
	err |= __compat_save_altstack(&rf->sig.uc.uc_stack, (u32)regs->regs[13]);
	err |= compat_setup_sigframe(&rf->sig, regs, set);
	if (err)
		return 1;
	compat_setup_return(regs, &ksig->ka, true, frame, usig);
	// r1 and r2 can be overwritten now because the frame already holds the interrupted values.
	regs->regs[1] = (unsigned long)&rf->info;
	regs->regs[2] = (unsigned long)&rf->sig.uc;
	return 0;
}

void compat_setup_restart_syscall(struct pt_regs *regs)
{
	// The 32-bit EABI takes the system call number from r7.
	regs->regs[7] = __NR_compat_restart_syscall;
}

namespace {

int compat_restore_sigframe(struct pt_regs *regs, struct compat_sigframe __user *sf)
{
	compat_sigset_t mask;
	if (copy_from_user(&mask, &sf->uc.uc_sigmask, sizeof(mask)))
		return -EFAULT;
	sigset_t set;
	sigset_from_compat(&set, &mask);
	// A frame edited by the handler must not be able to block SIGKILL or SIGSTOP.
	sigdelsetmask(&set, sigmask(SIGKILL) | sigmask(SIGSTOP));
	set_current_blocked(&set);

	struct compat_sigcontext sc;
	if (copy_from_user(&sc, &sf->uc.uc_mcontext, sizeof(sc)))
		return -EFAULT;
	const u32 *r = &sc.arm_r0;
	for (int i = 0; i < 15; i++)
		regs->regs[i] = r[i];
	regs->pc = sc.arm_pc;
	regs->pstate = compat_psr_to_pstate(sc.arm_cpsr);
	// Not a system call any more: nothing may restart it.
	regs->syscallno = NO_SYSCALL;
	// The CPSR came from user memory and could name a privileged mode, so the state is checked
	// before the task can run with it.
	if (!valid_user_regs(&regs->user_regs, current))
		return -EINVAL;
	if (!system_supports_fpsimd())
		return 0;
	return compat_restore_vfp_context((struct compat_vfp_sigframe __user *)sf->uc.uc_regspace);
}

long compat_sigreturn_common(bool rt)
{
	struct pt_regs *regs = current_pt_regs();
	// Drops a pending restart, so a later restart_syscall can't resume a call from before this
	// return.
	current->restart_block.fn = do_no_restart_syscall;
	unsigned long frame = (u32)regs->regs[13];
	unsigned long size = rt ? sizeof(struct compat_rt_sigframe) : sizeof(struct compat_sigframe);
	// Delivery rounds the frame down to 8 bytes (0x1004 becomes 0x1000), so an unaligned r13 can't
	// be a frame made here.
	if (frame & 7)
		goto badframe;
	if (!access_ok(user_at<u8>(frame), size))
		goto badframe;
	if (rt) {
		auto __user *rf = user_at<struct compat_rt_sigframe>(frame);
		if (compat_restore_sigframe(regs, &rf->sig))
			goto badframe;
		if (compat_restore_altstack(&rf->sig.uc.uc_stack))
			goto badframe;
	} else if (compat_restore_sigframe(regs, user_at<struct compat_sigframe>(frame))) {
		goto badframe;
	}
	// A system call's result lands in r0, so handing back the restored r0 keeps the interrupted
	// code's value from being overwritten.
	return regs->regs[0];

badframe:
	arm64_notify_segfault((u32)regs->regs[13]);
	return 0;
}

} // namespace

COMPAT_SYSCALL_DEFINE0(sigreturn)
{
	return compat_sigreturn_common(false);
}

COMPAT_SYSCALL_DEFINE0(rt_sigreturn)
{
	return compat_sigreturn_common(true);
}
