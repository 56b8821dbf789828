// Signal delivery for 64-bit tasks and the return-to-user work loop: the frame on the user
// stack (or the alternate stack), the handler's registers, system-call restart, and
// rt_sigreturn, which takes the frame back only once every part of it has been checked.
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/fpsimd.h>
#include <asm/ptrace.h>
#include <asm/signal32.h>
#include <asm/signal_frame.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/memcontrol.h>
#include <ombri/mm_struct.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/task_work.h>
#include <ombri/uaccess.h>
#include <ombri/blk-cgroup.h>
#include <ombri/uprobes.h>
#include <asm/vdso.h>
#include <uapi/asm/ucontext.h>
#include <uapi/ombri/unistd.h>

namespace {

struct arm64_sigframe_needs task_sigframe_needs(struct task_struct *task, bool add_all)
{
	struct arm64_sigframe_needs needs = {};
	needs.esr = add_all || task->thread.fault_code;
	needs.sve = system_supports_sve();
	needs.sve_regs = add_all || test_ti_thread_flag(&task->thread_info, TIF_SVE);
	needs.sve_vl = add_all ? sve_max_vl : task_get_sve_vl(task);
	return needs;
}

// Where the frame goes: below the interrupted stack pointer or at the top of the alternate
// stack, with the frame record for unwinders right above it.
int get_sigframe(struct arm64_sigframe_layout_state *st, struct ksignal *ksig, struct pt_regs *regs)
{
	struct arm64_sigframe_needs needs = task_sigframe_needs(current, false);
	int err = arm64_sigframe_layout(st, &needs);
	if (err)
		return err;
	unsigned long top = sigsp(regs->sp, ksig);
	unsigned long sp = round_down(top - sizeof(struct frame_record), 16);
	st->next_frame = sp;
	unsigned long size = round_up(max(st->size, (unsigned long)sizeof(struct rt_sigframe)), 16);
	if (sp < size)
		return -EFAULT;
	sp -= size;
	st->sigframe = sp;
	if (!access_ok(user_at<u8>(sp), top - sp))
		return -EFAULT;
	return 0;
}

int setup_sigframe(struct arm64_sigframe_layout_state *st, struct pt_regs *regs, sigset_t *set)
{
	struct rt_sigframe __user *sf = user_at<struct rt_sigframe>(st->sigframe);
	struct frame_record __user *fr = user_at<struct frame_record>(st->next_frame);
	int err = 0;
	err |= put_user(regs->regs[29], &fr->fp);
	err |= put_user(regs->regs[30], &fr->lr);
	err |= copy_to_user(sf->uc.uc_mcontext.regs, regs->regs, sizeof(regs->regs)) ? -EFAULT : 0;
	err |= put_user(regs->sp, &sf->uc.uc_mcontext.sp);
	err |= put_user(regs->pc, &sf->uc.uc_mcontext.pc);
	err |= put_user(regs->pstate, &sf->uc.uc_mcontext.pstate);
	err |= put_user((u64)current->thread.fault_address, &sf->uc.uc_mcontext.fault_address);
	err |= copy_to_user(&sf->uc.uc_sigmask, set, sizeof(*set)) ? -EFAULT : 0;
	if (!err)
		err = arm64_sigframe_write_records(st, current);
	return err;
}

void setup_return(struct pt_regs *regs, struct k_sigaction *ka, struct arm64_sigframe_layout_state *st, int usig)
{
	regs->regs[0] = usig;
	regs->sp = st->sigframe;
	regs->regs[29] = st->next_frame;
	regs->pc = (unsigned long)ka->sa.sa_handler;
	if (ka->sa.sa_flags & SA_RESTORER)
		regs->regs[30] = (unsigned long)ka->sa.sa_restorer;
	else
		regs->regs[30] = (unsigned long)VDSO_SYMBOL(current->mm->context.vdso, __kernel_rt_sigreturn);
}

} // namespace

int arm64_setup_rt_frame(int usig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	struct arm64_sigframe_layout_state st;
	fpsimd_signal_preserve_current_state();
	if (get_sigframe(&st, ksig, regs))
		return 1;
	struct rt_sigframe __user *sf = user_at<struct rt_sigframe>(st.sigframe);
	int err = 0;
	err |= put_user(0UL, &sf->uc.uc_flags);
	err |= put_user((struct ucontext *)nullptr, &sf->uc.uc_link);
	err |= __save_altstack(&sf->uc.uc_stack, regs->sp);
	if (!err)
		err = setup_sigframe(&st, regs, set);
	if (!err) {
		// A frame without a way back would leave the handler nowhere to return to.
		if (!(ksig->ka.sa.sa_flags & SA_RESTORER) && !current->mm->context.vdso)
			return 1;
		setup_return(regs, &ksig->ka, &st, usig);
		if (ksig->ka.sa.sa_flags & SA_SIGINFO) {
			err |= copy_siginfo_to_user(&sf->info, &ksig->info);
			regs->regs[1] = (unsigned long)&sf->info;
			regs->regs[2] = (unsigned long)&sf->uc;
		}
	}
	return err ? 1 : 0;
}

