// PLACEHOLDER for the GPIO core, until the GPIO work lands (it deletes this file and brings
// descriptors looked up by function name, active-low handling, the character device, sysfs,
// interrupt chips, hogs and the device-tree enumeration of controllers). What stands here is
// the smallest correct form the bus-attached drivers need: chips registered by code over
// ranges of legacy numbers, a device-tree reference resolved to a registered chip's number,
// each line requested by one user at a time, and the direction, raw-level and interrupt
// calls passed to the chip.
#include <ombri/gpio.h>
#include <ombri/gpio/driver.h>
#include <ombri/of_gpio.h>
#include <ombri/errno.h>
#include <ombri/of.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>

struct gpio_desc {
	struct gpio_chip *gc;
	const char *label; // the requester's label; null while the line is free
};

namespace {

// The registered chips, ordered by base; chips and the requested state of their lines
// change under gpio_lock.
LIST_HEAD(gpio_chips);
DEFINE_SPINLOCK(gpio_lock);

struct gpio_chip *chip_of_number(unsigned int gpio)
{
	struct gpio_chip *gc;
	list_for_each_entry(gc, &gpio_chips, list)
		if (gpio >= (unsigned int)gc->base && gpio < (unsigned int)gc->base + gc->ngpio)
			return gc;
	return nullptr;
}

bool range_free(int base, unsigned int ngpio)
{
	struct gpio_chip *gc;
	list_for_each_entry(gc, &gpio_chips, list)
		if (base < gc->base + gc->ngpio && gc->base < base + (int)ngpio)
			return false;
	return true;
}

// The highest free range of ngpio numbers, as dynamic bases are handed out from the top.
int find_base(unsigned int ngpio)
{
	for (int base = ARCH_NR_GPIOS - (int)ngpio; base >= 0; base--)
		if (range_free(base, ngpio))
			return base;
	return -ENOSPC;
}

unsigned int offset_of(const struct gpio_desc *desc) { return (unsigned int)(desc - desc->gc->descs); }

} // namespace

int gpiochip_add_data(struct gpio_chip *gc, void *data)
{
	if (!gc->ngpio)
		return -EINVAL;
	struct gpio_desc *descs = (struct gpio_desc *)kcalloc(gc->ngpio, sizeof(*descs), GFP_KERNEL);
	if (!descs)
		return -ENOMEM;
	for (unsigned int i = 0; i < gc->ngpio; i++)
		descs[i].gc = gc;
	unsigned long flags;
	spin_lock_irqsave(&gpio_lock, flags);
	int base = gc->base;
	if (base < 0)
		base = find_base(gc->ngpio);
	int ret = 0;
	if (base < 0)
		ret = base;
	else if (base + gc->ngpio > ARCH_NR_GPIOS || !range_free(base, gc->ngpio))
		ret = -EBUSY;
	if (!ret) {
		gc->base = base;
		gc->data = data;
		gc->descs = descs;
		struct gpio_chip *pos;
		struct list_head *at = &gpio_chips;
		list_for_each_entry(pos, &gpio_chips, list)
			if (pos->base > base) {
				at = &pos->list;
				break;
			}
		list_add_tail(&gc->list, at);
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	if (ret) {
		pr_err("gpio: %s: no range of %u numbers at %d\n", gc->label ? gc->label : "?", gc->ngpio, gc->base);
		kfree(descs);
		return ret;
	}
	return 0;
}

void gpiochip_remove(struct gpio_chip *gc)
{
	unsigned long flags;
	spin_lock_irqsave(&gpio_lock, flags);
	list_del(&gc->list);
	for (unsigned int i = 0; i < gc->ngpio; i++)
		if (gc->descs[i].label)
			pr_err("gpio: removing %s with line %u still requested\n", gc->label ? gc->label : "?", i);
	spin_unlock_irqrestore(&gpio_lock, flags);
	kfree(gc->descs);
	gc->descs = nullptr;
}

void *gpiochip_get_data(struct gpio_chip *gc) { return gc->data; }

struct gpio_desc *gpio_to_desc(unsigned int gpio)
{
	unsigned long flags;
	spin_lock_irqsave(&gpio_lock, flags);
	struct gpio_chip *gc = chip_of_number(gpio);
	struct gpio_desc *desc = gc ? &gc->descs[gpio - (unsigned int)gc->base] : nullptr;
	spin_unlock_irqrestore(&gpio_lock, flags);
	return desc;
}

int desc_to_gpio(const struct gpio_desc *desc) { return desc->gc->base + (int)offset_of(desc); }

int gpio_request(unsigned int gpio, const char *label)
{
	struct gpio_desc *desc = gpio_to_desc(gpio);
	if (!desc)
		return gpio_is_valid((int)gpio) ? -EPROBE_DEFER : -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&gpio_lock, flags);
	bool busy = desc->label != nullptr;
	if (!busy)
		desc->label = label ? label : "?";
	spin_unlock_irqrestore(&gpio_lock, flags);
	if (busy)
		return -EBUSY;
	struct gpio_chip *gc = desc->gc;
	if (gc->request) {
		int ret = gc->request(gc, offset_of(desc));
		if (ret) {
			desc->label = nullptr;
			return ret;
		}
	}
	return 0;
}

