/* Clock sources over a free-running counter register. */
#ifndef OMBRI_CLOCKSOURCE_MMIO_H
#define OMBRI_CLOCKSOURCE_MMIO_H

#include <ombri/clocksource.h>

struct mmio_clocksource {
	void *counter_reg;
	struct clocksource clksrc;
};

__BEGIN_DECLS
u64 clocksource_mmio_readl_up(struct clocksource *c);
u64 clocksource_mmio_readl_down(struct clocksource *c);
u64 clocksource_mmio_readw_up(struct clocksource *c);
u64 clocksource_mmio_readw_down(struct clocksource *c);
int __must_check clocksource_mmio_init(void *base, const char *name, unsigned long hz, int rating,
				       unsigned int bits, u64 (*read)(struct clocksource *));
__END_DECLS

#endif
