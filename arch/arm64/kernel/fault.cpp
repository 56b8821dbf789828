// Memory aborts: the fault-status table, page faults, the exception-table fixup and the
// kernel's last resort when a fault cannot be resolved.
#include <asm/spectre.h>
#include <asm/boot.h>
#include <asm/esr.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/memcontrol.h>
#include <ombri/extable.h>
#include <ombri/irqflags.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/oom.h>
#include <ombri/panic.h>
#include <ombri/perf_event.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/signal.h>
#include <ombri/wait.h>

namespace {

// Takes the fault address and syndrome of a memory abort, lets a handler try to resolve it, and
// turns what remains into a signal for user code, or a fixup or death for kernel code.
// arm64_mem_abort picks the handler from fault_info by the syndrome's status code; a handler
// returns 0 once it has dealt with the fault, and nonzero to have the table's own signal and name
// reported. User addresses go on to arm64_page_fault, which tries without mmap_sem first and then
// under it. Kernel failures meet in __do_kernel_fault, user ones in arm64_bad_area or
// arm64_user_fault_result, which record the fault in current->thread before raising the signal.
int fault_unhandled(unsigned long, unsigned int, struct pt_regs *) { return 1; }
int arm64_translation_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs);
int arm64_page_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs);
int arm64_alignment_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs);
int arm64_sync_external_abort(unsigned long addr, unsigned int esr, struct pt_regs *regs);
int arm64_tlb_conflict_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs);

#define UNK(n) {fault_unhandled, SIGKILL, SI_KERNEL, "unknown " #n}
#define XABT(name) {arm64_sync_external_abort, SIGKILL, SI_KERNEL, name}

