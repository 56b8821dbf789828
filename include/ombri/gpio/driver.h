/* GPIO chips: the controller side of the GPIO lines. A chip names its lines by offset
 * 0 .. ngpio - 1 and gets the legacy numbers base + offset; a negative base asks for a free
 * range at the top of the number space. */
#ifndef OMBRI_GPIO_DRIVER_H
#define OMBRI_GPIO_DRIVER_H

#include <ombri/list.h>
#include <ombri/types.h>

struct device;
struct device_node;
struct gpio_desc;

struct gpio_chip {
	const char *label;
	struct device *parent;
	struct device_node *of_node; /* the node consumers' phandles point at */
	int base;
	u16 ngpio;
	int (*request)(struct gpio_chip *gc, unsigned int offset);
	void (*free)(struct gpio_chip *gc, unsigned int offset);
	int (*direction_input)(struct gpio_chip *gc, unsigned int offset);
	int (*direction_output)(struct gpio_chip *gc, unsigned int offset, int value);
	int (*get)(struct gpio_chip *gc, unsigned int offset);
	void (*set)(struct gpio_chip *gc, unsigned int offset, int value);
	int (*to_irq)(struct gpio_chip *gc, unsigned int offset);
	/* Kept by the GPIO layer. */
	void *data;
	struct gpio_desc *descs;
	struct list_head list;
};

__BEGIN_DECLS
int gpiochip_add_data(struct gpio_chip *gc, void *data);
void gpiochip_remove(struct gpio_chip *gc);
void *gpiochip_get_data(struct gpio_chip *gc);
__END_DECLS

#endif
