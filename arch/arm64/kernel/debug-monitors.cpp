// The debug monitors: MDSCR_EL1's enables counted per CPU, software step for the kernel and
// for user tasks, and the hook lists that step and BRK exceptions are offered to.
#include "../include/asm/boot.h"
#include <asm/cpufeature.h>
#include <asm/debug-monitors.h>
#include <asm/debug_regs.h>
#include <asm/esr.h>
#include <asm/hw_breakpoint.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/bug.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/signal.h>
#include <ombri/spinlock.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

namespace {

// Offers step and BRK exceptions to registered hooks and manages the state that makes them fire.
// debug_traps_init installs the two handlers; each picks a user or kernel hook list by the
// interrupted mode, and an exception no hook handles becomes a SIGTRAP for a user task or a
// warning for the kernel. Kernel stepping writes MDSCR_EL1 and takes a counted enable, to be
// undone on the same CPU. User stepping here changes only TIF_SINGLESTEP and the SS bit in the
// saved pstate.
constexpr unsigned ID_AA64DFR0_DEBUGVER_SHIFT = 0;

// Every enable counts in debug_mde_refs, and those for EL1 count in debug_kde_refs as well.
DEFINE_PER_CPU(int, debug_mde_refs);
DEFINE_PER_CPU(int, debug_kde_refs);

// The lock orders writers of all four lists; readers walk them under RCU in exception
// context.
DEFINE_SPINLOCK(debug_hook_lock);
LIST_HEAD(user_step_hook);
LIST_HEAD(kernel_step_hook);
LIST_HEAD(user_break_hook);
LIST_HEAD(kernel_break_hook);

// A read-modify-write of the executing CPU's register, so the caller must not migrate in between.
void mdscr_set(u32 bits)
{
	mdscr_write(mdscr_read() | bits);
}

void mdscr_clear(u32 bits)
{
	mdscr_write(mdscr_read() & ~bits);
}

// Returns the new count, so 1 marks the first user; in ref_dec 0 marks the last one gone.
int ref_inc(int *ref)
{
	return __atomic_add_fetch(ref, 1, __ATOMIC_RELAXED);
}

int ref_dec(int *ref)
{
	return __atomic_sub_fetch(ref, 1, __ATOMIC_RELAXED);
}

// The newest hook comes first, so that a later, more specific claimant is asked first.
void register_hook(struct list_head *head, struct list_head *node)
{
	spin_lock(&debug_hook_lock);
	node->next = head->next;
	node->prev = head;
	// Published with release order, so that a reader who finds the node also sees its next
	// pointer. The neighbour's prev can follow later because RCU readers walk forward only.
	__atomic_store_n(&head->next, node, __ATOMIC_RELEASE);
	node->next->prev = node;
	spin_unlock(&debug_hook_lock);
}

// Once this returns the hook runs nowhere, and its owner may free it.
void unregister_hook(struct list_head *node)
{
	spin_lock(&debug_hook_lock);
	list_del_rcu(node);
	spin_unlock(&debug_hook_lock);
	// Waits for readers that may still stand on the node. It can sleep, so it comes after the
	// unlock, and callers must be able to sleep.
	synchronize_rcu();
}

// Hooks are asked in turn until one returns DBG_HOOK_HANDLED. Otherwise the result is that of the
// last one asked, or DBG_HOOK_ERROR for an empty list.
int call_step_hook(struct pt_regs *regs, unsigned int esr)
{
	struct list_head *list = user_mode(regs) ? &user_step_hook : &kernel_step_hook;
	struct step_hook *hook;
	int retval = DBG_HOOK_ERROR;
	rcu_read_lock();
	list_for_each_entry_rcu(hook, list, node) {
		retval = hook->fn(regs, esr);
		if (retval == DBG_HOOK_HANDLED)
			break;
	}
	rcu_read_unlock();
	return retval;
}

// Of the hooks matching the immediate, the last in the list: the first registered.
int call_break_hook(struct pt_regs *regs, unsigned int esr)
{
	struct list_head *list = user_mode(regs) ? &user_break_hook : &kernel_break_hook;
	struct break_hook *hook;
	int (*fn)(struct pt_regs *, unsigned int) = nullptr;
	unsigned int comment = esr & ESR_ELx_BRK64_ISS_COMMENT_MASK;
	rcu_read_lock();
	// Bits set in mask are ignored: with imm 0x900 and mask 0xff, BRK 0x9ab reduces to 0x900 and
	// matches. An imm with a bit inside its own mask can never match.
	list_for_each_entry_rcu(hook, list, node) {
		if ((comment & ~(unsigned int)hook->mask) == hook->imm)
			fn = hook->fn;
	}
	rcu_read_unlock();
	// Just one hook is called; if it declines, no other match is tried.
	return fn ? fn(regs, esr) : DBG_HOOK_ERROR;
}

void send_user_sigtrap(struct pt_regs *regs, int si_code)
{
	if (WARN_ON(!user_mode(regs)))
		return;
	if (interrupts_enabled(regs))
		local_irq_enable();
	arm64_force_sig_fault(SIGTRAP, si_code, instruction_pointer(regs), "User debug trap");
}

} // namespace