// The position of an entry is its status code, so the 64 rows must keep their order and none may
// be left out. The signal, code and name apply when the handler returns nonzero, and some handlers
// also read them back through esr_to_fault_info.
const struct fault_info fault_info[64] = {
	{fault_unhandled, SIGKILL, SI_KERNEL, "ttbr address size fault"},
	{fault_unhandled, SIGKILL, SI_KERNEL, "level 1 address size fault"},
	{fault_unhandled, SIGKILL, SI_KERNEL, "level 2 address size fault"},
	{fault_unhandled, SIGKILL, SI_KERNEL, "level 3 address size fault"},
	{arm64_translation_fault, SIGSEGV, SEGV_MAPERR, "level 0 translation fault"},
	{arm64_translation_fault, SIGSEGV, SEGV_MAPERR, "level 1 translation fault"},
	{arm64_translation_fault, SIGSEGV, SEGV_MAPERR, "level 2 translation fault"},
	{arm64_translation_fault, SIGSEGV, SEGV_MAPERR, "level 3 translation fault"},
	UNK(8),
	{arm64_page_fault, SIGSEGV, SEGV_ACCERR, "level 1 access flag fault"},
	{arm64_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 access flag fault"},
	{arm64_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 access flag fault"},
	UNK(12),
	{arm64_page_fault, SIGSEGV, SEGV_ACCERR, "level 1 permission fault"},
	{arm64_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 permission fault"},
	{arm64_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 permission fault"},
	{arm64_sync_external_abort, SIGBUS, BUS_OBJERR, "synchronous external abort"},
	UNK(17), UNK(18), UNK(19),
	XABT("level 0 (translation table walk)"),
	XABT("level 1 (translation table walk)"),
	XABT("level 2 (translation table walk)"),
	XABT("level 3 (translation table walk)"),
	{arm64_sync_external_abort, SIGBUS, BUS_OBJERR, "synchronous parity or ECC error"},
	UNK(25), UNK(26), UNK(27),
	XABT("level 0 synchronous parity error (translation table walk)"),
	XABT("level 1 synchronous parity error (translation table walk)"),
	XABT("level 2 synchronous parity error (translation table walk)"),
	XABT("level 3 synchronous parity error (translation table walk)"),
	UNK(32),
	{arm64_alignment_fault, SIGBUS, BUS_ADRALN, "alignment fault"},
	UNK(34), UNK(35), UNK(36), UNK(37), UNK(38), UNK(39), UNK(40),
	UNK(41), UNK(42), UNK(43), UNK(44), UNK(45), UNK(46), UNK(47),
	{arm64_tlb_conflict_fault, SIGKILL, SI_KERNEL, "TLB conflict abort"},
	{fault_unhandled, SIGKILL, SI_KERNEL, "Unsupported atomic hardware update fault"},
	UNK(50), UNK(51),
	{fault_unhandled, SIGKILL, SI_KERNEL, "implementation fault (lockdown abort)"},
	{fault_unhandled, SIGBUS, BUS_OBJERR, "implementation fault (unsupported exclusive)"},
	UNK(54), UNK(55), UNK(56), UNK(57), UNK(58), UNK(59), UNK(60),
	{fault_unhandled, SIGKILL, SI_KERNEL, "section domain fault"},
	{fault_unhandled, SIGKILL, SI_KERNEL, "page domain fault"},
	UNK(63),
};
#undef UNK
#undef XABT

// The mask keeps the six status bits, so the index cannot leave the table: 0x92000046 gives 6, the
// level 2 translation fault.
const struct fault_info *esr_to_fault_info(unsigned int esr)
{
	return &fault_info[esr & ESR_ELx_FSC];
}

bool is_el1_instruction_abort(unsigned int esr)
{
	return ESR_ELx_EC(esr) == ESR_ELx_EC_IABT_CUR;
}

// Only aborts taken from the kernel itself count; the same status raised by user code gives false.
// The address plays no part in the answer.
bool is_el1_permission_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	unsigned int ec = ESR_ELx_EC(esr);
	if (ec != ESR_ELx_EC_DABT_CUR && ec != ESR_ELx_EC_IABT_CUR)
		return false;
	if ((esr & ESR_ELx_FSC_TYPE) == ESR_ELx_FSC_PERM)
		return true;
	// With user access switched by page tables, a closed window turns a user access into a
	// translation fault; the saved PAN bit says the window was closed.
	return system_uses_ttbr0_pan() && (esr & ESR_ELx_FSC_TYPE) == ESR_ELx_FSC_FAULT &&
	       (regs->pstate & PSR_PAN_BIT);
}

// Asks the hardware to translate the address again, as a kernel read, and calls the fault spurious
// if it no longer fails as a translation fault.
bool is_spurious_el1_translation_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	// Only data aborts from the kernel with a translation fault of some level pass; the level and
	// instruction-length bits are masked out. For example 0x96000005 becomes 0x94000004.
	if ((esr & 0xfc00003cU) != 0x94000004U)
		return false;
	unsigned long flags;
	// PAR_EL1 is one register per CPU: an interrupt that did a translation of its own before the
	// read would replace the result.
	local_irq_save(flags);
	// The barrier makes the result of the translation visible to the register read that follows.
	__asm__ __volatile__("at s1e1r, %0\n\tisb" :: "r"(addr) : "memory");
	u64 par = read_sysreg(par_el1);
	local_irq_restore(flags);
	// Translated now, or failing for another reason: the fault raced with a mapping.
	if (!(par & 1))
		return true;
	// Bit 0 of PAR_EL1 says that the translation failed and the six bits above it hold the status.
	// A value of 0x0b yields 5, still a level 1 translation fault, so the fault is real.
	unsigned int dfsc = (unsigned int)((par >> 1) & 0x3f);
	return (dfsc & ESR_ELx_FSC_TYPE) != ESR_ELx_FSC_FAULT;
}

// Callers rely on this not returning: the checks in arm64_page_fault have no return after the call
// and would otherwise go on to resolve the fault.
__noreturn void arm64_die_kernel_fault(const char *msg, unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	// Lets the messages out even if the faulting code holds a lock that printing needs; undone
	// after die().
	bust_spinlocks(1);
	pr_alert("Unable to handle kernel %s at virtual address %016lx\n", msg, addr);
	arm64_mem_abort_decode(esr);
	arm64_show_pte(addr);
	die("Oops", regs, (int)esr);
	bust_spinlocks(0);
	make_task_dead(SIGKILL);
}

// The order matters: an access with a fixup is expected to fail and must stay silent, a spurious
// fault is simply retried, and only what is left kills.
void __do_kernel_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	// A failed instruction fetch gets no fixup, because the table describes instructions that
	// access memory, not jumps to a bad address.
	if (!is_el1_instruction_abort(esr) && fixup_exception(regs))
		return;

	if (is_spurious_el1_translation_fault(addr, esr, regs)) {
		static int warned;
		// The limit of ten keeps repeated spurious faults from flooding the log. Returning with
		// the pc unchanged runs the access again.
		if (warned++ < 10)
			pr_warn("Ignoring spurious kernel translation fault at virtual address %016lx\n", addr);
		return;
	}

	const char *msg;
	// The first page counts as a NULL pointer, so reading a member at offset 0x18 through a null
	// pointer is named as such and not as a paging request.
	if (is_el1_permission_fault(addr, esr, regs))
		msg = (esr & ESR_ELx_WNR) ? "write to read-only memory" : "read from unreadable memory";
	else if (addr < 4096)
		msg = "NULL pointer dereference";
	else
		msg = "paging request";
	arm64_die_kernel_fault(msg, addr, esr, regs);
}

// Kernel mappings look like unmapped space to user space.
void arm64_set_thread_esr(unsigned long address, unsigned int esr)
{
	current->thread.fault_address = address;
	if (address >= TASK_SIZE) {
		switch (ESR_ELx_EC(esr)) {
		case ESR_ELx_EC_DABT_LOW:
			// Keeps the class, the instruction length and the CM and WnR bits, and replaces the
			// status. A write refused by a level 3 permission, 0x9200004f, is recorded as
			// 0x92000044, a level 0 translation fault, which does not tell that a mapping exists.
			esr = (esr & 0xfe000140U) | ESR_ELx_FSC_FAULT;
			break;
		case ESR_ELx_EC_IABT_LOW:
			esr = (esr & 0xfe000000U) | ESR_ELx_FSC_FAULT;
			break;
		default:
			WARN(1, "ESR 0x%x is not DABT or IABT from EL0\n", esr);
			esr = 0;
			break;
		}
	}
	current->thread.fault_code = esr;
}

void arm64_bad_area(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	if (user_mode(regs)) {
		const struct fault_info *inf = esr_to_fault_info(esr);
		arm64_set_thread_esr(addr, esr);
		arm64_force_sig_fault(inf->sig, inf->code, addr, inf->name);
	} else {
		__do_kernel_fault(addr, esr, regs);
	}
}

int arm64_translation_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	// Only user addresses are filled in on demand. A missing kernel translation has no area to
	// look up and is an error at once.
	if (addr < TASK_SIZE)
		return arm64_page_fault(addr, esr, regs);
	arm64_bad_area(addr, esr, regs);
	return 0;
}

