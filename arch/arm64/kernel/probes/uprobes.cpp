// The architecture's side of user-space probes: which instructions may be probed, the
// slot write, the single-step around an out-of-line slot, and the return-address swap of
// return probes. Everything runs in the probed task on its own saved registers.
#include "decode-insn.h"

#include <asm/cacheflush.h>
#include <asm/debug-monitors.h>
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <ombri/bug.h>
#include <ombri/init.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/page_alloc.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/uprobes.h>

extern "C" void sync_icache_aliases(void *kaddr, unsigned long len);

// Stored in the thread's fault code before a step: a fault in the slot overwrites it.
#define UPROBE_INV_FAULT_CODE 0xffffffffUL

int arch_uprobe_analyze_insn(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long addr)
{
	// A 32-bit address space runs A32 or T32 code, which this decoder does not read.
	if (mm->task_size <= TASK_SIZE_32)
		return -EOPNOTSUPP;
	if (addr & (AARCH64_INSN_SIZE - 1))
		return -EINVAL;
	probe_opcode_t insn;
	memcpy(&insn, auprobe->insn, sizeof(insn));
	switch (arm_probe_decode_insn(insn, &auprobe->api)) {
	case PROBE_INSN_REJECTED:
		return -EINVAL;
	case PROBE_INSN_SIMULATE:
		auprobe->simulate = true;
		break;
	default:
		auprobe->simulate = false;
		break;
	}
	return 0;
}

void arch_uprobe_copy_ixol(struct page *page, unsigned long vaddr, void *src, unsigned long len)
{
	void *dst = (char *)page_address(page) + (vaddr & ~PAGE_MASK);
	preempt_disable();
	pagefault_disable();
	memcpy(dst, src, len);
	// The slot is fetched as an instruction next: the write must reach the point of
	// unification and no stale line may stay in the instruction cache.
	sync_icache_aliases(dst, len);
	pagefault_enable();
	preempt_enable();
}

unsigned long uprobe_get_swbp_addr(struct pt_regs *regs) { return instruction_pointer(regs); }

int arch_uprobe_pre_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	(void)auprobe;
	current->thread.fault_code = UPROBE_INV_FAULT_CODE;
	regs->pc = utask->xol_vaddr;
	user_enable_single_step(current);
	return 0;
}

int arch_uprobe_post_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	(void)auprobe;
	WARN_ON_ONCE(current->thread.fault_code != UPROBE_INV_FAULT_CODE);
	regs->pc = utask->vaddr + 4;
	user_disable_single_step(current);
	return 0;
}

bool arch_uprobe_xol_was_trapped(struct task_struct *t) { return t->thread.fault_code != UPROBE_INV_FAULT_CODE; }

bool arch_uprobe_skip_sstep(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	if (!auprobe->simulate)
		return false;
	probe_opcode_t insn;
	memcpy(&insn, auprobe->insn, sizeof(insn));
	unsigned long addr = instruction_pointer(regs);
	if (auprobe->api.handler)
		auprobe->api.handler(insn, (long)addr, regs);
	return true;
}

void arch_uprobe_abort_xol(struct arch_uprobe *auprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	(void)auprobe;
	regs->pc = utask->vaddr;
	user_disable_single_step(current);
}

bool arch_uretprobe_is_alive(struct return_instance *ret, enum rp_check ctx, struct pt_regs *regs)
{
	// A chained call (a tail call) reuses its caller's frame: the same stack is alive.
	if (ctx == RP_CHECK_CHAIN_CALL)
		return regs->sp <= ret->stack;
	return regs->sp < ret->stack;
}

unsigned long arch_uretprobe_hijack_return_addr(unsigned long trampoline_vaddr, struct pt_regs *regs)
{
	unsigned long orig = regs->regs[30];
	regs->regs[30] = trampoline_vaddr;
	return orig;
}

int arch_uprobe_exception_notify(struct notifier_block *self, unsigned long val, void *data)
{
	(void)self;
	(void)val;
	(void)data;
	return 0;
}

bool arch_uprobe_ignore(struct arch_uprobe *aup, struct pt_regs *regs)
{
	(void)aup;
	(void)regs;
	return false;
}

namespace {

int uprobe_breakpoint_handler(struct pt_regs *regs, unsigned int esr)
{
	(void)esr;
	return uprobe_pre_sstep_notifier(regs) ? DBG_HOOK_HANDLED : DBG_HOOK_ERROR;
}

int uprobe_single_step_handler(struct pt_regs *regs, unsigned int esr)
{
	(void)esr;
	struct uprobe_task *utask = current->utask;
	if (utask)
		WARN_ON(utask->xol_vaddr && instruction_pointer(regs) != utask->xol_vaddr + 4);
	return uprobe_post_sstep_notifier(regs) ? DBG_HOOK_HANDLED : DBG_HOOK_ERROR;
}

struct break_hook uprobes_break_hook = {
	.node = {},
	.fn = uprobe_breakpoint_handler,
	.imm = UPROBE_SWBP_BRK_IMM,
	.mask = 0,
};

struct step_hook uprobes_step_hook = {
	.node = {},
	.fn = uprobe_single_step_handler,
};

} // namespace

int arch_uprobes_hooks_init(void)
{
	register_user_break_hook(&uprobes_break_hook);
	register_user_step_hook(&uprobes_step_hook);
	return 0;
}
