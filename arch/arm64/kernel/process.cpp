// The architecture half of the thread model: the register state of a new thread, the
// thread switch, the per-thread TLS and tagged-address controls, exec's reset, wait
// channels and the idle entry.
#include <asm/processor.h>
#include <asm/spectre.h>
#include <ombri/notifier.h>
#include <ombri/smp_ipi.h>
#include <ombri/zrm_rtb.h>
#include <ombri/mman.h>
#include <ombri/notifier.h>
#include <ombri/task.h>

#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/hw_breakpoint.h>
#include <asm/page.h>
#include <asm/process_trace.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/switch_to.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <ombri/cpu.h>
#include <ombri/errno.h>
#include <ombri/perf_event.h>
#include <ombri/ptrace.h>
#include <ombri/irqflags.h>
#include <ombri/panic.h>
#include <ombri/random.h>
#include <ombri/efi.h>
#include <ombri/reboot.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <uapi/ombri/personality.h>
#include <ombri/scs.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <uapi/ombri/sched.h>

DEFINE_TRACE(virelan_vh_show_regs, TP_PROTO(struct pt_regs *regs), TP_ARGS(regs));
DEFINE_TRACE(virelan_vh_is_fpsimd_save, TP_PROTO(struct task_struct *prev, struct task_struct *next),
	     TP_ARGS(prev, next));

int tagged_addr_disabled;

namespace {

constexpr u64 PSR_AA32_SSBS_BIT = 1UL << 23;
constexpr u64 CNTKCTL_EL0VCTEN = 1UL << 1;

bool is_compat_thread(const struct task_struct *t) { return test_ti_thread_flag(&t->thread_info, TIF_32BIT); }

// The TLS slot a task's TPIDR_EL0 is kept in while it is switched out.
unsigned long *task_user_tls(struct task_struct *t)
{
	return is_compat_thread(t) ? &t->thread.uw.tp2_value : &t->thread.uw.tp_value;
}

void set_ssbs_bit(struct pt_regs *regs)
{
	regs->pstate |= compat_user_mode(regs) ? PSR_AA32_SSBS_BIT : PSR_SSBS_BIT;
}

void tls_thread_switch(struct task_struct *next)
{
	tls_preserve_current_state();
	if (is_compat_thread(next))
		write_sysreg(next->thread.uw.tp_value, tpidrro_el0);
	else if (!cpus_have_const_cap(ARM64_UNMAP_KERNEL_AT_EL0))
		// With the kernel unmapped at EL0 the trampoline uses the register as scratch and
		// clears it itself.
		write_sysreg(0, tpidrro_el0);
	write_sysreg(*task_user_tls(next), tpidr_el0);
}

void contextidr_thread_switch(struct task_struct *next)
{
	write_sysreg((u64)(u32)next->pid, contextidr_el1);
	isb();
	uncached_logk(LOGK_CTXID, (void *)(unsigned long)(u32)next->pid);
}

void entry_task_switch(struct task_struct *next)
{
	__this_cpu_write(__entry_task, next);
}

void ssbs_thread_switch(struct task_struct *next)
{
	if (next->flags & PF_KTHREAD)
		return;
	if (cpus_have_const_cap(ARM64_SSBS))
		return;
	if (arm64_get_ssbd_state() == ARM64_SSBD_FORCE_ENABLE || test_ti_thread_flag(&next->thread_info, TIF_SSBD))
		return;
	struct pt_regs *regs = task_pt_regs(next);
	// Only a user frame carries the user's PSTATE; a frame of any other mode is left alone.
	if (compat_user_mode(regs) || user_mode(regs))
		set_ssbs_bit(regs);
}

// Cortex-A76 erratum 1418040: 32-bit tasks may not read the virtual counter directly.
void erratum_1418040_thread_switch(struct task_struct *next)
{
	if (!cpus_have_const_cap(ARM64_WORKAROUND_1418040))
		return;
	u64 old = read_sysreg(cntkctl_el1);
	u64 val = is_compat_thread(next) ? (old & ~CNTKCTL_EL0VCTEN) : (old | CNTKCTL_EL0VCTEN);
	if (val != old)
		write_sysreg(val, cntkctl_el1);
}

} // namespace

// The key registers by encoding, so that CPUs and assemblers without the extension agree.
#define write_key(k, lo_reg, hi_reg) do { \
	write_sysreg((k).lo, lo_reg); \
	write_sysreg((k).hi, hi_reg); \
} while (0)

