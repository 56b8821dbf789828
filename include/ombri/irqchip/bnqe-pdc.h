/* The SoC's power-domain interrupt controller (PDC): what the pin controller and the tests
 * see of it. */
#ifndef OMBRI_IRQCHIP_BNQE_PDC_H
#define OMBRI_IRQCHIP_BNQE_PDC_H

#include <ombri/types.h>

/* A GPIO that has no PDC pin: its wake-up domain allocation gets an inert level. */
#define GPIO_NO_WAKE_IRQ (~0U)

#define PDC_MAX_IRQS 168
#define PDC_MAX_GPIO_IRQS 256

/* One run of pins wired to consecutive GIC SPIs. */
struct pdc_pin_region {
	u32 pin_base;
	u32 parent_base;
	u32 cnt;
};

struct device_node;

__BEGIN_DECLS
int bnqe_pdc_probe(struct device_node *node, struct device_node *parent);
__END_DECLS

#endif
