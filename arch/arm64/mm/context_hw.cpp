// The processor's half of an address-space switch: TTBR0 through the reserved table to the
// new one, with the ASID in both table bases; and the switch a context switch makes.
#include <ombri/init.h>
#include <asm/asid.h>
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/bug.h>
#include <ombri/irqflags.h>

#include "context.h"

#define ARM64_HAS_CNP 15
#define ARM64_WORKAROUND_CAVIUM_27456 12

__BEGIN_DECLS
void post_ttbr_update_workaround(void);
__END_DECLS

namespace {
constexpr u64 TTBR_CNP_BIT = 1;
} // namespace

void post_ttbr_update_workaround(void)
{
	// A core that may fetch through the old table's ASID needs its I-cache discarded.
	if (cpus_have_const_cap(ARM64_WORKAROUND_CAVIUM_27456))
		__asm__ __volatile__("ic iallu\n\tdsb nsh\n\tisb" ::: "memory");
}

void cpu_do_switch_mm(phys_addr_t pgd_phys, struct mm_struct *mm)
{
	u64 asid = (u64)atomic64_read(&mm->context.id) & 0xffff;
	u64 ttbr0 = (pgd_phys & ~TTBR_ASID_MASK) | (asid << 48);
	if (asid && cpus_have_const_cap(ARM64_HAS_CNP))
		ttbr0 |= TTBR_CNP_BIT;
	unsigned long flags = arch_local_irq_save();
	u64 ttbr1 = (read_sysreg(ttbr1_el1) & ~TTBR_ASID_MASK) | (asid << 48);
	write_sysreg(ttbr1, ttbr1_el1);
	isb();
	write_sysreg(ttbr0, ttbr0_el1);
	isb();
	arch_local_irq_restore(flags);
	post_ttbr_update_workaround();
}

void cpu_set_reserved_ttbr0(void)
{
	write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
	isb();
}

void cpu_switch_mm(struct mm_struct *mm)
{
	BUG_ON(mm->pgd == (u64 *)swapper_pg_dir);
	cpu_set_reserved_ttbr0();
	cpu_do_switch_mm(virt_to_phys(mm->pgd), mm);
}

namespace {
// Without hardware PAN nothing writes TTBR0 at the switch: the exception exit installs it
// from thread_info.ttbr0, and no other code says what that field holds, so the switch
// stores the table the task is about to run with (exec will do the same when it installs a
// new address space). A task without one gets the reserved table, so that a stray
// user-access window faults.
void update_saved_ttbr0(struct task_struct *tsk, struct mm_struct *mm)
{
	if (!system_uses_ttbr0_pan())
		return;
	u64 ttbr = __pa_symbol(reserved_pg_dir);
	if (mm)
		ttbr = virt_to_phys(mm->pgd) | ((u64)atomic64_read(&mm->context.id) & 0xffff) << TTBR_ASID_SHIFT;
	__atomic_store_n(&tsk->thread_info.ttbr0, ttbr, __ATOMIC_RELAXED);
}
} // namespace

void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	(void)mm;
	update_saved_ttbr0(tsk, nullptr);
}

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	if (prev != next) {
		if (next)
			check_and_switch_context(next, smp_processor_id());
		else
			cpu_set_reserved_ttbr0();
	}
	// Threads share one address space: even without a change the task's copy must follow.
	update_saved_ttbr0(tsk, next);
}
