/* The per-CPU architected timer's registers as the architecture layers name them. */
#ifndef OMBRI_ARCH_TIMER_REGS_H
#define OMBRI_ARCH_TIMER_REGS_H

#include <ombri/types.h>

enum arch_timer_reg {
	ARCH_TIMER_REG_CTRL,
	ARCH_TIMER_REG_TVAL,
	ARCH_TIMER_REG_CVAL,
};

#define ARCH_TIMER_PHYS_ACCESS 0
#define ARCH_TIMER_VIRT_ACCESS 1

#endif