int arm64_alignment_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	perf_sw_event(PERF_COUNT_SW_ALIGNMENT_FAULTS, 1, regs, addr);
	arm64_bad_area(addr, esr, regs);
	return 0;
}

int arm64_sync_external_abort(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	const struct fault_info *inf = esr_to_fault_info(esr);
	// With FnV set the address register holds no valid address, so 0 is reported instead.
	arm64_notify_die(inf->name, regs, inf->sig, inf->code, (esr & ESR_ELx_FnV) ? 0 : addr, (int)esr);
	return 0;
}

int arm64_tlb_conflict_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	// The secure monitor's conflict service is reached through the firmware-call layer,
	// which does not exist yet: the conflict stays unresolved.
	return 1;
}

} // namespace

// What a user fault ends in once the memory manager has answered. An out-of-memory answer
// goes to the out-of-memory path: retrying the access alone would fault again for ever.
void arm64_user_fault_result(vm_fault_t fault, unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	const struct fault_info *inf = esr_to_fault_info(esr);
	if (fault & VM_FAULT_OOM) {
		pagefault_out_of_memory();
		return;
	}
	// Recorded before any signal is raised, so that whoever receives the signal finds the details
	// of this fault.
	arm64_set_thread_esr(addr, esr);
	if (fault & VM_FAULT_SIGBUS) {
		arm64_force_sig_fault(SIGBUS, BUS_ADRERR, addr, inf->name);
	} else if (fault & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
		arm64_show_signal(SIGBUS, inf->name);
		force_sig_mceerr(BUS_MCEERR_AR, addr, (fault & VM_FAULT_HWPOISON_LARGE) ? 0 : 12);
	} else {
		// The code comes from the memory manager's answer and not from the table: a translation
		// fault in an area that forbids the access gives SEGV_ACCERR, although its row says
		// SEGV_MAPERR.
		arm64_force_sig_fault(SIGSEGV, fault == VM_FAULT_BADACCESS ? SEGV_ACCERR : SEGV_MAPERR, addr, inf->name);
	}
}

