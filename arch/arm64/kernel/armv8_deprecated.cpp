// The AArch32 instructions that ARMv8 dropped or deprecated: SWP/SWPB, the CP15 barrier
// operations and SETEND. For each group a mode says what a 32-bit program gets: an undefined
// instruction, the kernel's emulation through an undefined-instruction hook, or (for the
// deprecated ones) the hardware, enabled by a control bit on every CPU.
#include <asm/armv8_deprecated.h>
#include <asm/barrier.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sched/signal.h>
#include <ombri/spinlock.h>
#include <ombri/uaccess.h>

#define TRACE_EVENT_CREATE
#include <ombri/perf_event.h>
#include <trace/events/emulation.h>

namespace {

enum { INSN_UNDEF, INSN_EMULATE, INSN_HW };
enum { INSN_DEPRECATED, INSN_OBSOLETE };

constexpr u64 SCTLR_EL1_CP15BEN = 1ULL << 5;
constexpr u64 SCTLR_EL1_SED = 1ULL << 8;
constexpr u64 AA32_USER = PSR_AA32_MODE_USR;
// The starting state that re-applies the hardware modes, between the dummy timer's (131)
// and the cross-call teardown (137).
constexpr enum cpuhp_state CPUHP_AP_ARM64_ISNDEP_STARTING = static_cast<enum cpuhp_state>(136);

struct emul_insn_ops {
	const char *name;
	int status;
	struct undef_hook *hooks;
	int (*hw_mode_fn)(bool enable);
};

struct emul_insn {
	struct list_head node;
	const struct emul_insn_ops *ops;
	int current_mode;
	int min;
	int max;
};

LIST_HEAD(emul_insns);
int nr_emul_insns;
DEFINE_RAW_SPINLOCK(emul_insn_lock);
DEFINE_MUTEX(emul_insn_mutex);

void register_emulation_hooks(const struct emul_insn_ops *ops)
{
	for (struct undef_hook *hook = ops->hooks; hook->instr_mask; hook++)
		register_undef_hook(hook);
	pr_notice("Registered %s emulation handler\n", ops->name);
}

void remove_emulation_hooks(const struct emul_insn_ops *ops)
{
	for (struct undef_hook *hook = ops->hooks; hook->instr_mask; hook++)
		unregister_undef_hook(hook);
	pr_notice("Removed %s emulation handler\n", ops->name);
}

struct hw_mode_call {
	const struct emul_insn_ops *ops;
	bool enable;
};

void hw_mode_on_this_cpu(void *arg)
{
	const hw_mode_call *call = static_cast<const hw_mode_call *>(arg);
	call->ops->hw_mode_fn(call->enable);
}

// Every CPU runs the switch before this returns; what each CPU answered is its own matter
// (the start-up callback checks a CPU that comes later).
int run_all_cpu_set_hw_mode(const struct emul_insn_ops *ops, bool enable)
{
	if (!ops->hw_mode_fn)
		return -EINVAL;
	hw_mode_call call = {ops, enable};
	on_each_cpu(hw_mode_on_this_cpu, &call, 1);
	return 0;
}

int update_insn_emulation_mode(struct emul_insn *insn, int prev)
{
	const struct emul_insn_ops *ops = insn->ops;
	switch (prev) {
	case INSN_EMULATE:
		remove_emulation_hooks(ops);
		break;
	case INSN_HW:
		if (!run_all_cpu_set_hw_mode(ops, false))
			pr_notice("Disabled %s support\n", ops->name);
		break;
	default:
		break;
	}
	switch (insn->current_mode) {
	case INSN_EMULATE:
		register_emulation_hooks(ops);
		return 0;
	case INSN_HW:
		if (run_all_cpu_set_hw_mode(ops, true))
			return -EINVAL;
		pr_notice("Enabled %s support\n", ops->name);
		return 0;
	default:
		return 0;
	}
}

void register_emul_insn(const struct emul_insn_ops *ops)
{
	struct emul_insn *insn = (struct emul_insn *)kzalloc(sizeof(*insn), GFP_KERNEL);
	if (!insn)
		return;
	insn->ops = ops;
	insn->min = INSN_UNDEF;
	if (ops->status == INSN_DEPRECATED) {
		insn->current_mode = INSN_EMULATE;
		// The firmware may have left the hardware form on.
		if (ops->hw_mode_fn)
			run_all_cpu_set_hw_mode(ops, false);
		insn->max = INSN_HW;
	} else {
		insn->current_mode = INSN_UNDEF;
		insn->max = INSN_EMULATE;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&emul_insn_lock, flags);
	list_add_tail(&insn->node, &emul_insns);
	nr_emul_insns++;
	raw_spin_unlock_irqrestore(&emul_insn_lock, flags);
	update_insn_emulation_mode(insn, INSN_UNDEF);
}

// ---- common to the handlers ----

enum cond_result { COND_PASS, COND_FAIL, COND_UNCONDITIONAL };

// Every emulation is counted; traced only from a CPU that is up: one coming up may not have
// its trace buffers yet.
void trace_emulated(const char *text, struct pt_regs *regs)
{
	perf_sw_event(PERF_COUNT_SW_EMULATION_FAULTS, 1, regs, regs->pc);
	if (cpumask_test_cpu(smp_processor_id(), cpu_online_mask))
		trace_instruction_emulation(text, regs->pc);
}

cond_result check_condition(u32 instr, u64 pstate)
{
	u32 cond = instr >> 28;
	if (cond == 0xf)
		return COND_UNCONDITIONAL;
	return aarch32_opcode_cond_checks[cond](pstate) ? COND_PASS : COND_FAIL;
}

// ---- SWP and SWPB ----

// Up to four tries of the exclusive pair; 0 and the old value in *data, -EAGAIN when every
// store lost its reservation, -EFAULT when either access faulted.
#define SWP_ASM(sfx)                                                                        \
	__asm__ __volatile__("	mov	%w3, #4\n"                                           \
			     "0:	ldxr" sfx "	%w2, [%4]\n"                                   \
			     "1:	stxr" sfx "	%w0, %w1, [%4]\n"                              \
			     "	cbz	%w0, 2f\n"                                            \
			     "	subs	%w3, %w3, #1\n"                                       \
			     "	b.ne	0b\n"                                                 \
			     "	mov	%w0, %w5\n"                                           \
			     "	b	3f\n"                                                 \
			     "2:	mov	%w1, %w2\n"                                      \
			     "3:\n"                                                           \
			     "	.pushsection .text.fixup, \"ax\"\n"                           \
			     "	.align	2\n"                                                  \
			     "4:	mov	%w0, %w6\n"                                      \
			     "	b	3b\n"                                                 \
			     "	.popsection\n" _ASM_EXTABLE(0b, 4b) _ASM_EXTABLE(1b, 4b)     \
			     : "=&r"(res), "+r"(data), "=&r"(old), "=&r"(tries)               \
			     : "r"(addr), "r"(-EAGAIN), "r"(-EFAULT)                          \
			     : "memory")

int user_swp_once(unsigned long addr, u32 *datap, bool byte)
{
	u32 res, data = *datap, old, tries;
	// The exclusive pair is a privileged access: the user-access window is opened by hand.
	uaccess_ttbr0_enable();
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		__asm__ __volatile__(".inst 0xd500409f" ::: "memory"); // msr pan, #0
	if (byte)
		SWP_ASM("b");
	else
		SWP_ASM("");
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		__asm__ __volatile__(".inst 0xd500419f" ::: "memory"); // msr pan, #1
	uaccess_ttbr0_disable();
	if (!res)
		*datap = data;
	return (int)res;
}

int emulate_swpX(unsigned long address, u32 *data, bool byte)
{
	if (!byte && (address & 3))
		return -EFAULT;
	for (;;) {
		int res = user_swp_once(address, data, byte);
		if (res != -EAGAIN)
			return res;
		// Contended: let others run, unless a signal is to be taken first.
		if (signal_pending(current))
			return -EAGAIN;
		cond_resched();
	}
}

int swp_handler(struct pt_regs *regs, u32 instr)
{
	unsigned long address = 0;
	cond_result cond = check_condition(instr, regs->pstate);
	if (cond == COND_UNCONDITIONAL)
		return -EFAULT;
	if (cond == COND_FAIL)
		goto done;
	{
		unsigned rn = (instr >> 16) & 0xf, rt2 = instr & 0xf, rt = (instr >> 12) & 0xf;
		bool byte = instr & (1U << 22);
		address = (u32)regs->regs[rn];
		u32 data = (u32)regs->regs[rt2];
		if (!access_ok((const void __user *)(address & ~3UL), 4))
			goto fault;
		int res = emulate_swpX(address, &data, byte);
		if (res == -EFAULT)
			goto fault;
		// Interrupted before the swap took: the instruction runs again after the signal.
		if (res == -EAGAIN)
			return 0;
		regs->regs[rt] = data;
		trace_emulated(byte ? "swpb" : "swp", regs);
	}
	goto warn;
done:
	// A failed condition: nothing was swapped, but the use is still reported.
	trace_emulated(instr & (1U << 22) ? "swpb" : "swp", regs);
warn:
	printk_ratelimited(KERN_WARNING "\"%s\" (%ld) uses obsolete SWP{B} instruction at 0x%llx\n", current->comm,
			   (long)current->pid, (unsigned long long)regs->pc);
	arm64_skip_faulting_instruction(regs, 4);
	return 0;
fault:
	arm64_notify_segfault(address);
	return 0;
}

struct undef_hook swp_hooks[] = {
	{{}, 0x0fb00ff0, 0x01000090, PSR_AA32_MODE_MASK, AA32_USER, swp_handler},
	{},
};

constexpr struct emul_insn_ops swp_ops = {"swp", INSN_OBSOLETE, swp_hooks, nullptr};

// ---- CP15 barriers ----

int cp15barrier_handler(struct pt_regs *regs, u32 instr)
{
	cond_result cond = check_condition(instr, regs->pstate);
	if (cond == COND_UNCONDITIONAL)
		return -EFAULT;
	if (cond == COND_FAIL)
		goto done;
	if ((instr & 0xf) == 10) {
		if (((instr >> 5) & 7) == 5) {
			__asm__ __volatile__("dmb sy" ::: "memory");
			trace_emulated("mcr p15, 0, Rt, c7, c10, 5 ; dmb", regs);
		} else {
			__asm__ __volatile__("dsb sy" ::: "memory");
			trace_emulated("mcr p15, 0, Rt, c7, c10, 4 ; dsb", regs);
		}
	} else if ((instr & 0xf) == 5) {
		// The ISB form: the return to the program synchronises its context.
		trace_emulated("mcr p15, 0, Rt, c7, c5, 4 ; isb", regs);
	}
done:
	printk_ratelimited(KERN_WARNING "\"%s\" (%ld) uses deprecated CP15 Barrier instruction at 0x%llx\n",
			   current->comm, (long)current->pid, (unsigned long long)regs->pc);
	arm64_skip_faulting_instruction(regs, 4);
	return 0;
}

void sctlr_clear_set(u64 clear, u64 set)
{
	write_sysreg((read_sysreg(sctlr_el1) & ~clear) | set, sctlr_el1);
	isb();
}

int cp15_barrier_set_hw_mode(bool enable)
{
	if (enable)
		sctlr_clear_set(0, SCTLR_EL1_CP15BEN);
	else
		sctlr_clear_set(SCTLR_EL1_CP15BEN, 0);
	return 0;
}

struct undef_hook cp15_barrier_hooks[] = {
	{{}, 0x0fff0fdf, 0x0e070f9a, PSR_AA32_MODE_MASK, AA32_USER, cp15barrier_handler},
	{{}, 0x0fff0fff, 0x0e070f95, PSR_AA32_MODE_MASK, AA32_USER, cp15barrier_handler},
	{},
};

constexpr struct emul_insn_ops cp15_barrier_ops = {"cp15_barrier", INSN_DEPRECATED, cp15_barrier_hooks,
						   cp15_barrier_set_hw_mode};

// ---- SETEND ----

bool mixed_endian_el0(u64 mmfr0)
{
	return ((mmfr0 >> 8) & 0xf) == 1 || ((mmfr0 >> 16) & 0xf) == 1;
}

int setend_set_hw_mode(bool enable)
{
	if (!mixed_endian_el0(read_cpu_id_reg(SYS_ID_AA64MMFR0_EL1)))
		return -EINVAL;
	if (enable)
		sctlr_clear_set(SCTLR_EL1_SED, 0);
	else
		sctlr_clear_set(0, SCTLR_EL1_SED);
	return 0;
}

int compat_setend_handler(struct pt_regs *regs, u32 big_endian)
{
	if (big_endian)
		regs->pstate |= PSR_AA32_E_BIT;
	else
		regs->pstate &= ~PSR_AA32_E_BIT;
	trace_emulated(big_endian ? "setend be" : "setend le", regs);
	printk_ratelimited(KERN_WARNING "\"%s\" (%ld) uses deprecated setend instruction at 0x%llx\n", current->comm,
			   (long)current->pid, (unsigned long long)regs->pc);
	return 0;
}

int a32_setend_handler(struct pt_regs *regs, u32 instr)
{
	int rc = compat_setend_handler(regs, (instr >> 9) & 1);
	arm64_skip_faulting_instruction(regs, 4);
	return rc;
}

int t16_setend_handler(struct pt_regs *regs, u32 instr)
{
	int rc = compat_setend_handler(regs, (instr >> 3) & 1);
	arm64_skip_faulting_instruction(regs, 2);
	return rc;
}

struct undef_hook setend_hooks[] = {
	{{}, 0xfffffdff, 0xf1010000, PSR_AA32_MODE_MASK, AA32_USER, a32_setend_handler},
	{{}, 0xfffffff7, 0x0000b650, PSR_AA32_T_BIT | PSR_AA32_MODE_MASK, PSR_AA32_T_BIT | AA32_USER,
	 t16_setend_handler},
	{},
};

constexpr struct emul_insn_ops setend_ops = {"setend", INSN_DEPRECATED, setend_hooks, setend_set_hw_mode};

// ---- CPUs that come later ----

int run_all_insn_set_hw_mode(unsigned int cpu)
{
	int rc = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&emul_insn_lock, flags);
	struct emul_insn *insn;
	list_for_each_entry(insn, &emul_insns, node) {
		const struct emul_insn_ops *ops = insn->ops;
		if (ops->hw_mode_fn && ops->hw_mode_fn(insn->current_mode == INSN_HW)) {
			pr_warn("CPU[%u] cannot support the emulation of %s", cpu, ops->name);
			rc = -EINVAL;
		}
	}
	raw_spin_unlock_irqrestore(&emul_insn_lock, flags);
	return rc;
}