namespace {

int restore_fpsimd_context(unsigned long rec, bool keep_sve)
{
	struct user_fpsimd_state st;
	int err = arm64_read_fpsimd_context(rec, &st);
	if (err)
		return err;
	if (!keep_sve)
		clear_thread_flag(TIF_SVE);
	fpsimd_update_current_state(&st);
	return 0;
}

int restore_sve_context(unsigned long rec)
{
	struct sve_context __user *sc = user_at<struct sve_context>(rec);
	struct _aarch64_ctx head;
	u16 vl;
	if (copy_from_user(&head, &sc->head, sizeof(head)) || get_user(vl, &sc->vl))
		return -EFAULT;
	if (vl != task_get_sve_vl(current))
		return -EINVAL;
	if (head.size <= sizeof(struct sve_context)) {
		clear_thread_flag(TIF_SVE);
		return 0;
	}
	unsigned long block = sve_state_size_vl(vl);
	if (head.size < SVE_SIG_REGS_OFFSET + block)
		return -EINVAL;
	// The live registers go first, so that a switch during the copy cannot write them back
	// over the buffer being filled.
	fpsimd_flush_task_state(current);
	if (sve_alloc(current))
		return -ENOMEM;
	if (copy_from_user(current->thread.sve_state, user_at<u8>(rec + SVE_SIG_REGS_OFFSET), block))
		return -EFAULT;
	set_thread_flag(TIF_SVE);
	return 0;
}

int restore_sigframe(struct pt_regs *regs, unsigned long frame)
{
	struct rt_sigframe __user *sf = user_at<struct rt_sigframe>(frame);
	sigset_t set;
	int err = copy_from_user(&set, &sf->uc.uc_sigmask, sizeof(set)) ? -EFAULT : 0;
	if (!err) {
		// SIGKILL and SIGSTOP cannot be blocked, whatever the frame says.
		sigdelsetmask(&set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		set_current_blocked(&set);
	}
	struct user_pt_regs uregs;
	err |= copy_from_user(uregs.regs, sf->uc.uc_mcontext.regs, sizeof(uregs.regs)) ? -EFAULT : 0;
	err |= get_user(uregs.sp, &sf->uc.uc_mcontext.sp);
	err |= get_user(uregs.pc, &sf->uc.uc_mcontext.pc);
	err |= get_user(uregs.pstate, &sf->uc.uc_mcontext.pstate);
	if (err)
		return -EFAULT;
	regs->user_regs = uregs;
	// Not a system call any more: nothing may restart it.
	regs->syscallno = NO_SYSCALL;
	if (!valid_user_regs(&regs->user_regs, current))
		return -EINVAL;

	struct arm64_user_ctxs user;
	err = parse_user_sigframe(&user, frame, system_supports_fpsimd(), system_supports_sve());
	if (err)
		return err;
	if (!user.fpsimd)
		return -EINVAL;
	if (user.sve) {
		err = restore_sve_context(user.sve);
		if (err)
			return err;
		return restore_fpsimd_context(user.fpsimd, test_thread_flag(TIF_SVE));
	}
	return restore_fpsimd_context(user.fpsimd, false);
}

} // namespace

SYSCALL_DEFINE0(rt_sigreturn)
{
	struct pt_regs *regs = current_pt_regs();
	current->restart_block.fn = do_no_restart_syscall;
	unsigned long frame = regs->sp;
	if (frame & 15)
		goto badframe;
	if (!access_ok(user_at<u8>(frame), sizeof(struct rt_sigframe)))
		goto badframe;
	if (restore_sigframe(regs, frame))
		goto badframe;
	if (restore_altstack(&user_at<struct rt_sigframe>(frame)->uc.uc_stack))
		goto badframe;
	return regs->regs[0];

badframe:
	arm64_notify_segfault(regs->sp);
	return 0;
}

namespace {

bool is_restart_error(int ret)
{
	return ret == -ERESTARTNOHAND || ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTART_RESTARTBLOCK;
}

void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
	sigset_t *oldset = sigmask_to_save();
	int usig = ksig->sig;
	int ret;
	if (is_compat_task()) {
		if (ksig->ka.sa.sa_flags & SA_SIGINFO)
			ret = compat_setup_rt_frame(usig, ksig, oldset, regs);
		else
			ret = compat_setup_frame(usig, ksig, oldset, regs);
	} else {
		ret = arm64_setup_rt_frame(usig, ksig, oldset, regs);
	}
	// The handler's registers must be a valid user state too.
	ret |= !valid_user_regs(&regs->user_regs, current);
	signal_setup_done(ret, ksig, test_thread_flag(TIF_SINGLESTEP));
}

} // namespace

