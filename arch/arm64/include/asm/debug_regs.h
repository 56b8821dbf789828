/* The debug system registers as the portable debug code reaches them: MDSCR_EL1, the OS
 * lock and the breakpoint and watchpoint banks (bank offset + slot, see <asm/hw_breakpoint.h>). */
#ifndef ASM_ARM64_DEBUG_REGS_H
#define ASM_ARM64_DEBUG_REGS_H

#include <asm/sysreg.h>
#include <ombri/types.h>

static inline u32 mdscr_read(void)
{
	return (u32)read_sysreg(mdscr_el1);
}

/* With every exception masked, so that no debug event fires half-way. */
static inline void mdscr_write(u32 mdscr)
{
	u64 daif;
	__asm__ __volatile__("mrs %0, daif\n\tmsr daifset, #0xf" : "=r"(daif) :: "memory");
	write_sysreg(mdscr, mdscr_el1);
	__asm__ __volatile__("msr daif, %0" :: "r"(daif) : "memory");
}

static inline void debug_clear_os_lock(void)
{
	write_sysreg(0, osdlr_el1);
	write_sysreg(0, oslar_el1);
	__asm__ __volatile__("isb" ::: "memory");
}

static inline bool debug_kernel_at_el2(void)
{
	return read_sysreg(CurrentEL) == 8;
}

__BEGIN_DECLS
/* Register reg (bank offset + slot, slot below 16) of the banks; n is the slot. */
u64 debug_bank_read(int bank, int n);
void debug_bank_write(int bank, int n, u64 val);
__END_DECLS

#endif