// ---- the "abi" files ----

int emul_insn_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct emul_insn *insn = container_of((int *)table->data, struct emul_insn, current_mode);
	mutex_lock(&emul_insn_mutex);
	int prev_mode = insn->current_mode;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write && prev_mode != insn->current_mode) {
		ret = update_insn_emulation_mode(insn, prev_mode);
		if (ret) {
			// Back to what was in force, applied afresh.
			insn->current_mode = prev_mode;
			update_insn_emulation_mode(insn, INSN_UNDEF);
		}
	}
	mutex_unlock(&emul_insn_mutex);
	return ret;
}

void register_insn_emulation_sysctl()
{
	struct ctl_table *table = (struct ctl_table *)kcalloc((size_t)nr_emul_insns + 1, sizeof(*table), GFP_KERNEL);
	if (!table)
		return;
	struct ctl_table *row = table;
	struct emul_insn *insn;
	list_for_each_entry(insn, &emul_insns, node) {
		row->procname = insn->ops->name;
		row->data = &insn->current_mode;
		row->maxlen = sizeof(int);
		row->mode = 0644;
		row->proc_handler = emul_insn_sysctl_handler;
		row->extra1 = &insn->min;
		row->extra2 = &insn->max;
		row++;
	}
	abi_table = table;
	register_sysctl("abi", table);
}

int armv8_deprecated_init(void)
{
	register_emul_insn(&swp_ops);
	register_emul_insn(&cp15_barrier_ops);
	if (mixed_endian_el0(read_sanitised_ftr_reg(SYS_ID_AA64MMFR0_EL1)))
		register_emul_insn(&setend_ops);
	else
		pr_info("setend instruction emulation is not supported on this system\n");
	cpuhp_setup_state_nocalls(CPUHP_AP_ARM64_ISNDEP_STARTING, "arm64/isndep:starting", run_all_insn_set_hw_mode,
				  nullptr);
	register_insn_emulation_sysctl();
	return 0;
}
core_initcall(armv8_deprecated_init);

} // namespace

struct ctl_table *abi_table;