namespace {

// The permission the access needs of its area, and the fault flags that say what it was.
unsigned long access_needed(unsigned int esr, bool user, unsigned int *flags)
{
	if (user && ESR_ELx_EC(esr) == ESR_ELx_EC_IABT_LOW) {
		*flags |= FAULT_FLAG_INSTRUCTION;
		return VM_EXEC;
	}
	// Cache maintenance by address reports WnR as set although it writes no data, so it is judged
	// as a read.
	if ((esr & ESR_ELx_WNR) && !(esr & ESR_ELx_CM)) {
		*flags |= FAULT_FLAG_WRITE;
		return VM_WRITE;
	}
	// The caller asks for one bit in common, so a read is allowed in an area with any of the three
	// permissions and refused only where there are none.
	return VM_READ | VM_WRITE | VM_EXEC;
}

// Finds the area and resolves the fault with mmap_sem held for reading; the memory
// manager drops it when it answers VM_FAULT_RETRY.
vm_fault_t locked_page_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
			     unsigned int flags, unsigned long vm_flags)
{
	if (!vma)
		vma = find_vma(mm, addr);
	if (!vma)
		return VM_FAULT_BADMAP;
	// find_vma gives the first area that ends above the address, so the address may lie in the gap
	// below it. Only a stack that can grow down to it makes that valid.
	if (vma->vm_start > addr) {
		if (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, addr))
			return VM_FAULT_BADMAP;
	}
	if (!(vma->vm_flags & vm_flags))
		return VM_FAULT_BADACCESS;
	return handle_mm_fault(vma, addr & PAGE_MASK, flags);
}

// Returns 0 on every path, since each failure is reported here. An access that was resolved simply
// runs again on return.
int arm64_page_fault(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	bool user = user_mode(regs);
	// In atomic context or without an address space nothing may sleep or be found.
	if (preempt_count() || !mm) {
		__do_kernel_fault(addr, esr, regs);
		return 0;
	}
	perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, regs, addr);
	unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | (user ? FAULT_FLAG_USER : 0);
	unsigned long vm_flags = access_needed(esr, user, &flags);
	// The kernel touched user memory without the right to do so. These cases are bugs and die
	// here, except an access with an exception-table entry, which goes on to the normal path.
	if (!user && addr < TASK_SIZE && is_el1_permission_fault(addr, esr, regs)) {
		if (regs->orig_addr_limit == KERNEL_DS)
			arm64_die_kernel_fault("access to user memory with fs=KERNEL_DS", addr, esr, regs);
		if (is_el1_instruction_abort(esr))
			arm64_die_kernel_fault("execution of user memory", addr, esr, regs);
		if (!search_exception_tables(regs->pc))
			arm64_die_kernel_fault("access to user memory outside uaccess routines", addr, esr, regs);
	}

	struct vm_area_struct *vma = nullptr;
	// Starting from VM_FAULT_RETRY sends kernel faults, which skip the speculative attempt,
	// straight to the locked loop.
	vm_fault_t fault = VM_FAULT_RETRY, major = 0;
	if (user)
		fault = handle_speculative_fault(mm, addr, flags, &vma);
	if (fault != VM_FAULT_RETRY) {
		major |= fault & VM_FAULT_MAJOR;
		// mmap_sem was not taken on this path, so the up_read must be skipped.
		goto done;
	}
	for (;;) {
		// Waiting at once could deadlock if the faulting kernel code holds the lock for writing. A
		// failed try gives the chance to check the pc first.
		if (!down_read_trylock(&mm->mmap_sem)) {
			// The faulting code itself may hold it: only accesses with a fixup may wait.
			if (!user && !search_exception_tables(regs->pc)) {
				if (vma)
					spf_put_vma(vma);
				__do_kernel_fault(addr, esr, regs);
				return 0;
			}
			down_read(&mm->mmap_sem);
		}
		// The area was found without the lock and may have changed since; if it cannot be reused,
		// it is looked up again.
		if (vma && !can_reuse_spf_vma(vma, addr))
			vma = nullptr;
		fault = locked_page_fault(mm, vma, addr, flags, vm_flags);
		vma = nullptr;
		// Kept across tries: if the first had to read the page in and asked for a retry, the
		// second finds it present, yet the fault still counts as major.
		major |= fault & VM_FAULT_MAJOR;
		if (!(fault & VM_FAULT_RETRY))
			break;
		// mmap_sem was dropped for us.
		if (fatal_signal_pending(tsk)) {
			// A dying user task takes its signal on the way out. A kernel access would only fault
			// again, so it has to end through its fixup.
			if (!user)
				__do_kernel_fault(addr, esr, regs);
			return 0;
		}
		if (!(flags & FAULT_FLAG_ALLOW_RETRY))
			return 0;
		// Only one retry may drop the lock; the second pass runs without this permission and so
		// the loop ends.
		flags &= ~FAULT_FLAG_ALLOW_RETRY;
		flags |= FAULT_FLAG_TRIED;
	}
	up_read(&mm->mmap_sem);

