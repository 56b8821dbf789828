/* Interrupt-controller drivers probed from the device tree: the table their entries go in. */
#ifndef DRIVERS_IRQCHIP_IRQCHIP_H
#define DRIVERS_IRQCHIP_IRQCHIP_H

#include <ombri/of.h>
#include <ombri/of_irq.h>

/* A controller probe for nodes compatible with compat, run by irqchip_init. */
#define IRQCHIP_DECLARE(tag, compat, fn) \
	static_assert(sizeof(of_irq_init_cb_t) == sizeof(&(fn)), "probe type"); \
	__attribute__((__used__, __retain__, __section__("__irqchip_of_table"), __aligned__(8))) \
	static const struct of_device_id __of_table_##tag = { \
		.name = "", .type = "", .compatible = compat, .data = (const void *)(of_irq_init_cb_t)(fn)}

#endif
