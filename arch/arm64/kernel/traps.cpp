// Synchronous traps other than memory aborts: undefined instructions and their hooks,
// system-instruction and CP15 traps from user space, debug events, SError, the reports of
// invalid vectors and of kernel stack overflow, and the oops report itself.
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/esr.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/debug-monitors.h>
#include <asm/traps.h>
#include <ombri/module.h>
#include <ombri/percpu.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/bug.h>
#include <ombri/irqflags.h>
#include <ombri/list.h>
#include <ombri/panic.h>
#include <ombri/mm.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/signal.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>

int show_unhandled_signals = 1;

namespace {

struct esr_class_name {
	u8 ec;
	const char *name;
};

const struct esr_class_name esr_class_str[] = {
	{ESR_ELx_EC_UNKNOWN, "Unknown/Uncategorized"},
	{ESR_ELx_EC_WFx, "WFI/WFE"},
	{ESR_ELx_EC_CP15_32, "CP15 MCR/MRC"},
	{ESR_ELx_EC_CP15_64, "CP15 MCRR/MRRC"},
	{ESR_ELx_EC_CP14_MR, "CP14 MCR/MRC"},
	{ESR_ELx_EC_CP14_LS, "CP14 LDC/STC"},
	{ESR_ELx_EC_FP_ASIMD, "ASIMD"},
	{ESR_ELx_EC_CP10_ID, "CP10 MRC/VMRS"},
	{ESR_ELx_EC_PAC, "PAC"},
	{ESR_ELx_EC_CP14_64, "CP14 MCRR/MRRC"},
	{ESR_ELx_EC_ILL, "PSTATE.IL"},
	{ESR_ELx_EC_SVC32, "SVC (AArch32)"},
	{ESR_ELx_EC_HVC32, "HVC (AArch32)"},
	{ESR_ELx_EC_SMC32, "SMC (AArch32)"},
	{ESR_ELx_EC_SVC64, "SVC (AArch64)"},
	{ESR_ELx_EC_HVC64, "HVC (AArch64)"},
	{ESR_ELx_EC_SMC64, "SMC (AArch64)"},
	{ESR_ELx_EC_SYS64, "MSR/MRS (AArch64)"},
	{ESR_ELx_EC_SVE, "SVE"},
	{ESR_ELx_EC_ERET, "ERET/ERETAA/ERETAB"},
	{ESR_ELx_EC_IMP_DEF, "EL3 IMP DEF"},
	{ESR_ELx_EC_IABT_LOW, "IABT (lower EL)"},
	{ESR_ELx_EC_IABT_CUR, "IABT (current EL)"},
	{ESR_ELx_EC_PC_ALIGN, "PC Alignment"},
	{ESR_ELx_EC_DABT_LOW, "DABT (lower EL)"},
	{ESR_ELx_EC_DABT_CUR, "DABT (current EL)"},
	{ESR_ELx_EC_SP_ALIGN, "SP Alignment"},
	{ESR_ELx_EC_FP_EXC32, "FP (AArch32)"},
	{ESR_ELx_EC_FP_EXC64, "FP (AArch64)"},
	{ESR_ELx_EC_SERROR, "SError"},
	{ESR_ELx_EC_BREAKPT_LOW, "Breakpoint (lower EL)"},
	{ESR_ELx_EC_BREAKPT_CUR, "Breakpoint (current EL)"},
	{ESR_ELx_EC_SOFTSTP_LOW, "Software Step (lower EL)"},
	{ESR_ELx_EC_SOFTSTP_CUR, "Software Step (current EL)"},
	{ESR_ELx_EC_WATCHPT_LOW, "Watchpoint (lower EL)"},
	{ESR_ELx_EC_WATCHPT_CUR, "Watchpoint (current EL)"},
	{ESR_ELx_EC_BKPT32, "BKPT (AArch32)"},
	{ESR_ELx_EC_VECTOR32, "Vector catch (AArch32)"},
	{ESR_ELx_EC_BRK64, "BRK (AArch64)"},
};


const char *const handler_names[] = {"Synchronous Abort", "IRQ", "FIQ", "Error"};

LIST_HEAD(undef_hook_list);
DEFINE_RAW_SPINLOCK(undef_lock);
DEFINE_RAW_SPINLOCK(die_lock);
int die_counter;

// Set on a CPU while it steps through the system-call entry's workaround.
DEFINE_PER_CPU(int, el1_step_workaround_in_progress);

// No clock runs yet to measure an interval, so the limit is a burst that never refills.
bool show_signal_ratelimit()
{
	static int printed;
	return printed < 10 && ++printed;
}

int early_brk64(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	if ((esr & ESR_ELx_BRK64_ISS_COMMENT_MASK) == BUG_BRK_IMM)
		return arm64_bug_brk_handler(regs, esr);
	return 1;
}

int debug_unhandled(unsigned long, unsigned int, struct pt_regs *)
{
	return 1;
}

int bug_handler(struct pt_regs *regs, unsigned int esr)
{
	return arm64_bug_brk_handler(regs, esr) ? DBG_HOOK_ERROR : DBG_HOOK_HANDLED;
}

struct break_hook bug_break_hook = {.node = {}, .fn = bug_handler, .imm = BUG_BRK_IMM, .mask = 0};

void dump_kernel_instr(struct pt_regs *regs)
{
	char str[sizeof("00000000 ") * 5 + 2 + 1], *p = str;
	unsigned long addr = regs->pc;
	if (user_mode(regs))
		return;
	for (int i = -4; i < 1; i++) {
		u32 val;
		if (kernel_read_u32(addr + 4 * i, &val)) {
			const char *bad = "bad PC value";
			while (*bad)
				*p++ = *bad++;
			break;
		}
		const char *hex = "0123456789abcdef";
		if (i == 0)
			*p++ = '(';
		for (int s = 28; s >= 0; s -= 4)
			*p++ = hex[(val >> s) & 0xf];
		if (i == 0)
			*p++ = ')';
		*p++ = ' ';
	}
	*p = 0;
	pr_emerg("Code: %s\n", str);
}

bool in_interrupt_context()
{
	// Interrupt nesting counts live in the upper parts of the preemption count once the
	// interrupt core lands; none of those bits is set before then.
	struct task_struct *tsk = current;
	return tsk && (tsk->thread_info.preempt.count & 0x001fff00);
}

u32 compat_get_it_state(const struct pt_regs *regs)
{
	u32 pstate = (u32)regs->pstate;
	return ((pstate >> 10) & 0x3f) << 2 | ((pstate >> 25) & 0x3);
}

void compat_set_it_state(struct pt_regs *regs, u32 it)
{
	u64 pstate = regs->pstate & ~((0x3fUL << 10) | (0x3UL << 25));
	pstate |= (u64)((it >> 2) & 0x3f) << 10 | (u64)(it & 0x3) << 25;
	regs->pstate = pstate;
}

bool cond_holds(u32 cond, u64 pstate)
{
	bool n = pstate & PSR_N_BIT, z = pstate & PSR_Z_BIT, c = pstate & PSR_C_BIT, v = pstate & PSR_V_BIT;
	bool r;
	switch (cond >> 1) {
	case 0: r = z; break;
	case 1: r = c; break;
	case 2: r = n; break;
	case 3: r = v; break;
	case 4: r = c && !z; break;
	case 5: r = n == v; break;
	case 6: r = !z && n == v; break;
	default: return true; // AL and the unconditional encoding
	}
	return (cond & 1) ? !r : r;
}

bool cp15_cond_valid(unsigned int esr, const struct pt_regs *regs)
{
	u32 cond;
	if (esr & (1U << 24)) {
		cond = (esr >> 20) & 0xf;
	} else {
		u32 it = compat_get_it_state(regs);
		if (!it)
			return true;
		cond = it >> 4;
	}
	return cond_holds(cond, regs->pstate);
}

void advance_itstate(struct pt_regs *regs)
{
	if (!compat_thumb_mode(regs))
		return;
	u32 it = compat_get_it_state(regs);
	if (!it)
		return;
	if ((it & 7) == 0)
		it = 0;
	else
		it = (it & 0xe0) | ((it << 1) & 0x1f);
	compat_set_it_state(regs, it);
}

void arm64_compat_skip_faulting_instruction(struct pt_regs *regs, unsigned long size)
{
	advance_itstate(regs);
	arm64_skip_faulting_instruction(regs, size);
}

void set_rt(struct pt_regs *regs, unsigned int rt, u64 val)
{
	if (rt != 31)
		regs->regs[rt] = val;
}

// What every CPU agrees on: a task may move to another CPU right after it read the value.
u64 sanitised_ctr_el0()
{
	return read_sanitised_ftr_reg(SYS_CTR_EL0);
}

void user_cache_maint_trap(unsigned int esr, struct pt_regs *regs)
{
	unsigned int rt = (esr >> 5) & 0x1f;
	unsigned long address = rt == 31 ? 0 : regs->regs[rt];
	if (!(address & (1UL << 55)))
		address &= 0x00ffffffffffffffUL;
	unsigned int crm = (esr >> 1) & 0xf;
	int ret = 0;

	if (address >= TASK_SIZE) {
		arm64_notify_segfault(address);
		return;
	}
	// The maintenance runs as the user would run it: an unprivileged probe first, so that
	// a user address that is not mapped faults into the fixup, not into the kernel.
	u64 probe;
	ret = user_read_u64(address & ~7UL, &probe);
	if (!ret) {
		switch (crm) {
		case 11: case 10: case 14:
			__asm__ __volatile__("dc civac, %0" :: "r"(address) : "memory");
			break;
		case 13:
			__asm__ __volatile__("sys #3, c7, c13, #1, %0" :: "r"(address) : "memory");
			break;
		case 12:
			__asm__ __volatile__("sys #3, c7, c12, #1, %0" :: "r"(address) : "memory");
			break;
		case 5:
			__asm__ __volatile__("ic ivau, %0" :: "r"(address) : "memory");
			break;
		default:
			force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc);
			return;
		}
	}
	if (ret)
		arm64_notify_segfault(address);
	else
		arm64_skip_faulting_instruction(regs, 4);
}

