// The processor's half of an address-space switch: TTBR0 through the reserved table to the
// new one, with the ASID in both table bases.
#include <asm/asid.h>
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <ombri/bug.h>
#include <ombri/irqflags.h>

#define ARM64_HAS_CNP 15
#define ARM64_WORKAROUND_CAVIUM_27456 12

__BEGIN_DECLS
void post_ttbr_update_workaround(void);
__END_DECLS

namespace {
constexpr u64 TTBR_ASID_MASK = 0xffffUL << 48;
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
