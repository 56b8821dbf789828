/* The per-CPU architected timer's system registers. */
#ifndef ASM_ARM64_ARCH_TIMER_H
#define ASM_ARM64_ARCH_TIMER_H

#include <asm/barrier.h>
#include <asm/boot.h>
#include <asm/sysreg.h>
#include <ombri/arch_timer_regs.h>

static inline void arch_timer_reg_write_cp15(int access, enum arch_timer_reg reg, u64 val)
{
	if (access == ARCH_TIMER_PHYS_ACCESS) {
		if (reg == ARCH_TIMER_REG_CTRL)
			write_sysreg(val, cntp_ctl_el0);
		else if (reg == ARCH_TIMER_REG_TVAL)
			write_sysreg(val, cntp_tval_el0);
		else
			write_sysreg(val, cntp_cval_el0);
	} else {
		if (reg == ARCH_TIMER_REG_CTRL)
			write_sysreg(val, cntv_ctl_el0);
		else if (reg == ARCH_TIMER_REG_TVAL)
			write_sysreg(val, cntv_tval_el0);
		else
			write_sysreg(val, cntv_cval_el0);
	}
	isb();
}

static inline u64 arch_timer_reg_read_cp15(int access, enum arch_timer_reg reg)
{
	if (access == ARCH_TIMER_PHYS_ACCESS) {
		if (reg == ARCH_TIMER_REG_CVAL)
			return read_sysreg(cntp_cval_el0);
		return reg == ARCH_TIMER_REG_CTRL ? read_sysreg(cntp_ctl_el0) : read_sysreg(cntp_tval_el0);
	}
	if (reg == ARCH_TIMER_REG_CVAL)
		return read_sysreg(cntv_cval_el0);
	return reg == ARCH_TIMER_REG_CTRL ? read_sysreg(cntv_ctl_el0) : read_sysreg(cntv_tval_el0);
}

static inline u32 arch_timer_get_cntfrq(void) { return (u32)read_sysreg(cntfrq_el0); }
static inline u32 arch_timer_get_cntkctl(void) { return (u32)read_sysreg(cntkctl_el1); }
static inline void arch_timer_set_cntkctl(u32 v)
{
	write_sysreg(v, cntkctl_el1);
	isb();
}

static inline u64 arch_counter_get_cntpct(void)
{
	isb();
	return read_sysreg(cntpct_el0);
}
static inline u64 arch_counter_get_cntvct(void)
{
	isb();
	return read_sysreg(cntvct_el0);
}

/* Whether this kernel runs at EL2 (VHE) rather than EL1. */
static inline bool arch_timer_kernel_in_hyp_mode(void)
{
	return read_sysreg(CurrentEL) == (2 << 2);
}
/* Whether every CPU entered the kernel at EL2. */
static inline bool arch_timer_all_booted_el2(void)
{
	return __boot_cpu_mode[0] == BOOT_CPU_MODE_EL2 && __boot_cpu_mode[1] == BOOT_CPU_MODE_EL2;
}

#endif