void ctr_read_trap(unsigned int esr, struct pt_regs *regs)
{
	set_rt(regs, (esr >> 5) & 0x1f, sanitised_ctr_el0());
	arm64_skip_faulting_instruction(regs, 4);
}

void cntvct_read_trap(unsigned int esr, struct pt_regs *regs)
{
	set_rt(regs, (esr >> 5) & 0x1f, arch_timer_read_counter());
	arm64_skip_faulting_instruction(regs, 4);
}

void cntfrq_read_trap(unsigned int esr, struct pt_regs *regs)
{
	set_rt(regs, (esr >> 5) & 0x1f, arch_timer_get_rate());
	arm64_skip_faulting_instruction(regs, 4);
}

// CPUs that trap EL0 reads of the ID registers as system-register accesses (the ISS holds
// op0, op2, op1, CRn, Rt, CRm from bit 20 down) land here; the others raise an undefined
// instruction, which the MRS hook below takes. Both end in the same emulation.
void id_reg_read_trap(unsigned int esr, struct pt_regs *regs)
{
	u32 op0 = (esr >> 20) & 3, op2 = (esr >> 17) & 7, op1 = (esr >> 14) & 7, crn = (esr >> 10) & 0xf;
	u32 rt = (esr >> 5) & 0x1f, crm = (esr >> 1) & 0xf;
	if (do_emulate_mrs(regs, sys_reg(op0, op1, crn, crm, op2), rt))
		force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc);
}

