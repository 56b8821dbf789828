/* The per-CPU architected timer on the host port: a modelled register file that the tests
 * drive. One CPU's registers; the counter moves only when a test moves it. */
#ifndef ASM_HOST_ARCH_TIMER_H
#define ASM_HOST_ARCH_TIMER_H

#include <ombri/arch_timer_regs.h>

struct host_arch_timer_regs {
	u64 ctrl[2], tval[2], cval[2];
	u64 cntpct, cntvct;
	u32 cntfrq, cntkctl;
	bool in_hyp, booted_el2;
};

__BEGIN_DECLS
extern struct host_arch_timer_regs host_arch_timer;
__END_DECLS

static inline void arch_timer_reg_write_cp15(int access, enum arch_timer_reg reg, u64 val)
{
	if (reg == ARCH_TIMER_REG_CTRL)
		host_arch_timer.ctrl[access] = val;
	else if (reg == ARCH_TIMER_REG_TVAL)
		host_arch_timer.tval[access] = val;
	else
		host_arch_timer.cval[access] = val;
}

static inline u64 arch_timer_reg_read_cp15(int access, enum arch_timer_reg reg)
{
	if (reg == ARCH_TIMER_REG_CVAL)
		return host_arch_timer.cval[access];
	return reg == ARCH_TIMER_REG_CTRL ? host_arch_timer.ctrl[access] : host_arch_timer.tval[access];
}

static inline u32 arch_timer_get_cntfrq(void) { return host_arch_timer.cntfrq; }
static inline u32 arch_timer_get_cntkctl(void) { return host_arch_timer.cntkctl; }
static inline void arch_timer_set_cntkctl(u32 v) { host_arch_timer.cntkctl = v; }
static inline u64 arch_counter_get_cntpct(void) { return host_arch_timer.cntpct; }
static inline u64 arch_counter_get_cntvct(void) { return host_arch_timer.cntvct; }
static inline bool arch_timer_kernel_in_hyp_mode(void) { return host_arch_timer.in_hyp; }
static inline bool arch_timer_all_booted_el2(void) { return host_arch_timer.booted_el2; }

#endif