done:
	if (!(fault & (VM_FAULT_ERROR | VM_FAULT_BADMAP | VM_FAULT_BADACCESS))) {
		if (major) {
			tsk->maj_flt++;
			perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MAJ, 1, regs, addr);
		} else {
			tsk->min_flt++;
			perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MIN, 1, regs, addr);
		}
		return 0;
	}
	if (!user) {
		// For a copy to or from user space this moves the pc to the fixup, so the routine can
		// report the failure to its caller.
		__do_kernel_fault(addr, esr, regs);
		return 0;
	}
	if (fault & VM_FAULT_OOM) {
		// A group whose killer is off recorded its out-of-memory state in the task: the
		// retried access would fail its charge again at once, so wait here for room (or
		// a kill) and drop the record.
		mem_cgroup_oom_synchronize(true);
		return 0;
	}
	arm64_user_fault_result(fault, addr, esr, regs);
	return 0;
}

} // namespace

// Returns 1 when the pc was moved, so that the return from the exception continues at the fixup
// instead of the faulting instruction.
int fixup_exception(struct pt_regs *regs)
{
	const struct exception_table_entry *fixup = search_exception_tables(regs->pc);
	if (!fixup)
		return 0;
	regs->pc = ex_to_fixup(fixup);
	return 1;
}

void arm64_mem_abort(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	const struct fault_info *inf = esr_to_fault_info(esr);
	if (!inf->fn(addr, esr, regs))
		return;
	if (!user_mode(regs)) {
		pr_alert("Unhandled fault at 0x%016lx\n", addr);
		arm64_mem_abort_decode(esr);
		arm64_show_pte(addr);
	}
	arm64_notify_die(inf->name, regs, inf->sig, inf->code, addr, (int)esr);
}

void arm64_el0_irq_bp_harden(void)
{
	// A user jump to a kernel address may have been made to train the predictor.
	if (cpus_have_const_cap(ARM64_HARDEN_BRANCH_PREDICTOR))
		arm64_apply_bp_hardening();
}

void arm64_el0_ia_abort(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	// Done before interrupts are enabled: afterwards the task could be moved, and another CPU's
	// predictor would be treated instead of the one the jump ran on.
	if (addr >= TASK_SIZE)
		arm64_el0_irq_bp_harden();
	local_irq_enable();
	arm64_mem_abort(addr, esr, regs);
}

void arm64_sp_pc_abort(unsigned long addr, unsigned int esr, struct pt_regs *regs)
{
	if (user_mode(regs)) {
		// Judged by the pc and not by the reported address, which may be that of a misaligned
		// stack pointer. A fault from the kernel leaves the interrupt state as it was.
		if (instruction_pointer(regs) >= TASK_SIZE)
			arm64_el0_irq_bp_harden();
		local_irq_enable();
	}
	arm64_notify_die("SP/PC alignment exception", regs, SIGBUS, BUS_ADRALN, addr, (int)esr);
}