void wfi_trap(unsigned int esr, struct pt_regs *regs)
{
	arm64_skip_faulting_instruction(regs, 4);
}

struct sys64_hook {
	unsigned int esr_mask;
	unsigned int esr_val;
	void (*handler)(unsigned int esr, struct pt_regs *regs);
};

const struct sys64_hook sys64_hooks[] = {
	{0x3ffc01, 0x12dc00, user_cache_maint_trap},
	{0x3ffc1f, 0x32c001, ctr_read_trap},
	{0x3ffc1f, 0x34f801, cntvct_read_trap},
	{0x3ffc1f, 0x30f801, cntfrq_read_trap},
	{0x31fc01, 0x300001, id_reg_read_trap},
	{0xfc000001, 0x04000000, wfi_trap},
};

void compat_cntfrq_read_trap(unsigned int esr, struct pt_regs *regs)
{
	set_rt(regs, (esr >> 5) & 0x1f, (u32)arch_timer_get_rate());
	arm64_compat_skip_faulting_instruction(regs, 4);
}

void compat_cntvct_read_trap(unsigned int esr, struct pt_regs *regs)
{
	u64 val = arch_timer_read_counter();
	set_rt(regs, (esr >> 5) & 0x1f, (u32)val);
	set_rt(regs, (esr >> 10) & 0x1f, val >> 32);
	arm64_compat_skip_faulting_instruction(regs, 4);
}

const struct sys64_hook cp15_32_hooks[] = {{0xffc1f, 0x3801, compat_cntfrq_read_trap}};
const struct sys64_hook cp15_64_hooks[] = {{0xf001f, 0x1001d, compat_cntvct_read_trap}};

} // namespace

