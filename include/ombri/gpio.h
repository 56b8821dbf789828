/* GPIO lines by legacy number: a line is named by one number in a flat space that the
 * registered GPIO chips share, each chip owning the numbers base .. base + ngpio - 1. A driver
 * requests the lines it uses, sets their direction, reads and drives their raw levels and
 * asks for the interrupt a line raises. */
#ifndef OMBRI_GPIO_H
#define OMBRI_GPIO_H

#include <ombri/types.h>

/* The numbers a line can have: 0 .. ARCH_NR_GPIOS - 1. */
#define ARCH_NR_GPIOS 512

struct gpio_desc;

static inline bool gpio_is_valid(int number) { return number >= 0 && number < ARCH_NR_GPIOS; }

__BEGIN_DECLS
struct gpio_desc *gpio_to_desc(unsigned int gpio);
int desc_to_gpio(const struct gpio_desc *desc);
int gpio_request(unsigned int gpio, const char *label);
void gpio_free(unsigned int gpio);
int gpiod_direction_input(struct gpio_desc *desc);
int gpiod_direction_output_raw(struct gpio_desc *desc, int value);
int gpiod_get_raw_value(const struct gpio_desc *desc);
void gpiod_set_raw_value(struct gpio_desc *desc, int value);
int gpiod_to_irq(const struct gpio_desc *desc);
__END_DECLS

/* The legacy calls by number: raw levels, no active-low inversion. */
static inline int gpio_direction_input(unsigned int gpio) { return gpiod_direction_input(gpio_to_desc(gpio)); }
static inline int gpio_direction_output(unsigned int gpio, int value)
{
	return gpiod_direction_output_raw(gpio_to_desc(gpio), value);
}
static inline int gpio_get_value(unsigned int gpio) { return gpiod_get_raw_value(gpio_to_desc(gpio)); }
static inline void gpio_set_value(unsigned int gpio, int value) { gpiod_set_raw_value(gpio_to_desc(gpio), value); }
static inline int gpio_to_irq(unsigned int gpio) { return gpiod_to_irq(gpio_to_desc(gpio)); }

#endif
