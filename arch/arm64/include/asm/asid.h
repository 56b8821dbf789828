/* What the ASID allocator asks of the processor: its ASID width, a local TLB flush, parking
 * a CPU that cannot run with the boot CPU's ASIDs, and the switch of TTBR0. */
#ifndef ASM_ARM64_ASID_H
#define ASM_ARM64_ASID_H

#include <asm/barrier.h>
#include <asm/sysreg.h>
#include <ombri/mm_struct.h>

__BEGIN_DECLS
void cpu_do_switch_mm(phys_addr_t pgd_phys, struct mm_struct *mm);
void cpu_switch_mm(struct mm_struct *mm);
void cpu_set_reserved_ttbr0(void);
__END_DECLS

static inline u64 asid_cpu_mmfr0(void) { return read_sysreg(id_aa64mmfr0_el1); }

static inline void asid_local_tlb_flush(void)
{
	dsb(nshst);
	__asm__ __volatile__("tlbi vmalle1" ::: "memory");
	dsb(nsh);
	isb();
}

static inline __noreturn void asid_cpu_park(void)
{
	for (;;)
		__asm__ __volatile__("wfe\n\twfi" ::: "memory");
}

#endif