struct fault_info arm64_debug_fault_table[8] = {
	{debug_unhandled, SIGTRAP, TRAP_HWBKPT, "hardware breakpoint"},
	{debug_unhandled, SIGTRAP, TRAP_HWBKPT, "hardware single-step"},
	{debug_unhandled, SIGTRAP, TRAP_HWBKPT, "hardware watchpoint"},
	{debug_unhandled, SIGKILL, SI_KERNEL, "unknown 3"},
	{debug_unhandled, SIGTRAP, TRAP_BRKPT, "aarch32 BKPT"},
	{debug_unhandled, SIGKILL, SI_KERNEL, "aarch32 vector catch"},
	{early_brk64, SIGTRAP, TRAP_BRKPT, "aarch64 BRK"},
	{debug_unhandled, SIGKILL, SI_KERNEL, "unknown 7"},
};

// BUG and WARN sites are a kernel break hook once the BRK handler replaces the early one.
void trap_init(void)
{
	register_kernel_break_hook(&bug_break_hook);
}

const char *esr_get_class_string(u32 esr)
{
	for (const struct esr_class_name &c : esr_class_str)
		if (c.ec == ESR_ELx_EC(esr))
			return c.name;
	return "UNRECOGNIZED EC";
}

void arm64_skip_faulting_instruction(struct pt_regs *regs, unsigned long size)
{
	regs->pc += size;
	// The instruction was emulated, not executed: a user step is taken at once, as if it
	// had run.
	if (user_mode(regs))
		user_fastforward_single_step(current);
}

void register_undef_hook(struct undef_hook *hook)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&undef_lock, flags);
	list_add(&hook->node, &undef_hook_list);
	raw_spin_unlock_irqrestore(&undef_lock, flags);
}

void unregister_undef_hook(struct undef_hook *hook)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&undef_lock, flags);
	list_del(&hook->node);
	raw_spin_unlock_irqrestore(&undef_lock, flags);
}

int arm64_call_undef_hook(struct pt_regs *regs)
{
	unsigned long pc = regs->pc;
	u32 instr;

	if (!user_mode(regs)) {
		if (kernel_read_u32(pc, &instr))
			return 1;
	} else if (compat_thumb_mode(regs)) {
		u16 first, second;
		if (user_read_u16(pc, &first))
			return 1;
		instr = first;
		u16 top = first >> 11;
		if (top == 0x1d || top == 0x1e || top == 0x1f) {
			if (user_read_u16(pc + 2, &second))
				return 1;
			instr = (u32)first << 16 | second;
		}
	} else if (user_read_u32(pc, &instr)) {
		return 1;
	}

	int (*fn)(struct pt_regs *, u32) = nullptr;
	unsigned long flags;
	raw_spin_lock_irqsave(&undef_lock, flags);
	// Hooks go in at the head, so the last match in the walk is the one registered first.
	for (struct list_head *n = undef_hook_list.next; n != &undef_hook_list; n = n->next) {
		struct undef_hook *hook = container_of(n, struct undef_hook, node);
		if ((instr & hook->instr_mask) == hook->instr_val && (regs->pstate & hook->pstate_mask) == hook->pstate_val)
			fn = hook->fn;
	}
	raw_spin_unlock_irqrestore(&undef_lock, flags);
	return fn ? fn(regs, instr) : 1;
}

void arm64_show_signal(int signo, const char *str)
{
	struct task_struct *tsk = current;
	unsigned long esr = tsk->thread.fault_code;
	struct pt_regs *regs = current_pt_regs();

	// No task can install a handler before signal delivery lands.
	if (!show_unhandled_signals || !show_signal_ratelimit())
		return;
	printk(KERN_INFO "%s[%d]: unhandled exception: ", tsk->comm, tsk->pid);
	if (esr)
		printk(KERN_CONT "%s, ESR 0x%08lx, ", esr_get_class_string((u32)esr), esr);
	printk(KERN_CONT "%s", str);
	printk(KERN_CONT "\n");
	__show_regs(regs);
}

void arm64_force_sig_fault(int signo, int code, unsigned long far, const char *str)
{
	arm64_show_signal(signo, str);
	if (signo == SIGKILL)
		force_sig(SIGKILL);
	else
		force_sig_fault(signo, code, far);
}