void arm64_do_signal(struct pt_regs *regs)
{
	unsigned long continue_addr = 0, restart_addr = 0;
	int retval = 0;
	bool syscall = in_syscall(regs);
	struct ksignal ksig;

	if (syscall) {
		continue_addr = regs->pc;
		restart_addr = continue_addr - (compat_thumb_mode(regs) ? 2 : 4);
		retval = (int)regs->regs[0];
		regs->syscallno = NO_SYSCALL;
		if (is_restart_error(retval)) {
			regs->regs[0] = regs->orig_x0;
			regs->pc = restart_addr;
		}
	}

	if (get_signal(&ksig)) {
		// A handler interrupts the call unless it asked for restarts (and a debugger did
		// not move the PC meanwhile).
		if (regs->pc == restart_addr &&
		    (retval == -ERESTARTNOHAND || retval == -ERESTART_RESTARTBLOCK ||
		     (retval == -ERESTARTSYS && !(ksig.ka.sa.sa_flags & SA_RESTART)))) {
			regs->regs[0] = is_compat_task() ? (u64)(u32)-EINTR : (u64)-EINTR;
			regs->pc = continue_addr;
		}
		handle_signal(&ksig, regs);
		return;
	}

	if (syscall && regs->pc == restart_addr) {
		if (retval == -ERESTART_RESTARTBLOCK) {
			if (is_compat_task())
				compat_setup_restart_syscall(regs);
			else
				regs->regs[8] = __NR_restart_syscall;
		}
		user_rewind_single_step(current);
	}
	restore_saved_sigmask();
}

void arm64_notify_resume(struct pt_regs *regs, unsigned long thread_flags)
{
	do {
		if (thread_flags & (1UL << TIF_FSCHECK)) {
			if (current_thread_info()->addr_limit != USER_DS) {
				printk(KERN_CRIT "Invalid address limit on user-mode return\n");
				BUG();
			}
			clear_thread_flag(TIF_FSCHECK);
		}
		if (thread_flags & (1UL << TIF_NEED_RESCHED)) {
			// Debug exceptions, SErrors and FIQs may come while the task sleeps;
			// interrupts stay masked until the switch.
			__asm__ __volatile__("msr daifclr, #(8 | 4 | 1)" ::: "memory");
			schedule();
		} else {
			__asm__ __volatile__("msr daif, xzr" ::: "memory");
			if (thread_flags & (1UL << TIF_UPROBE))
				uprobe_notify_resume(regs);
			if (thread_flags & (1UL << TIF_SIGPENDING))
				arm64_do_signal(regs);
			if (thread_flags & (1UL << TIF_NOTIFY_RESUME)) {
				clear_thread_flag(TIF_NOTIFY_RESUME);
				smp_mb();
				if (current->task_works)
					task_work_run();
				mem_cgroup_handle_over_high();
				blkcg_maybe_throttle_current();
			}
			if (thread_flags & (1UL << TIF_FOREIGN_FPSTATE))
				fpsimd_restore_current_state();
		}
		// The exit to user space runs with everything masked.
		__asm__ __volatile__("msr daifset, #0xf" ::: "memory");
		thread_flags = __atomic_load_n(&current->thread_info.flags, __ATOMIC_RELAXED);
	} while (thread_flags & _TIF_WORK_MASK);
}

namespace {

// The smallest signal stack a handler can run on: the largest frame this system can build,
// with room above it for the frame record and its alignment.
int __init minsigstksz_setup()
{
	struct arm64_sigframe_layout_state st;
	struct arm64_sigframe_needs all = task_sigframe_needs(current, true);
	if (WARN_ON(arm64_sigframe_layout(&st, &all)))
		return 0;
	signal_minsigstksz = round_up(max(st.size, (unsigned long)sizeof(struct rt_sigframe)), 16) + 32;
	return 0;
}

} // namespace
arch_initcall(minsigstksz_setup);
