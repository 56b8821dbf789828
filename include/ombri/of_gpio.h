/* GPIO lines named by device-tree properties: a property holds phandles of GPIO chips, each
 * followed by the chip's "#gpio-cells" cells (the line's offset, then its flags). */
#ifndef OMBRI_OF_GPIO_H
#define OMBRI_OF_GPIO_H

#include <ombri/gpio.h>

struct device_node;

enum of_gpio_flags {
	OF_GPIO_ACTIVE_LOW = 0x1,
	OF_GPIO_SINGLE_ENDED = 0x2,
	OF_GPIO_OPEN_DRAIN = 0x4,
	OF_GPIO_TRANSITORY = 0x8,
	OF_GPIO_PULL_UP = 0x10,
	OF_GPIO_PULL_DOWN = 0x20,
};

__BEGIN_DECLS
/* The legacy number of the index'th line of the property, or a negative error: the
 * reference's own error, -EPROBE_DEFER while its chip is not registered, -EINVAL for an
 * offset the chip does not have. flags (when not null) gets the line's flags. */
int of_get_named_gpio_flags(const struct device_node *np, const char *list_name, int index,
			    enum of_gpio_flags *flags);
__END_DECLS

static inline int of_get_named_gpio(const struct device_node *np, const char *propname, int index)
{
	return of_get_named_gpio_flags(np, propname, index, nullptr);
}

#endif
