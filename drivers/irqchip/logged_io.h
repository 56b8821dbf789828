/* The SoC's register-trace accessors: every access goes past the trace log first, and a
 * logged access is fenced so the log never runs ahead of the hardware. */
#ifndef DRIVERS_IRQCHIP_LOGGED_IO_H
#define DRIVERS_IRQCHIP_LOGGED_IO_H

#include <asm/barrier.h>
#include <asm/io.h>
#include "neighbours_placeholder.h"

static inline u32 logged_readl(void *addr)
{
	int logged = uncached_logk(LOGK_READL, addr);
	u32 v = readl_relaxed(addr);
	rmb();
	if (logged) {
		dsb(sy);
		isb();
	}
	return v;
}

static inline void logged_writel(u32 v, void *addr)
{
	wmb();
	int logged = uncached_logk(LOGK_WRITEL, addr);
	writel_relaxed(v, addr);
	if (logged) {
		dsb(sy);
		isb();
	}
}

#endif