void die(const char *str, struct pt_regs *regs, int err)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&die_lock, flags);
	oops_enter();
	bust_spinlocks(1);

	pr_emerg("Internal error: %s: %x [#%d] PREEMPT SMP\n", str, err, ++die_counter);
	print_modules();
	__show_regs(regs);
	dump_backtrace(regs, nullptr);
	if (!user_mode(regs))
		dump_kernel_instr(regs);

	bust_spinlocks(0);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	oops_exit();

	if (in_interrupt_context())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");

	raw_spin_unlock_irqrestore(&die_lock, flags);
	// Counted against the oops limit, so that a kernel that keeps oopsing stops.
	make_task_dead(SIGSEGV);
}

void arm64_notify_die(const char *str, struct pt_regs *regs, int signo, int sicode, unsigned long far, int err)
{
	if (user_mode(regs)) {
		WARN_ON(regs != current_pt_regs());
		current->thread.fault_address = 0;
		current->thread.fault_code = (unsigned long)(unsigned int)err;
		arm64_force_sig_fault(signo, sicode, far, str);
	} else {
		die(str, regs, err);
	}
}

void force_signal_inject(int signal, int code, unsigned long address)
{
	const char *desc;
	struct pt_regs *regs = current_pt_regs();

	if (WARN_ON(!user_mode(regs)))
		return;
	switch (signal) {
	case SIGILL: desc = "undefined instruction"; break;
	case SIGSEGV: desc = "illegal memory access"; break;
	default: desc = "unknown or unrecoverable error"; break;
	}
	// Only the fault signals carry an address in their information.
	if (WARN_ON(signal != SIGKILL && siginfo_layout(signal, code) != SIL_FAULT))
		signal = SIGKILL;
	arm64_notify_die(desc, regs, signal, code, address, 0);
}

void arm64_notify_segfault(unsigned long addr)
{
	// An address inside an area was refused for its access; any other was never mapped.
	struct mm_struct *mm = current->mm;
	int code = SEGV_MAPERR;
	if (mm) {
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (vma && vma->vm_start <= addr)
			code = SEGV_ACCERR;
		up_read(&mm->mmap_sem);
	}
	force_signal_inject(SIGSEGV, code, addr);
}

void arm64_undefinstr_trap(struct pt_regs *regs)
{
	// A 32-bit breakpoint instruction is undefined to the processor: it is a SIGTRAP.
	if (!aarch32_break_handler(regs))
		return;
	if (arm64_call_undef_hook(regs) == 0)
		return;
	BUG_ON(!user_mode(regs));
	force_signal_inject(SIGILL, ILL_ILLOPC, regs->pc);
}

void arm64_sysinstr_trap(unsigned int esr, struct pt_regs *regs)
{
	for (const struct sys64_hook &hook : sys64_hooks)
		if ((esr & hook.esr_mask) == hook.esr_val) {
			hook.handler(esr, regs);
			return;
		}
	arm64_undefinstr_trap(regs);
}

void arm64_cp15_trap(unsigned int esr, struct pt_regs *regs)
{
	if (!cp15_cond_valid(esr, regs)) {
		// A failed condition makes the instruction a no-op.
		arm64_compat_skip_faulting_instruction(regs, 4);
		return;
	}
	const struct sys64_hook *hooks;
	size_t n;
	switch (ESR_ELx_EC(esr)) {
	case ESR_ELx_EC_CP15_32:
		hooks = cp15_32_hooks;
		n = ARRAY_SIZE(cp15_32_hooks);
		break;
	case ESR_ELx_EC_CP15_64:
		hooks = cp15_64_hooks;
		n = ARRAY_SIZE(cp15_64_hooks);
		break;
	default:
		arm64_undefinstr_trap(regs);
		return;
	}
	for (size_t i = 0; i < n; i++)
		if ((esr & hooks[i].esr_mask) == hooks[i].esr_val) {
			hooks[i].handler(esr, regs);
			return;
		}
	arm64_undefinstr_trap(regs);
}

void arm64_debug_exception(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	const struct fault_info *inf = &arm64_debug_fault_table[DBG_ESR_EVT(esr)];

	if (__this_cpu_read(el1_step_workaround_in_progress) && !user_mode(regs)) {
		// The single step taken inside the system-call entry: nothing to report.
		regs->pstate |= PSR_D_BIT;
		return;
	}
	struct task_struct *tsk = current;
	if (tsk)
		tsk->thread_info.preempt.count++;
	if (user_mode(regs) && (regs->pc & (1UL << 55)))
		arm64_el0_irq_bp_harden();
	if (inf->fn(addr, esr, regs))
		arm64_notify_die(inf->name, regs, inf->sig, inf->code, regs->pc, (int)esr);
	if (tsk)
		tsk->thread_info.preempt.count--;
}