void ptrauth_thread_switch(struct task_struct *next)
{
	const struct ptrauth_keys &keys = next->thread.keys_user;
	if (system_supports_address_auth()) {
		write_key(keys.apia, s3_0_c2_c1_0, s3_0_c2_c1_1);
		write_key(keys.apib, s3_0_c2_c1_2, s3_0_c2_c1_3);
		write_key(keys.apda, s3_0_c2_c2_0, s3_0_c2_c2_1);
		write_key(keys.apdb, s3_0_c2_c2_2, s3_0_c2_c2_3);
	}
	if (system_supports_generic_auth())
		write_key(keys.apga, s3_0_c2_c3_0, s3_0_c2_c3_1);
}

int arch_task_copy(struct task_struct *dst, struct task_struct *src)
{
	// Only a user task has FP state of its own to write back.
	if (!(current->flags & PF_KTHREAD))
		fpsimd_preserve_current_state();
	*dst = *src;
	// The two tasks must never share an SVE buffer.
	dst->thread.sve_state = nullptr;
	clear_ti_thread_flag(&dst->thread_info, TIF_SVE);
	return 0;
}

int copy_thread_tls(unsigned long clone_flags, unsigned long stack_start, unsigned long stk_sz,
		    struct task_struct *p, unsigned long tls)
{
	struct pt_regs *childregs = task_pt_regs(p);

	memset(&p->thread.cpu_context, 0, sizeof(p->thread.cpu_context));
	// The record may be that of a task that has just exited, whose state a CPU still holds.
	fpsimd_flush_task_state(p);

	if (!(p->flags & PF_KTHREAD)) {
		*childregs = *current_pt_regs();
		childregs->regs[0] = 0;
		// The parent's slot may be stale: its live value is in the register.
		*task_user_tls(p) = read_sysreg(tpidr_el0);
		if (stack_start) {
			if (is_compat_thread(p))
				childregs->regs[13] = stack_start;
			else
				childregs->sp = stack_start;
		}
		if (clone_flags & CLONE_SETTLS)
			p->thread.uw.tp_value = tls;
	} else {
		memset(childregs, 0, sizeof(*childregs));
		childregs->pstate = PSR_MODE_EL1h;
		if (cpus_have_const_cap(ARM64_HAS_UAO))
			childregs->pstate |= PSR_UAO_BIT;
		if (arm64_get_ssbd_state() == ARM64_SSBD_FORCE_DISABLE)
			childregs->pstate |= PSR_SSBS_BIT;
		p->thread.cpu_context.x19 = stack_start;
		p->thread.cpu_context.x20 = stk_sz;
	}
	p->thread.cpu_context.pc = (unsigned long)fork_return;
	p->thread.cpu_context.sp = (unsigned long)childregs;
	// No hardware breakpoint is inherited.
	ptrace_hw_copy_thread(p);
	return 0;
}

void arch_release_task_struct(struct task_struct *tsk)
{
	kfree(tsk->thread.sve_state);
	tsk->thread.sve_state = nullptr;
}

// A tracer's breakpoints hold the dead task's record: they go when it is reaped.
void release_thread(struct task_struct *dead)
{
	flush_ptrace_hw_breakpoint(dead);
}

void tls_preserve_current_state(void)
{
	*task_user_tls(current) = read_sysreg(tpidr_el0);
}

void flush_thread(void)
{
	fpsimd_flush_thread();
	write_sysreg(0, tpidr_el0);
	if (is_compat_thread(current)) {
		current->thread.uw.tp_value = 0;
		// Ordered after the slot: a switch in between must not reload the old value.
		__asm__ __volatile__("" ::: "memory");
		write_sysreg(0, tpidrro_el0);
	}
	flush_ptrace_hw_breakpoint(current);
	clear_thread_flag(TIF_TAGGED_ADDR);
}

void arch_setup_new_exec(void)
{
	// A new image gets keys of its own: no pointer the old image signed may pass.
	get_random_bytes(&current->thread.keys_user, sizeof(current->thread.keys_user));
	ptrauth_thread_switch(current);
}

// The whole frame starts zeroed except the call number, which the return path still reads.
static void start_thread_common(struct pt_regs *regs, unsigned long pc)
{
	s32 syscallno = regs->syscallno;
	memset(regs, 0, sizeof(*regs));
	regs->syscallno = syscallno;
	regs->pc = pc;
}

void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp)
{
	start_thread_common(regs, pc);
	regs->pstate = PSR_MODE_EL0t;
	if (arm64_get_ssbd_state() != ARM64_SSBD_FORCE_ENABLE)
		regs->pstate |= PSR_SSBS_BIT;
	regs->sp = sp;
}

void compat_start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp)
{
	start_thread_common(regs, pc);
	regs->pstate = PSR_AA32_MODE_USR;
	// An odd entry address is a Thumb entry.
	if (pc & 1)
		regs->pstate |= PSR_AA32_T_BIT;
	if (arm64_get_ssbd_state() != ARM64_SSBD_FORCE_ENABLE)
		regs->pstate |= PSR_AA32_SSBS_BIT;
	regs->regs[13] = sp;
}