void gpio_free(unsigned int gpio)
{
	struct gpio_desc *desc = gpio_to_desc(gpio);
	if (!desc || !desc->label) {
		pr_warn("gpio: freeing line %u, which is not requested\n", gpio);
		return;
	}
	struct gpio_chip *gc = desc->gc;
	if (gc->free)
		gc->free(gc, offset_of(desc));
	unsigned long flags;
	spin_lock_irqsave(&gpio_lock, flags);
	desc->label = nullptr;
	spin_unlock_irqrestore(&gpio_lock, flags);
}

int gpiod_direction_input(struct gpio_desc *desc)
{
	if (!desc)
		return -EINVAL;
	struct gpio_chip *gc = desc->gc;
	if (!gc->direction_input)
		return -EIO;
	return gc->direction_input(gc, offset_of(desc));
}

int gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
	if (!desc)
		return -EINVAL;
	struct gpio_chip *gc = desc->gc;
	if (!gc->direction_output)
		return -EIO;
	return gc->direction_output(gc, offset_of(desc), !!value);
}

int gpiod_get_raw_value(const struct gpio_desc *desc)
{
	if (!desc)
		return -EINVAL;
	struct gpio_chip *gc = desc->gc;
	if (!gc->get)
		return -EIO;
	int v = gc->get(gc, offset_of(desc));
	return v < 0 ? v : !!v;
}

void gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
	if (!desc)
		return;
	struct gpio_chip *gc = desc->gc;
	if (gc->set)
		gc->set(gc, offset_of(desc), !!value);
}

int gpiod_to_irq(const struct gpio_desc *desc)
{
	if (!desc)
		return -EINVAL;
	struct gpio_chip *gc = desc->gc;
	return gc->to_irq ? gc->to_irq(gc, offset_of(desc)) : -ENXIO;
}

int of_get_named_gpio_flags(const struct device_node *np, const char *list_name, int index, enum of_gpio_flags *flags)
{
	if (flags)
		*flags = (enum of_gpio_flags)0;
	struct of_phandle_args args;
	int ret = of_parse_phandle_with_args(np, list_name, "#gpio-cells", index, &args);
	if (ret)
		return ret;
	unsigned long irqflags;
	spin_lock_irqsave(&gpio_lock, irqflags);
	struct gpio_chip *gc, *found = nullptr;
	list_for_each_entry(gc, &gpio_chips, list)
		if (gc->of_node && gc->of_node == args.np) {
			found = gc;
			break;
		}
	if (!found)
		ret = -EPROBE_DEFER;
	else if (args.args_count < 1 || args.args[0] >= found->ngpio)
		ret = -EINVAL;
	else
		ret = found->base + (int)args.args[0];
	spin_unlock_irqrestore(&gpio_lock, irqflags);
	if (ret >= 0 && flags && args.args_count >= 2)
		*flags = (enum of_gpio_flags)args.args[1];
	of_node_put(args.np);
	return ret;
}