int arm64_bug_brk_handler(struct pt_regs *regs, unsigned int esr)
{
	switch (report_bug(regs->pc, regs)) {
	case BUG_TRAP_TYPE_BUG:
		die("Oops - BUG", regs, 0);
		break;
	case BUG_TRAP_TYPE_WARN:
		break;
	default:
		return 1;
	}
	arm64_skip_faulting_instruction(regs, 4);
	return 0;
}

bool arm64_is_fatal_ras_serror(struct pt_regs *regs, unsigned int esr)
{
	bool has_ras = ((read_sysreg(id_aa64pfr0_el1) >> 28) & 0xf) != 0;
	if ((esr & (1U << 24)) || !has_ras)
		return true;
	unsigned int aet = (esr & 0x3f) == 0x11 ? (esr >> 10) & 7 : 0;
	switch (aet) {
	case 6: // corrected
	case 2: // restartable
		return false;
	default:
		return true;
	}
}

void arm64_serror_panic(struct pt_regs *regs, unsigned int esr)
{
	pr_crit("SError Interrupt on CPU%d, code 0x%08x -- %s\n", raw_smp_processor_id(), esr,
		esr_get_class_string(esr));
	if (regs)
		__show_regs(regs);
	nmi_panic(regs, "Asynchronous SError Interrupt");
	for (;;)
		wfe();
}

void arm64_serror(struct pt_regs *regs, unsigned int esr)
{
	// At EL2 with the host extensions, TGE routes what the error handling touches as the
	// host would see it.
	bool at_el2 = ((read_sysreg(CurrentEL) >> 2) & 3) == 2;
	u64 hcr = 0;
	if (at_el2) {
		hcr = read_sysreg(hcr_el2);
		write_sysreg(hcr | (1UL << 27), hcr_el2);
		isb();
	}
	// The error may arrive from idle: RCU watches the CPU while it is looked at.
	rcu_nmi_enter();
	if (arm64_is_fatal_ras_serror(regs, esr))
		arm64_serror_panic(regs, esr);
	rcu_nmi_exit();
	if (at_el2) {
		write_sysreg(hcr, hcr_el2);
		isb();
	}
}

void arm64_bad_mode(struct pt_regs *regs, int reason, unsigned int esr)
{
	pr_crit("Bad mode in %s handler detected on CPU%d, code 0x%08x -- %s\n", handler_names[reason & 3],
		raw_smp_processor_id(), esr, esr_get_class_string(esr));
	__show_regs(regs);
	local_irq_disable();
	__asm__ __volatile__("msr daifset, #0xf" ::: "memory");
	panic("bad mode");
}

void arm64_bad_el0_sync(struct pt_regs *regs, int reason, unsigned int esr)
{
	current->thread.fault_address = 0;
	current->thread.fault_code = esr;
	arm64_force_sig_fault(SIGILL, ILL_ILLOPC, regs->pc, "Bad EL0 synchronous exception");
}

void arm64_bad_stack_panic(struct pt_regs *regs)
{
	unsigned int esr = (unsigned int)read_sysreg(esr_el1);
	unsigned long far = read_sysreg(far_el1);
	unsigned long tsk_stk = (unsigned long)current->stack;
	unsigned long irq_stk = (unsigned long)__this_cpu_read(irq_stack_ptr);
	unsigned long ovf_stk = (unsigned long)raw_cpu_ptr(&overflow_stack);

	pr_emerg("Insufficient stack space to handle exception!\n");
	pr_emerg("ESR: 0x%08x -- %s\n", esr, esr_get_class_string(esr));
	pr_emerg("FAR: 0x%016lx\n", far);
	pr_emerg("Task stack:     [0x%016lx..0x%016lx]\n", tsk_stk, tsk_stk + THREAD_SIZE);
	pr_emerg("IRQ stack:      [0x%016lx..0x%016lx]\n", irq_stk, irq_stk + THREAD_SIZE);
	pr_emerg("Overflow stack: [0x%016lx..0x%016lx]\n", ovf_stk, ovf_stk + sizeof(overflow_stack));
	__show_regs(regs);
	nmi_panic(nullptr, "kernel stack overflow");
	for (;;)
		wfe();
}