void uao_thread_switch(struct task_struct *next)
{
	if (!cpus_have_const_cap(ARM64_HAS_UAO))
		return;
	if (next->thread_info.addr_limit == KERNEL_DS)
		__asm__ __volatile__(".inst 0xd500417f" ::: "memory"); // msr uao, #1
	else
		__asm__ __volatile__(".inst 0xd500407f" ::: "memory"); // msr uao, #0
}

struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next)
{
	fpsimd_thread_switch(next);
	tls_thread_switch(next);
	hw_breakpoint_thread_switch(next);
	contextidr_thread_switch(next);
	entry_task_switch(next);
	uao_thread_switch(next);
	ptrauth_thread_switch(next);
	ssbs_thread_switch(next);
	erratum_1418040_thread_switch(next);

	if (scs_corrupted(next))
		panic("corrupted shadow stack detected inside scheduler\n");

	// Maintenance this CPU issued must be complete before the thread may run elsewhere; the
	// membarrier call relies on this barrier too.
	dsb(ish);

	trace_virelan_vh_is_fpsimd_save(prev, next);
	return cpu_switch_to(prev, next);
}

unsigned long get_wchan(struct task_struct *p)
{
	if (!p || p == current || __atomic_load_n(&p->state, __ATOMIC_RELAXED) == TASK_RUNNING)
		return 0;
	if (!try_get_task_stack(p))
		return 0;

	struct stackframe frame;
	unsigned long ret = 0;
	start_backtrace(&frame, p->thread.cpu_context.fp, p->thread.cpu_context.pc);
	for (int count = 0; count < 17; count++) {
		if (unwind_frame(p, &frame))
			break;
		if (!in_sched_functions(frame.pc)) {
			ret = frame.pc;
			break;
		}
	}
	put_task_stack(p);
	return ret;
}

unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= get_random_u32() & ~PAGE_MASK;
	return sp & ~0xfUL;
}

long set_tagged_addr_ctrl(unsigned long arg)
{
	if (is_compat_thread(current))
		return -EINVAL;
	if (arg & ~PR_TAGGED_ADDR_ENABLE)
		return -EINVAL;
	if ((arg & PR_TAGGED_ADDR_ENABLE) && tagged_addr_disabled)
		return -EINVAL;
	if (arg & PR_TAGGED_ADDR_ENABLE)
		set_thread_flag(TIF_TAGGED_ADDR);
	else
		clear_thread_flag(TIF_TAGGED_ADDR);
	return 0;
}

long get_tagged_addr_ctrl(void)
{
	if (is_compat_thread(current))
		return -EINVAL;
	return test_thread_flag(TIF_TAGGED_ADDR) ? PR_TAGGED_ADDR_ENABLE : 0;
}

void cpu_do_idle(void)
{
	dsb(sy);
	__asm__ __volatile__("wfi" ::: "memory");
}

void arch_cpu_idle(void)
{
	unsigned int cpu = raw_smp_processor_id();
	trace_cpu_idle(1, cpu);
	cpu_do_idle();
	local_irq_enable();
	trace_cpu_idle(PWR_EVENT_EXIT, cpu);
}

namespace {
ATOMIC_NOTIFIER_HEAD(idle_notifier);
} // namespace

void idle_notifier_register(struct notifier_block *n) { atomic_notifier_chain_register(&idle_notifier, n); }
void idle_notifier_unregister(struct notifier_block *n) { atomic_notifier_chain_unregister(&idle_notifier, n); }
void idle_notifier_call_chain(unsigned long val) { atomic_notifier_call_chain(&idle_notifier, val, nullptr); }

void arch_cpu_idle_enter(void) { idle_notifier_call_chain(IDLE_START); }
void arch_cpu_idle_exit(void) { idle_notifier_call_chain(IDLE_END); }
void arch_cpu_idle_dead(void) { cpu_die(); }

void machine_shutdown(void)
{
	__freeze_secondary_cpus(0, false);
}

void machine_halt(void)
{
	local_irq_disable();
	smp_send_stop();
	for (;;)
		cpu_relax();
}

void machine_power_off(void)
{
	local_irq_disable();
	smp_send_stop();
	if (pm_power_off)
		pm_power_off();
}

void machine_restart(char *cmd)
{
	local_irq_disable();
	smp_send_stop();
	// Firmware with runtime services restarts the machine itself, of the kind a pending
	// capsule needs; the restart handlers are the way when it does not.
	if (efi_enabled(EFI_RUNTIME_SERVICES))
		efi_reboot(reboot_mode, nullptr);
	do_kernel_restart(cmd);
	printk("Reboot failed -- System halted\n");
	for (;;)
		cpu_relax();
}
