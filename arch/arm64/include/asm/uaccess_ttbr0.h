/* User access by page tables (software PAN): outside a user-access window TTBR0 holds the
 * reserved zero table that lies one page below the kernel's top-level table, and TTBR1 the
 * reserved ASID 0, so a kernel access to a user address takes a translation fault. Opening
 * the window installs the running task's table and ASID from thread_info.ttbr0.
 *
 * Who keeps thread_info.ttbr0: the address-space switch of a context switch stores the
 * incoming address space there (switch_mm), and exec will when it installs a new one; the
 * boot task starts with the reserved table. The exception entry closes the window and the
 * return to user space (and to a kernel context that had it open) opens it again from this
 * field; nothing else writes TTBR0 while a task runs.
 *
 * Only CPUs without hardware PAN take this form (arm64_use_ttbr0_pan, decided once at
 * boot); on the others the address-space switch writes TTBR0 itself. */
#ifndef ASM_ARM64_UACCESS_TTBR0_H
#define ASM_ARM64_UACCESS_TTBR0_H

#define RESERVED_TTBR0_SIZE 4096
#define TTBR_ASID_SHIFT 48

#ifndef __ASSEMBLY__
#include <asm/barrier.h>
#include <asm/sysreg.h>
#include <ombri/irqflags.h>
#include <ombri/sched.h>

#define TTBR_ASID_MASK (0xffffUL << TTBR_ASID_SHIFT)

__BEGIN_DECLS
/* Non-zero when user access is switched by page tables; the entry code reads it too. */
extern u64 arm64_use_ttbr0_pan;
__END_DECLS

static inline bool system_uses_ttbr0_pan(void) { return arm64_use_ttbr0_pan; }

static inline void uaccess_ttbr0_disable(void)
{
	if (!system_uses_ttbr0_pan())
		return;
	unsigned long flags = arch_local_irq_save();
	u64 ttbr1 = read_sysreg(ttbr1_el1) & ~TTBR_ASID_MASK;
	write_sysreg(ttbr1 - RESERVED_TTBR0_SIZE, ttbr0_el1);
	isb();
	write_sysreg(ttbr1, ttbr1_el1);
	isb();
	arch_local_irq_restore(flags);
}

static inline void uaccess_ttbr0_enable(void)
{
	if (!system_uses_ttbr0_pan())
		return;
	unsigned long flags = arch_local_irq_save();
	u64 ttbr0 = current->thread_info.ttbr0;
	u64 ttbr1 = (read_sysreg(ttbr1_el1) & ~TTBR_ASID_MASK) | (ttbr0 & TTBR_ASID_MASK);
	write_sysreg(ttbr1, ttbr1_el1);
	isb();
	write_sysreg(ttbr0, ttbr0_el1);
	isb();
	arch_local_irq_restore(flags);
}
#endif

#endif
