// Boot-time probe of every interrupt controller the device tree describes.
#include "irqchip.h"

#include <ombri/irqchip.h>
#include <ombri/slab.h>

extern const struct of_device_id __start___irqchip_of_table[] __attribute__((__weak__));
extern const struct of_device_id __stop___irqchip_of_table[] __attribute__((__weak__));

void irqchip_init(void)
{
	size_t n = (size_t)(__stop___irqchip_of_table - __start___irqchip_of_table);
	if (!__start___irqchip_of_table || !n)
		return;
	// of_irq_init walks the table up to an empty entry, which the section has not got.
	auto *table = static_cast<struct of_device_id *>(kcalloc(n + 1, sizeof(struct of_device_id), GFP_KERNEL));
	if (!table)
		return;
	for (size_t i = 0; i < n; i++)
		table[i] = __start___irqchip_of_table[i];
	of_irq_init(table);
	kfree(table);
}