// Set by "nodebugmon". enable_debug_monitors then goes on counting, so that enables and disables
// stay balanced, but sets no bits.
int debug_disabled;

int early_debug_disable(char *)
{
	debug_disabled = 1;
	return 0;
}
early_param("nodebugmon", early_debug_disable);

u8 debug_monitors_arch(void)
{
	return (u8)((read_sanitised_ftr_reg(SYS_ID_AA64DFR0_EL1) >> ID_AA64DFR0_DEBUGVER_SHIFT) & 0xf);
}

// The register is written only when a count goes from 0 to 1. An EL0 user sets MDE; an EL1 user
// after it brings the counts to 2 and 1 and adds only KDE. Preemption must be off, as counts and
// register belong to one CPU.
void enable_debug_monitors(int el)
{
	u32 enable = 0;
	WARN_ON(preemptible());
	if (ref_inc(this_cpu_ptr(&debug_mde_refs)) == 1)
		enable = DBG_MDSCR_MDE;
	if (el == DBG_ACTIVE_EL1 && ref_inc(this_cpu_ptr(&debug_kde_refs)) == 1)
		enable |= DBG_MDSCR_KDE;
	if (enable && !debug_disabled)
		mdscr_set(enable);
}

// Must be given the same el as the matching enable. With counts of 2 and 1, dropping the EL1 user
// clears KDE and leaves MDE on for the other.
void disable_debug_monitors(int el)
{
	u32 disable = 0;
	WARN_ON(preemptible());
	if (ref_dec(this_cpu_ptr(&debug_mde_refs)) == 0)
		disable = DBG_MDSCR_MDE;
	if (el == DBG_ACTIVE_EL1 && ref_dec(this_cpu_ptr(&debug_kde_refs)) == 0)
		disable |= DBG_MDSCR_KDE;
	if (disable)
		mdscr_clear(disable);
}

// All three parts are needed: SS in the saved pstate lets one instruction run after the return,
// MDSCR's SS turns stepping on, and KDE admits debug exceptions from EL1. regs must be the frame
// that is returned through.
void kernel_enable_single_step(struct pt_regs *regs)
{
	WARN_ON(!irqs_disabled());
	regs->pstate |= PSR_SS_BIT;
	mdscr_set(DBG_MDSCR_SS);
	enable_debug_monitors(DBG_ACTIVE_EL1);
}

void kernel_disable_single_step(void)
{
	WARN_ON(!irqs_disabled());
	mdscr_clear(DBG_MDSCR_SS);
	disable_debug_monitors(DBG_ACTIVE_EL1);
}

int kernel_active_single_step(void)
{
	WARN_ON(!irqs_disabled());
	return mdscr_read() & DBG_MDSCR_SS;
}

// A task already being stepped is left alone, so a second call does not re-arm the SS bit;
// user_rewind_single_step does that.
void user_enable_single_step(struct task_struct *task)
{
	if (test_ti_thread_flag(&task->thread_info, TIF_SINGLESTEP))
		return;
	set_ti_thread_flag(&task->thread_info, TIF_SINGLESTEP);
	task_pt_regs(task)->pstate |= PSR_SS_BIT;
}

void user_disable_single_step(struct task_struct *task)
{
	clear_ti_thread_flag(&task->thread_info, TIF_SINGLESTEP);
}

// With SS set again, one more instruction runs before the next step exception.
void user_rewind_single_step(struct task_struct *task)
{
	if (test_ti_thread_flag(&task->thread_info, TIF_SINGLESTEP))
		task_pt_regs(task)->pstate |= PSR_SS_BIT;
}

// With SS clear, the step exception is taken on return to the task before another instruction
// runs.
void user_fastforward_single_step(struct task_struct *task)
{
	if (test_ti_thread_flag(&task->thread_info, TIF_SINGLESTEP))
		task_pt_regs(task)->pstate &= ~(u64)PSR_SS_BIT;
}

// The flag decides in both directions, so whatever SS value regs arrived with is overwritten.
void user_regs_reset_single_step(struct user_pt_regs *regs, struct task_struct *task)
{
	if (test_ti_thread_flag(&task->thread_info, TIF_SINGLESTEP))
		regs->pstate |= PSR_SS_BIT;
	else
		regs->pstate &= ~(u64)PSR_SS_BIT;
}