void arm64_mem_abort_decode(unsigned int esr)
{
	pr_alert("Mem abort info:\n");
	pr_alert("  ESR = 0x%08x\n", esr);
	pr_alert("  EC = 0x%02lx: %s, IL = %u bits\n", (unsigned long)ESR_ELx_EC(esr), esr_get_class_string(esr),
		 (esr & ESR_ELx_IL) ? 32 : 16);
	pr_alert("  SET = %lu, FnV = %lu\n", (unsigned long)(esr >> 11) & 3, (unsigned long)(esr >> 10) & 1);
	pr_alert("  EA = %lu, S1PTW = %lu\n", (unsigned long)(esr >> 9) & 1, (unsigned long)(esr >> 7) & 1);
	if (!esr_is_data_abort(esr))
		return;
	pr_alert("Data abort info:\n");
	// The access details below are defined only when ISV is set; otherwise the raw syndrome is
	// printed.
	if (!(esr & ESR_ELx_ISV)) {
		pr_alert("  ISV = 0, ISS = 0x%08lx\n", (unsigned long)(esr & ESR_ELx_ISS_MASK));
	} else {
		// The two-bit field is the logarithm of the size: 0 means 1 byte and 3 means 8.
		pr_alert("  Access size = %u byte(s)\n", 1U << ((esr >> 22) & 3));
		pr_alert("  SSE = %lu, SRT = %lu\n", (unsigned long)(esr >> 21) & 1, (unsigned long)(esr >> 16) & 0x1f);
		pr_alert("  SF = %lu, AR = %lu\n", (unsigned long)(esr >> 15) & 1, (unsigned long)(esr >> 14) & 1);
	}
	pr_alert("  CM = %lu, WnR = %lu\n", (unsigned long)(esr >> 8) & 1, (unsigned long)(esr >> 6) & 1);
}

// Walks three levels of 512 entries with 4k pages and stops at the first entry that leads no
// further. For 0xffffff8008080000 the indexes are 0, 64 and 128. Each table address is checked
// before it is read, because a fault in here would interrupt the report of the first one.
void arm64_show_pte(unsigned long addr)
{
	const u64 *pgd;
	const char *which;
	u64 pgd_phys;
	// The kernel's tables lie in its image; a user address space's in the linear map,
	// reached only through frames that have a page descriptor.
	auto table_va = [](u64 pa, bool user) -> const u64 * {
		if (user)
			return pfn_valid(pa >> PAGE_SHIFT) ? (const u64 *)__va(pa) : nullptr;
		u64 va = pa + kimage_voffset;
		return va >= (u64)_text && va < (u64)_end ? (const u64 *)va : nullptr;
	};
	bool user = addr < TASK_SIZE;
	if (user) {
		struct mm_struct *mm = current->active_mm;
		if (!mm || mm == &init_mm) {
			pr_alert("[%016lx] user address but active_mm is swapper\n", addr);
			return;
		}
		which = "user";
		pgd = mm->pgd;
		pgd_phys = __pa(mm->pgd);
	} else if (addr >= 0xffffff8000000000UL) {
		which = "swapper";
		// Keeps bits 12 to 47, the table's address, and drops the other fields of the register.
		pgd_phys = read_sysreg(ttbr1_el1) & 0x0000fffffffff000UL;
		pgd = table_va(pgd_phys, false);
	} else {
		pr_alert("[%016lx] address between user and kernel address ranges\n", addr);
		return;
	}
	pr_alert("%s pgtable: 4k pages, %llu-bit VAs, pgdp=%016lx\n", which, (unsigned long long)vabits_actual,
		 (unsigned long)pgd_phys);
	if (!pgd)
		return;
	u64 pgdval = pgd[(addr >> 30) & 511];
	// With three levels there is no separate pud, so the same entry is printed under both names.
	printk(KERN_ALERT "[%016lx] pgd=%016llx, pud=%016llx", addr, (unsigned long long)pgdval,
	       (unsigned long long)pgdval);
	// Low bits of 3 mark a pointer to the next table; a block mapping or an empty entry ends the
	// walk here.
	const u64 *pmd = (pgdval & 3) == 3 ? table_va(pgdval & 0x0000fffffffff000UL, user) : nullptr;
	if (pmd) {
		u64 pmdval = pmd[(addr >> 21) & 511];
		printk(KERN_CONT ", pmd=%016llx", (unsigned long long)pmdval);
		const u64 *pte = (pmdval & 3) == 3 ? table_va(pmdval & 0x0000fffffffff000UL, user) : nullptr;
		if (pte)
			printk(KERN_CONT ", pte=%016llx", (unsigned long long)pte[(addr >> 12) & 511]);
	}
	printk(KERN_CONT "\n");
}