// The list matters only when registering; removal needs just the node.
void register_user_step_hook(struct step_hook *hook) { register_hook(&user_step_hook, &hook->node); }
void unregister_user_step_hook(struct step_hook *hook) { unregister_hook(&hook->node); }
void register_kernel_step_hook(struct step_hook *hook) { register_hook(&kernel_step_hook, &hook->node); }
void unregister_kernel_step_hook(struct step_hook *hook) { unregister_hook(&hook->node); }
void register_user_break_hook(struct break_hook *hook) { register_hook(&user_break_hook, &hook->node); }
void unregister_user_break_hook(struct break_hook *hook) { unregister_hook(&hook->node); }
void register_kernel_break_hook(struct break_hook *hook) { register_hook(&kernel_break_hook, &hook->node); }
void unregister_kernel_break_hook(struct break_hook *hook) { unregister_hook(&hook->node); }

// Suspended breakpoints are tried first, then hooks, then the signal or warning. Every path
// returns 0, whereas brk_handler returns -EFAULT for an unclaimed kernel BRK.
int single_step_handler(unsigned long, unsigned int esr, struct pt_regs *regs)
{
	// The step that carried a hit breakpoint or watchpoint over its instruction is done.
	if (!reinstall_suspended_bps(regs))
		return 0;
	if (call_step_hook(regs, esr) == DBG_HOOK_HANDLED)
		return 0;
	if (user_mode(regs)) {
		send_user_sigtrap(regs, TRAP_TRACE);
		// Other steppers than a tracer go on stepping; a tracer stops the step itself.
		user_rewind_single_step(current);
	} else {
		pr_warn("Unexpected kernel single-step exception at EL1\n");
		// The code is returned to, still stepping.
		regs->pstate |= PSR_SS_BIT;
	}
	return 0;
}

int brk_handler(unsigned long, unsigned int esr, struct pt_regs *regs)
{
	if (call_break_hook(regs, esr) == DBG_HOOK_HANDLED)
		return 0;
	if (user_mode(regs)) {
		send_user_sigtrap(regs, TRAP_BRKPT);
		return 0;
	}
	pr_warn("Unexpected kernel BRK exception at EL1\n");
	return -EFAULT;
}

// Recognises a breakpoint by reading the instruction at the PC. -EFAULT covers a caller not in
// compat user mode, an unreadable instruction and one that is no breakpoint; no signal is sent
// then.
int aarch32_break_handler(struct pt_regs *regs)
{
	if (!compat_user_mode(regs))
		return -EFAULT;
	bool bp = false;
	void __user *pc = (void __user *)user_untag(instruction_pointer(regs));
	if (compat_thumb_mode(regs)) {
		u16 half;
		if (get_user(half, (u16 __user *)pc))
			return -EFAULT;
		// A 32-bit Thumb instruction is two halfwords. The second is read only after the first
		// matches, so a 16-bit one at the end of a page does not fault on the next.
		if (half == AARCH32_BREAK_THUMB2_LO) {
			if (get_user(half, (u16 __user *)pc + 1))
				return -EFAULT;
			bp = half == AARCH32_BREAK_THUMB2_HI;
		} else {
			bp = half == AARCH32_BREAK_THUMB;
		}
	} else {
		u32 arm;
		if (get_user(arm, (u32 __user *)pc))
			return -EFAULT;
		// The top four bits hold the ARM condition and are masked off, so the breakpoint matches
		// under any condition.
		bp = (arm & ~0xf0000000U) == AARCH32_BREAK_ARM;
	}
	if (!bp)
		return -EFAULT;
	send_user_sigtrap(regs, TRAP_BRKPT);
	return 0;
}

int debug_traps_init(void)
{
	hook_debug_fault_code(DBG_ESR_EVT_HWSS, single_step_handler, SIGTRAP, TRAP_TRACE, "single-step handler");
	hook_debug_fault_code(DBG_ESR_EVT_BRK, brk_handler, SIGTRAP, TRAP_BRKPT, "ptrace BRK handler");
	return 0;
}
arch_initcall(debug_traps_init);

// A CPU comes out of reset with the OS lock set, which holds every debug event back.
int clear_os_lock(unsigned int)
{
	debug_clear_os_lock();
	return 0;
}

int debug_monitors_init(void)
{
	// The callback runs on the CPUs already online and on each one that comes up later. There is
	// no teardown to do.
	return cpuhp_setup_state(CPUHP_AP_ARM64_DEBUG_MONITORS_STARTING, "arm64/debug_monitors:starting",
				 clear_os_lock, nullptr);
}
postcore_initcall(debug_monitors_init);
